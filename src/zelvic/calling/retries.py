"""Waiting before a call is tried again: an upstream's Retry-After, read once and safely, and
the backoff policy of callers that retry (grading; the gateway moves on to another model
instead)."""

from __future__ import annotations

import math
from dataclasses import dataclass
from email.utils import parsedate_to_datetime


def retry_after_seconds(value: str | None, now: float) -> float | None:
    """A Retry-After value (seconds, or an HTTP date) as seconds from `now`, at least 0; None
    when absent or unreadable ("nan", "inf", garbage, a date that does not parse)."""
    if value is None:
        return None
    try:
        seconds = float(value)
    except ValueError:
        try:
            seconds = parsedate_to_datetime(value).timestamp() - now
        except (TypeError, ValueError, IndexError, OverflowError):
            return None
    return max(seconds, 0.0) if math.isfinite(seconds) else None


@dataclass(frozen=True)
class RetryPolicy:
    tries: int = 6  # 1: no retries
    backoff_seconds: float = 0.5  # before the second try; doubled before each next one
    max_backoff_seconds: float = 30.0

    def __post_init__(self) -> None:
        if self.tries < 1:
            raise ValueError(f"a call needs at least one try, got {self.tries}")

    def delay(self, attempt: int, retry_after: float | None) -> float:
        """Seconds to wait after failed try `attempt` (0-based): the upstream's Retry-After
        (already read by `retry_after_seconds`) when it gave one, else the doubling backoff,
        capped either way."""
        if retry_after is not None:
            return min(retry_after, self.max_backoff_seconds)
        return min(self.backoff_seconds * 2.0**attempt, self.max_backoff_seconds)
