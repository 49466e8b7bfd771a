"""The one error a bad input raises, with where it was found."""

from __future__ import annotations


class BatchInputError(ValueError):
    """A batch or an input file cannot be routed as asked.

    `row` counts from 0 within the batch the router was given; the engines, which know where a
    batch came from, turn it into a file and a row of that file (`locate`).
    """

    def __init__(self, message: str, *, row: int | None = None) -> None:
        super().__init__(message)
        self.message = message
        self.row = row

    def locate(self, source: str, first_row: int = 0) -> BatchInputError:
        """The same problem, named by the file it is in and the row within that file."""
        where = source if self.row is None else f"{source}, row {first_row + self.row}"
        return BatchInputError(f"{where}: {self.message}")
