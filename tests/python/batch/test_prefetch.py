"""Reading ahead on a thread: items in order, errors where they happened, no thread left."""

from __future__ import annotations

import threading

import pytest

from zelvic.batch.prefetch import prefetched


def failing_after(count: int):
    yield from range(count)
    raise OSError("disk gone")


def test_items_arrive_in_order_and_an_error_after_the_items_before_it() -> None:
    seen = []
    with pytest.raises(OSError, match="disk gone"):
        for item in prefetched(failing_after(5), depth=2):
            seen.append(item)
    assert seen == [0, 1, 2, 3, 4]


def readers() -> set[threading.Thread]:
    """The reader threads alive now (whatever other threads earlier tests left running)."""
    return {t for t in threading.enumerate() if t.name == "zelvic-prefetch"}


def test_leaving_early_stops_the_reader() -> None:
    before = readers()
    for item in prefetched(iter(range(10_000)), depth=2):
        if item == 3:
            assert len(readers() - before) == 1  # the one this loop reads with
            break
    assert readers() == before
