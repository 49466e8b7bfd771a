"""The store's one error type: a message of one line that names the store's URL, without its
password."""

from __future__ import annotations


class StoreError(ValueError):
    """The store cannot be used as asked; nothing was written."""


class StoreUnavailable(StoreError):
    """The store could not be reached or refused a write (it may come back)."""
