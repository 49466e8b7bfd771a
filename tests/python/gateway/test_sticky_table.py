"""The sticky table alone, on a clock the tests move: its size bound, its least-recently-seen
order, the idle limit; and what makes two requests one conversation."""

from __future__ import annotations

import tracemalloc

import pytest

from zelvic.config.settings import ForwardSettings
from zelvic.gateway.sticky import Pin, StickyTable, conversation_key

IDLE = 60.0


class Clock:
    def __init__(self) -> None:
        self.now = 1000.0

    def __call__(self) -> float:
        return self.now


def pin(model: str = "a/b") -> Pin:
    return Pin((model, "c/d"), 1, 0.5, 0.3, "clusters")


def key(number: int) -> bytes:
    return number.to_bytes(16, "big")


def test_memory_stays_bounded_under_many_distinct_conversations() -> None:
    capacity = ForwardSettings().sticky_max_conversations
    assert capacity == 100_000
    table = StickyTable(IDLE, capacity, Clock())
    conversations = iter(range(10**9))

    def keep(count: int) -> int:
        return sum(table.keep(key(next(conversations)), pin()) for _ in range(count))

    tracemalloc.start()
    try:
        assert keep(2 * capacity) == capacity  # evicted
        settled = tracemalloc.get_traced_memory()[0]
        keep(2 * capacity)
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert len(table) == capacity
    assert after <= settled * 1.01  # more conversations, no more memory
    assert settled < 400 * capacity  # bytes: what docs/serving.md says a conversation takes
    assert table.find(key(3 * capacity - 1)) == (None, "new")  # the least recently seen went
    assert table.find(key(4 * capacity - 1))[1] == "hit"


def test_a_conversation_seen_again_outlives_older_ones() -> None:
    table = StickyTable(IDLE, 3, Clock())
    for number in range(3):
        table.keep(key(number), pin(f"m/{number}"))
    found, outcome = table.find(key(0))
    assert outcome == "hit" and found is not None and found.ranked[0] == "m/0"
    assert table.keep(key(3), pin()) == 1
    assert [table.find(key(n))[1] for n in range(4)] == ["hit", "new", "hit", "hit"]


def test_an_idle_conversation_is_forgotten() -> None:
    clock = Clock()
    table = StickyTable(IDLE, 10, clock)
    table.keep(key(1), pin())
    table.keep(key(2), pin())
    clock.now += IDLE
    assert table.find(key(1))[1] == "hit"  # idle exactly the limit: still there, seen now
    clock.now += IDLE + 1
    assert table.find(key(1)) == (None, "expired")
    assert len(table) == 1
    # The idle ones are dropped as soon as another conversation is kept, and not as evictions.
    assert table.keep(key(3), pin()) == 0
    assert len(table) == 1


OPENING = [{"role": "system", "content": "be brief"}, {"role": "user", "content": "hi"}]
LATER = [*OPENING, {"role": "assistant", "content": "hello"}, {"role": "user", "content": "more"}]


@pytest.mark.parametrize(
    ("first", "second", "same"),
    [
        (("team", None, OPENING, None), ("team", None, LATER, None), True),  # a later turn
        (("team", None, OPENING, None), ("team", None, OPENING[1:], None), False),
        (("team", None, OPENING, None), ("other", None, OPENING, None), False),  # its client's
        (("team", 0.5, OPENING, None), ("team", None, LATER, None), False),  # a named bias
        (("team", None, OPENING, "s1"), ("team", None, OPENING[1:], "s1"), True),  # the header
        (("team", None, OPENING, "s1"), ("team", None, OPENING, "s2"), False),
    ],
)
def test_what_makes_one_conversation(first: tuple, second: tuple, same: bool) -> None:  # type: ignore[type-arg]
    assert (conversation_key(*first) == conversation_key(*second)) == same
