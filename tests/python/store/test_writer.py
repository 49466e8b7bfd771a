"""The gateway's store writer: records queued without waiting, written in batches by its own
thread; a full queue drops, a store that is down fails rows and is logged once per outage, a
row the store refuses costs only itself, and a SQLite file deleted under it is an outage."""

from __future__ import annotations

import logging
import sqlite3
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path

import pytest

from store.reading import stored_decision, stored_outcome
from store.records import decision, graded
from zelvic.store import (
    DecisionEnd,
    Outcome,
    Spend,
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
    outcome = Outcome(records[-1].id, 0.75, "feedback", "TEAM_KEY")  # its decision's client
    assert writer.put_outcome(outcome).result(20) is True
    assert writer.put_outcome(Outcome("1" * 26, 0.75, "feedback")).result(20) is False
    writer.close()
    assert (writer.written, writer.dropped, writer.failed) == (50, 0, 0)
    with Store.open(store_url) as store:
        assert store.stats().rows["decisions"] == 50
        assert stored_outcome(store, records[-1].id).score == 0.75
        used = [stored_decision(store, records[i].id) for i in (0, 5, 6)]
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
        assert stored_decision(store, after.id) == after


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
            writer.put_read(lambda store: store.spend.total("a", "2026-01-01")).cancel()
            writer.put_outcome(Outcome("1" * 26, 0.5, "feedback")).cancel()
        read = writer.put_read(lambda store: store.spend.total("a", "2026-01-01"))
        assert read.result(20) == 0.0
        assert writer.thread.is_alive()
    finally:
        writer.close()


def own_fault(store: Store) -> float:
    raise ValueError("the read's own fault")


def refused_by_the_store(store: Store) -> float:
    return float(store.db.execute("SELECT ?", [2**63])[0][0])  # too large to bind


@pytest.mark.parametrize(
    ("read", "message"),
    [(own_fault, "own fault"), (refused_by_the_store, "too large")],
)
def test_a_read_that_raises_fails_its_caller_and_leaves_the_writer_running(
    sqlite_store: str,
    caplog: pytest.LogCaptureFixture,
    read: Callable[[Store], float],
    message: str,
) -> None:
    """A fault of a read's own, or arguments the store refuses, reach the one waiting for it;
    no outage: the rows and reads queued with it are still written and answered."""
    writer = StoreWriter(parse_store_url(sqlite_store))
    caplog.set_level(logging.WARNING, logger="zelvic.store")
    try:
        failed = writer.put_read(read)
        record = decision()
        writer.put(record)
        answered = writer.put_read(lambda store: store.spend.total("a", "2026-01-01"))
        with pytest.raises(ValueError, match=message):
            failed.result(20)
        assert answered.result(20) == 0.0
        assert writer.thread.is_alive()
    finally:
        writer.close()
    assert (writer.written, writer.failed) == (1, 0)
    assert not caplog.records
    with Store.open(sqlite_store) as store:
        assert stored_decision(store, record.id) is not None


def test_a_row_the_store_refuses_costs_only_itself(
    store_url: str, caplog: pytest.LogCaptureFixture
) -> None:
    """Rows that pass their records' checks but not the database's (a decision id already
    taken, text that cannot be encoded) are counted as failed, each kind and reason logged
    once; the rest of their batch is written once, the connection kept, no outage."""
    with Store.open(store_url, migrate=True) as store:
        taken = decision()
        store.decisions.write([taken])
    # One batch: nothing flushes on the clock; the outcome at the end wakes the writer.
    writer = StoreWriter(parse_store_url(store_url), WriterSettings(flush_seconds=600))
    caplog.set_level(logging.WARNING, logger="zelvic.store")
    good = [decision(), decision()]
    rows = [
        good[0],
        decision(id=taken.id),
        DecisionEnd(good[0].id, 502),
        Spend("team", "acme/large", "2026-03-01", 0.5, 10, 20),
        decision(id=taken.id),
        graded([1.0], {"acme/large": 1.0}, text="\ud800 a private prompt"),
        graded([1.0], {"acme/large": 0.5}),
        good[1],
    ]
    for row in rows:
        writer.put(row)
    connection = None
    try:
        outcome = Outcome(good[1].id, 1.0, "feedback", "TEAM_KEY")
        assert writer.put_outcome(outcome).result(20) is True  # after the batch's rows
        connection = writer.store
    finally:
        writer.close()
    assert connection is not None  # kept: no outage
    assert (writer.written, writer.failed) == (2, 2)
    assert (writer.spends_written, writer.spends_failed) == (1, 0)
    assert (writer.graded_written, writer.graded_failed) == (1, 1)
    logged = [r.getMessage() for r in caplog.records]
    assert len(logged) == 2  # one per kind and reason, no outage
    assert not any("private prompt" in line for line in logged)
    assert any("refused a decision row" in line for line in logged)
    assert any("refused a graded prompt row" in line for line in logged)
    with Store.open(store_url) as store:
        assert [stored_decision(store, d.id) is not None for d in good] == [True, True]
        assert stored_decision(store, good[0].id).status == 502
        assert stored_decision(store, taken.id) == taken
        assert [(s.usd, s.prompt_tokens) for s in store.spend.rows()] == [(0.5, 10)]
        assert [p.scores for p in store.graded.read()] == [{"acme/large": 0.5}]


def test_outcomes_through_the_writer_count_only_from_the_decisions_own_client(
    sqlite_store: str,
) -> None:
    writer = StoreWriter(parse_store_url(sqlite_store))
    record = decision(client="team-a")
    writer.put(record)
    try:
        others = writer.put_outcome(Outcome(record.id, 0.1, "feedback", "team-b"))
        assert others.result(20) is False  # as if there were no such decision
        own = writer.put_outcome(Outcome(record.id, 0.9, "feedback", "team-a"))
        assert own.result(20) is True
        unchecked = Outcome(record.id, 0.5, "import", None)
        assert writer.put_outcome(unchecked, check_owner=False).result(20) is True
    finally:
        writer.close()
    with Store.open(sqlite_store) as store:
        assert stored_outcome(store, record.id).score == 0.5


def test_a_sqlite_file_deleted_under_the_writer_is_an_outage_until_a_store_is_back(
    sqlite_store: str, caplog: pytest.LogCaptureFixture
) -> None:
    """Rows are not counted as written into a file no reader can find: the writer notices,
    logs it once, fails the rows, creates no empty store, and writes into a store migrated
    there again."""
    path = Path(parse_store_url(sqlite_store).path)
    writer = StoreWriter(parse_store_url(sqlite_store), WriterSettings(retry_seconds=0.05))
    caplog.set_level(logging.WARNING, logger="zelvic.store")
    try:
        writer.put(decision())
        wait_until(lambda: writer.written == 1)
        for file in path.parent.glob(f"{path.name}*"):  # the store and its -wal, -shm
            file.unlink()
        for _ in range(5):
            writer.put(decision())
        wait_until(lambda: writer.failed == 5)
        assert writer.written == 1 and not path.exists()
        gone = [r.getMessage() for r in caplog.records if "deleted or replaced" in r.getMessage()]
        assert len(gone) == 1 and sqlite_store in gone[0]
        Store.open(sqlite_store, migrate=True).close()
        after = decision()
        writer.put(after)
        wait_until(lambda: writer.written == 2)
    finally:
        writer.close()
    with Store.open(sqlite_store) as store:
        assert store.stats().rows["decisions"] == 1
        assert stored_decision(store, after.id) == after
    assert sum("reachable again" in r.getMessage() for r in caplog.records) == 1
