"""The store's clock: milliseconds since the epoch, UTC, as every table stores time."""

from __future__ import annotations

import time


def now_ms() -> int:
    return time.time_ns() // 1_000_000
