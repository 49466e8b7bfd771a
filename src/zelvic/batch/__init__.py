"""Routing whole datasets: `BatchRouter` for one batch, the local and Ray engines for files."""

from zelvic.batch.batch_router import BatchRouter, BatchSettings
from zelvic.batch.errors import BatchInputError

__all__ = ["BatchInputError", "BatchRouter", "BatchSettings"]
