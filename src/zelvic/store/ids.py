"""Decision ids: 26 characters of Crockford base32 holding, from the most significant bit, a
millisecond timestamp (48 bits), a per-process sequence (16 bits) and 64 fresh random bits.
Ids sort by the time they were made; within one millisecond a process's ids sort in the order
it made them (the sequence), yet none can be guessed from another: every id draws its own
random bits, so the ids next to one's own are as unknown as any."""

from __future__ import annotations

import os
import threading
import time

ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
LENGTH = 26
SEQUENCE_BITS = 16
RANDOM_BITS = 64


# Every 10-bit chunk as its two characters: an id is 13 lookups (every request makes one).
PAIRS = [ALPHABET[high] + ALPHABET[low] for high in range(32) for low in range(32)]


def encode(value: int) -> str:
    """`value` (below 2^130) as 26 characters, most significant first."""
    return "".join([PAIRS[(value >> shift) & 1023] for shift in range(120, -1, -10)])


class DecisionIds:
    """A source of sortable ids; safe to share between threads."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._last_ms = -1
        self._sequence = 0

    def new(self) -> str:
        now = time.time_ns() // 1_000_000
        with self._lock:
            if now > self._last_ms:
                self._last_ms, self._sequence = now, 0
            else:  # the same millisecond, or a clock that stepped back: keep the order
                self._sequence += 1
                if self._sequence >> SEQUENCE_BITS:  # 65,536 ids in one millisecond
                    self._last_ms, self._sequence = self._last_ms + 1, 0
            stamp, sequence = self._last_ms, self._sequence
        random_part = int.from_bytes(os.urandom(RANDOM_BITS // 8))
        return encode((((stamp << SEQUENCE_BITS) | sequence) << RANDOM_BITS) | random_part)


def looks_like_id(text: str) -> bool:
    return len(text) == LENGTH and all(c in ALPHABET for c in text)
