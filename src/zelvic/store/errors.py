"""The store's errors, each a message of one line that names the store's URL without its
password, in two kinds the writer treats apart: bad data (`StoreInvalid`: the row is refused,
the store is fine) and an outage (`StoreUnavailable`: nothing can be written until it is back).
A bare `StoreError` is a store that cannot be used as asked at all (a bad URL, a file that is
not a database, a schema of another version)."""

from __future__ import annotations


class StoreError(ValueError):
    """The store cannot be used as asked; nothing was written."""


class StoreInvalid(StoreError):
    """A record or argument the store cannot hold (bad data): writing it again fails the same
    way, and the store itself is fine."""


class StoreUnavailable(StoreError):
    """The store could not be reached, refused a write, stayed locked too long or lost its file
    (it may come back)."""
