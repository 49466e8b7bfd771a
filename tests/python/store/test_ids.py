"""Decision ids sort by the time they were made, and none can be guessed from another: ids
made in the same millisecond are still in order, and their random parts are fresh."""

from __future__ import annotations

import itertools

import pytest

from zelvic.store import DecisionIds
from zelvic.store.ids import ALPHABET, RANDOM_BITS, SEQUENCE_BITS, looks_like_id


def value(decision_id: str) -> int:
    number = 0
    for char in decision_id:
        number = (number << 5) | ALPHABET.index(char)
    return number


@pytest.fixture
def one_millisecond(monkeypatch: pytest.MonkeyPatch) -> None:
    """A clock that stands still: every id is made in the same millisecond."""
    monkeypatch.setattr("zelvic.store.ids.time.time_ns", lambda: 1_750_000_000_123_456_789)


@pytest.mark.usefixtures("one_millisecond")
def test_ids_of_one_millisecond_sort_as_made_yet_their_neighbours_cannot_be_guessed() -> None:
    source = DecisionIds()
    ids = [source.new() for _ in range(2_000)]
    assert all(looks_like_id(i) for i in ids)
    assert len(set(ids)) == len(ids)
    assert ids == sorted(ids)
    assert len({value(i) >> (RANDOM_BITS + SEQUENCE_BITS) for i in ids}) == 1  # one millisecond
    randoms = [value(i) & ((1 << RANDOM_BITS) - 1) for i in ids]
    steps = [later - earlier for earlier, later in itertools.pairwise(randoms)]
    # Counting up would make every step +1; fresh bits go up about half the time, by anything.
    assert 1 not in steps
    assert 800 < sum(step > 0 for step in steps) < 1_200


def test_ids_sort_by_the_millisecond_they_were_made(monkeypatch: pytest.MonkeyPatch) -> None:
    clock = iter([5, 5, 6, 4, 9])  # milliseconds; the clock steps back once
    monkeypatch.setattr("zelvic.store.ids.time.time_ns", lambda: next(clock) * 1_000_000)
    source = DecisionIds()
    ids = [source.new() for _ in range(5)]
    assert ids == sorted(ids) and len(set(ids)) == 5
    assert [value(i) >> (RANDOM_BITS + SEQUENCE_BITS) for i in ids] == [5, 5, 6, 6, 9]
