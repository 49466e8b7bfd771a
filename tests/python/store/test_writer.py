"""The gateway's store writer: records queued without waiting, written in batches by its own
thread; a full queue drops, a store that is down fails rows and is logged once per outage."""

from __future__ import annotations

import logging
import sqlite3
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path

import pytest

from store.records import decision
from zelvic.store import (
    DecisionEnd,
    Outcome,
    Store,
    StoreUnavailable,
    connections,
    parse_store_url,
)
from zelvic.store.writer import StoreWriter, WriterSettings


def wait_until(condition: Callable[[], bool], seconds: float = 20.0) -> None:
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("the writer did not get there")
        time.sleep(0.01)


@pytest.fixture
def sqlite_store(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> str:
    monkeypatch.setattr(connections, "BUSY_TIMEOUT_SECONDS", 0.05)
    url = f"sqlite:///{tmp_path / 'zelvic.db'}"
    Store.open(url, migrate=True).close()
    return url


@contextmanager
def locked(url: str) -> Iterator[None]:
    """Another process's write transaction: the store refuses writes until it ends."""
    db = sqlite3.connect(parse_store_url(url).path, isolation_level=None)
    db.execute("BEGIN EXCLUSIVE")
    try:
        yield
    finally:
        db.execute("ROLLBACK")
        db.close()


def test_queued_decisions_and_outcomes_are_written_in_order(store_url: str) -> None:
    Store.open(store_url, migrate=True).close()
    writer = StoreWriter(parse_store_url(store_url), WriterSettings(batch_size=7))
    records = [decision() for _ in range(50)]
    for index, record in enumerate(records):
        writer.put(record)
        # A stream's usage follows its decision: in its batch (0), in the next one (5).
        if index in (0, 5):
            writer.put(DecisionEnd(record.id, None, 10 + index, 20, 0.5))
    writer.put(DecisionEnd(records[6].id, 502))  # cut mid-way: its status only
    writer.put(DecisionEnd("2" * 26, None, 1, 1, 1.0))  # of a decision never written: no row
    # Queued behind its decision, the outcome finds it written.
    assert writer.put_outcome(Outcome(records[-1].id, 0.75, "feedback")).result(20) is True
    assert writer.put_outcome(Outcome("1" * 26, 0.75, "feedback")).result(20) is False
    writer.close()
    assert (writer.written, writer.dropped, writer.failed) == (50, 0, 0)
    with Store.open(store_url) as store:
        assert store.stats().rows["decisions"] == 50
        assert store.outcome(records[-1].id).score == 0.75
        used = [store.decision(records[i].id) for i in (0, 5, 6)]
    untouched = records[6]
    assert [(d.status, d.prompt_tokens, d.completion_tokens, d.cost_usd) for d in used] == [
        (records[0].status, 10, 20, 0.5), (records[5].status, 15, 20, 0.5),
        (502, untouched.prompt_tokens, untouched.completion_tokens, untouched.cost_usd),
    ]  # fmt: skip


def test_a_store_that_is_down_fails_rows_logs_once_and_is_written_again_when_back(
    sqlite_store: str, caplog: pytest.LogCaptureFixture
) -> None:
    writer = StoreWriter(
        parse_store_url(sqlite_store), WriterSettings(queue_size=4, retry_seconds=0.05)
    )
    caplog.set_level(logging.WARNING, logger="zelvic.store")
    with locked(sqlite_store):
        for _ in range(40):
            writer.put(decision())
            time.sleep(0.002)
        wait_until(lambda: writer.failed + writer.dropped == 40 and writer.pending == 0)
        with pytest.raises(StoreUnavailable):
            writer.put_outcome(Outcome("1" * 26, 1.0, "feedback")).result(20)
    assert writer.failed > 0 and writer.written == 0
    down = [r for r in caplog.records if "unreachable" in r.getMessage()]
    assert len(down) == 1 and sqlite_store in down[0].getMessage()
    after = decision()
    writer.put(after)
    wait_until(lambda: writer.written == 1)
    writer.close()
    assert sum("reachable again" in r.getMessage() for r in caplog.records) == 1
    with Store.open(sqlite_store) as store:
        assert store.decision(after.id) == after


def test_a_full_queue_drops_instead_of_waiting(sqlite_store: str) -> None:
    writer = StoreWriter(parse_store_url(sqlite_store), WriterSettings(queue_size=2))
    with locked(sqlite_store):
        for _ in range(500):
            writer.put(decision())
        assert writer.dropped > 0
        assert writer.written == 0
    writer.close()
    assert writer.written + writer.failed + writer.dropped == 500


def test_a_read_or_outcome_its_caller_gave_up_on_leaves_the_writer_running(
    sqlite_store: str,
) -> None:
    """A caller that stops waiting cancels its future; the writer skips it and goes on."""
    Store.open(sqlite_store, migrate=True).close()
    writer = StoreWriter(parse_store_url(sqlite_store))
    try:
        for _ in range(20):
            writer.put_read(lambda store: store.client_spend("a", "2026-01-01")).cancel()
            writer.put_outcome(Outcome("1" * 26, 0.5, "feedback")).cancel()
        read = writer.put_read(lambda store: store.client_spend("a", "2026-01-01"))
        assert read.result(20) == 0.0
        assert writer.thread.is_alive()
    finally:
        writer.close()


def test_a_read_that_raises_fails_its_caller_and_leaves_the_writer_running(
    sqlite_store: str,
) -> None:
    """A fault of a read's own reaches the one waiting for it; decisions and reads queued
    after it are still written and answered."""
    writer = StoreWriter(parse_store_url(sqlite_store))

    def faulty(store: Store) -> float:
        raise ValueError("the read's own fault")

    try:
        failed = writer.put_read(faulty)
        record = decision()
        writer.put(record)
        read = writer.put_read(lambda store: store.client_spend("a", "2026-01-01"))
        with pytest.raises(ValueError, match="own fault"):
            failed.result(20)
        assert read.result(20) == 0.0
        assert writer.thread.is_alive()
    finally:
        writer.close()
    with Store.open(sqlite_store) as store:
        assert store.decision(record.id) is not None
