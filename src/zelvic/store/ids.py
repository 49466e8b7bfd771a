"""Decision ids: 26 characters of Crockford base32, a millisecond timestamp (48 bits) then 80
random bits, so that ids sort by the time they were made. Within one millisecond a process
counts up from its last random part, so its own ids also sort in the order they were made."""

from __future__ import annotations

import os
import threading
import time

ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
LENGTH = 26
RANDOM_BITS = 80


def encode(value: int) -> str:
    chars = []
    for _ in range(LENGTH):
        chars.append(ALPHABET[value & 31])
        value >>= 5
    return "".join(reversed(chars))


class DecisionIds:
    """A source of sortable ids; safe to share between threads."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._last_ms = -1
        self._last_random = 0

    def new(self) -> str:
        now = time.time_ns() // 1_000_000
        with self._lock:
            if now <= self._last_ms:
                now = self._last_ms  # a clock that stepped back keeps the order
                self._last_random += 1
            else:
                self._last_random = int.from_bytes(os.urandom(10)) >> 1  # room to count up
            self._last_ms = now
            random_part = self._last_random & ((1 << RANDOM_BITS) - 1)
        return encode((now << RANDOM_BITS) | random_part)


def timestamp_ms(decision_id: str) -> int:
    """The millisecond an id was made."""
    value = 0
    for char in decision_id:
        value = (value << 5) | ALPHABET.index(char)
    return value >> RANDOM_BITS


def looks_like_id(text: str) -> bool:
    return len(text) == LENGTH and all(c in ALPHABET for c in text)
