"""Writing to the store off the request path: callers put records on a bounded queue and never
wait; one thread with its own connection writes what gathered every `flush_seconds`, each batch
in one transaction. A full queue drops the record (counted).

Two kinds of failure are kept apart. A row the store refuses (StoreInvalid: a duplicate id, a
value the database cannot hold) costs only itself: the batch is written again one row per
transaction, the refused rows are counted as failed and logged once per reason, and the
connection stays. An outage (StoreUnavailable: unreachable, locked too long, a SQLite file
deleted or replaced) fails the batch's rows, is logged once when it starts and once when it
ends, never per record, and the writer reconnects at most once per `retry_seconds`; a SQLite
store is used again only once a store is there again (a deleted file is never re-created).

The queue is a plain deque the writer drains on its own clock: putting a record is one append,
with no lock taken and no thread woken. Waking the writer for every record, and a transaction
per record at low rates, cost the gateway about a millisecond per request at p50 on two busy
cores (make loadtest-store); gathering for 50 ms makes it a few microseconds.

Outcomes go through the same queue, behind the decisions queued before them, and run once the
batch before them is committed, so an outcome sent right after its answer finds its decision
written; the caller awaits their result. So do reads. A decision's tokens and cost known only
after its record was queued (a stream's) update the decision written before them. Graded
prompts (the gateway's shadow grading) queue the same way and are counted apart."""

from __future__ import annotations

import logging
import threading
import time
from collections import deque
from collections.abc import Callable
from concurrent.futures import Future
from dataclasses import dataclass, field

from zelvic.store.clock import now_ms
from zelvic.store.errors import StoreError, StoreInvalid, StoreUnavailable
from zelvic.store.records import DecisionEnd, DecisionRecord, GradedPrompt, Outcome, Spend
from zelvic.store.store import Row, Store
from zelvic.store.url import StoreURL

log = logging.getLogger("zelvic.store")

DAY_MS = 86_400_000
ROW_KINDS = {
    DecisionRecord: "decision",
    DecisionEnd: "decision end",
    Spend: "spend",
    GradedPrompt: "graded prompt",
}
# Reasons of refused rows logged so far, at most: a stream of ever new reasons stops being
# logged rather than filling the log (the rows are still counted).
REFUSALS_LOGGED = 100


@dataclass(frozen=True)
class Retention:
    """How long rows are kept (None: for ever), and how often the writer prunes."""

    decisions_days: float | None = None
    graded_days: float | None = None
    prune_every_seconds: float = 3600.0
    prompt_texts_days: float | None = None

    def cutoffs(self, now: int) -> tuple[int | None, int | None, int | None]:
        def cutoff(days: float | None) -> int | None:
            return None if days is None else now - round(days * DAY_MS)

        return (
            cutoff(self.decisions_days),
            cutoff(self.graded_days),
            cutoff(self.prompt_texts_days),
        )

    @property
    def prunes(self) -> bool:
        return any(
            d is not None for d in (self.decisions_days, self.graded_days, self.prompt_texts_days)
        )


@dataclass(frozen=True)
class WriterSettings:
    queue_size: int = 10_000
    batch_size: int = 500
    flush_seconds: float = 0.05  # how long records gather before they are written
    retry_seconds: float = 1.0  # the writer's pause after a failed write before it tries again
    retention: Retention = field(default_factory=Retention)


@dataclass
class OutcomeJob:
    outcome: Outcome
    check_owner: bool
    result: Future[bool] = field(default_factory=Future)


@dataclass
class ReadJob:
    """A read made by the writer's thread in queue order: it sees every record queued before
    it written (a client's spend, with this gateway's own settled spend in it)."""

    read: Callable[[Store], float]
    result: Future[float] = field(default_factory=Future)


Job = OutcomeJob | ReadJob


class StoreWriter:
    def __init__(self, url: StoreURL, settings: WriterSettings | None = None) -> None:
        self.url = url
        self.settings = settings or WriterSettings()
        self.queue: deque[Row | Job] = deque()
        self.wake = threading.Event()  # outcomes and closing do not wait for the next flush
        self.stopping = False
        self.written = 0  # decisions
        self.spends_written = 0
        self.spends_failed = 0
        self.graded_written = 0
        self.graded_failed = 0
        self.dropped = 0
        self.failed = 0
        self.store: Store | None = None
        self.down_since: float | None = None
        self.next_attempt = 0.0
        self.next_prune = 0.0
        self.refusals: set[tuple[str, str]] = set()  # (row kind, reason) logged
        self.thread = threading.Thread(target=self.run, name="zelvic-store-writer", daemon=True)
        self.thread.start()

    # ---- The callers' side: never blocks

    def put(self, record: Row) -> None:
        """Queues a decision, a decision's usage, a spend to add to its day's counters, or a
        graded prompt."""
        if len(self.queue) < self.settings.queue_size:
            self.queue.append(record)
        else:
            self.dropped += 1

    def put_outcome(self, outcome: Outcome, check_owner: bool = True) -> Future[bool]:
        """Queues an outcome: the future is True once it is recorded, False if its decision is
        unknown (with `check_owner`, as it is when the decision was made for another client
        than the outcome's), and fails with StoreUnavailable if the store cannot take it now."""
        job = OutcomeJob(outcome, check_owner)
        self.put_job(job)
        return job.result

    def put_read(self, read: Callable[[Store], float]) -> Future[float]:
        """Queues a read behind what is queued; the future fails with StoreUnavailable when the
        store cannot be read now."""
        job = ReadJob(read)
        self.put_job(job)
        return job.result

    def put_job(self, job: Job) -> None:
        """Queues a job whose caller awaits it and wakes the writer; a full queue fails it."""
        if len(self.queue) < self.settings.queue_size:
            self.queue.append(job)
            self.wake.set()
        else:
            job.result.set_exception(StoreUnavailable(f"store {self.url}: the write queue is full"))

    @property
    def pending(self) -> int:
        return len(self.queue)

    def close(self, timeout: float = 10.0) -> None:
        """Writes what is queued (within `timeout`) and stops."""
        self.stopping = True
        self.wake.set()
        self.thread.join(timeout)

    # ---- The writer thread

    def run(self) -> None:
        while not self.stopping:
            self.wake.wait(self.settings.flush_seconds)
            self.wake.clear()
            self.drain()
            self.prune_when_due()
        self.drain()
        if self.store is not None:
            self.store.close()

    def drain(self) -> None:
        """Writes everything queued so far, `batch_size` records per transaction."""
        while self.queue:
            batch: list[Row | Job] = []
            while self.queue and len(batch) < self.settings.batch_size:
                batch.append(self.queue.popleft())
            self.write(batch)

    def write(self, batch: list[Row | Job]) -> None:
        """Writes the batch's rows in one transaction, then runs its jobs in queue order."""
        rows = [item for item in batch if isinstance(item, Row)]
        jobs = [item for item in batch if isinstance(item, OutcomeJob | ReadJob)]
        store = self.connected()
        if store is None:
            self.fail(rows, jobs, None)
            return
        unsettled = list(rows)  # neither written nor counted as failed yet
        try:
            store.check_file()
            self.write_rows(store, unsettled)
            for job in jobs:
                self.run_job(store, job)
        except StoreError as error:  # an outage: StoreInvalid is settled row by row
            self.lost(error)
            self.fail(unsettled, jobs, error)
            return
        except Exception as error:  # a fault, not an outage: the writer goes on for the rest
            log.exception("store %s: a batch could not be written", self.url)
            self.fail(unsettled, jobs, error)
            return
        self.back()

    def write_rows(self, store: Store, rows: list[Row]) -> None:
        """Writes `rows` in one transaction; if the store refuses one of them, each in a
        transaction of its own, so that a refused row costs only itself. Rows are taken off
        `rows` as they are settled: what is left when an outage interrupts is unsettled."""
        try:
            store.write(rows)
        except StoreInvalid:
            while rows:
                try:
                    store.write(rows[:1])
                except StoreInvalid as error:
                    self.count(rows[:1], written=False)
                    self.refused(rows[0], error)
                else:
                    self.count(rows[:1], written=True)
                del rows[0]
        else:
            self.count(rows, written=True)
            rows.clear()

    def count(self, rows: list[Row], *, written: bool) -> None:
        if written:
            self.written += sum(isinstance(row, DecisionRecord) for row in rows)
            self.spends_written += sum(isinstance(row, Spend) for row in rows)
            self.graded_written += sum(isinstance(row, GradedPrompt) for row in rows)
        else:
            self.failed += sum(isinstance(row, DecisionRecord | DecisionEnd) for row in rows)
            self.spends_failed += sum(isinstance(row, Spend) for row in rows)
            self.graded_failed += sum(isinstance(row, GradedPrompt) for row in rows)

    def refused(self, row: Row, error: StoreInvalid) -> None:
        """Logs a row the store refused, once per kind of row and reason (never its values)."""
        refusal = (ROW_KINDS[type(row)], str(error))
        if refusal in self.refusals or len(self.refusals) >= REFUSALS_LOGGED:
            return
        self.refusals.add(refusal)
        log.warning(
            "store refused a %s row, counted as failed (logged once per reason): %s", *refusal
        )

    def run_job(self, store: Store, job: Job) -> None:
        """Runs one job for its caller. A fault of the job's own (its read raised, the store
        refused its arguments) is its caller's to see, not the writer's; an outage is the
        batch's."""
        if not job.result.set_running_or_notify_cancel():
            return  # its caller stopped waiting (a client that left, a timeout)
        try:
            if isinstance(job, OutcomeJob):
                recorded = store.outcomes.record(job.outcome, check_owner=job.check_owner)
                job.result.set_result(recorded)
            else:
                job.result.set_result(job.read(store))
        except StoreInvalid as error:
            job.result.set_exception(error)
        except StoreError:
            raise
        except Exception as error:
            job.result.set_exception(error)

    def fail(self, rows: list[Row], jobs: list[Job], error: Exception | None) -> None:
        self.count(rows, written=False)
        for job in jobs:
            future = job.result
            if future.done():
                continue
            if future.running() or future.set_running_or_notify_cancel():
                future.set_exception(error or StoreUnavailable(f"store {self.url}: unreachable"))

    def connected(self) -> Store | None:
        """The writer's store, reconnecting if it was lost; records gather in the queue (or are
        dropped when it is full) while the writer waits to try again."""
        if self.store is not None:
            return self.store
        wait = self.next_attempt - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        try:
            self.store = Store.open(self.url)
        except StoreError as error:
            self.lost(error)
            return None
        return self.store

    def lost(self, error: Exception) -> None:
        """Marks the store down: logged once per outage; the next attempt waits a little."""
        if self.store is not None:
            self.store.close()
            self.store = None
        self.next_attempt = time.monotonic() + self.settings.retry_seconds
        if self.down_since is None:
            self.down_since = time.monotonic()
            log.warning("store unreachable, decisions are not recorded until it is back: %s", error)

    def back(self) -> None:
        if self.down_since is not None:
            log.warning(
                "store %s reachable again after %.1f s; %d rows failed so far",
                self.url,
                time.monotonic() - self.down_since,
                self.failed,
            )
            self.down_since = None

    def prune_when_due(self) -> None:
        retention = self.settings.retention
        if not retention.prunes:
            return
        if time.monotonic() < self.next_prune or self.store is None:
            return
        self.next_prune = time.monotonic() + retention.prune_every_seconds
        try:
            deleted = self.store.prune(*retention.cutoffs(now_ms()))
        except StoreError as error:
            self.lost(error)
            return
        if any(deleted.values()):
            log.info("store retention: deleted %s", deleted)
