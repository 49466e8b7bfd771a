"""The gateway's one link to its store: the writer thread (`zelvic.store.writer`), started and
stopped by the app's lifespan and handed to whatever records or reads, so nothing holds a way to
reach a writer that may not exist yet. Without a `[store]` the link is off: records are dropped
at once and reads fail as an outage would.

Writes never wait; reads and outcomes go through the writer's queue behind what was queued
before them (a ledger's read sees this gateway's own spend written), each bounded by one
timeout."""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Callable, Iterator
from typing import Any

from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, Metric
from prometheus_client.registry import Collector

from zelvic.config.settings import StoreSettings
from zelvic.store import Outcome, Row, Store, StoreUnavailable
from zelvic.store.writer import StoreWriter

log = logging.getLogger("zelvic.gateway")


class StoreLink:
    def __init__(self, settings: StoreSettings | None, read_timeout: float = 5.0) -> None:
        self.settings = settings
        self.read_timeout = read_timeout
        self.writer: StoreWriter | None = None

    @property
    def on(self) -> bool:
        return self.settings is not None

    def open(self) -> None:
        """Checks the store's schema (migrating it first if configured), then starts the writer.
        A store that cannot be reached now only logs: the writer reaches it later."""
        if self.settings is None or self.writer is not None:
            return
        try:
            with Store.open(self.settings.url, migrate=self.settings.migrate) as store:
                if store.migrated:
                    log.info(
                        "store %s migrated to schema version %d", store.url, store.migrated[-1]
                    )
        except StoreUnavailable as error:
            log.warning("%s; the gateway serves and records once it is reachable", error)
        self.writer = StoreWriter(self.settings.url, self.settings.writer)

    def close(self) -> None:
        """Writes what is queued and stops the writer (blocks: call it off the event loop)."""
        writer, self.writer = self.writer, None
        if writer is not None:
            writer.close()

    def put(self, row: Row) -> None:
        if self.writer is not None:
            self.writer.put(row)

    async def read[T](self, call: Callable[[Store], T]) -> T:
        """`call` run by the writer's thread on its connection, behind what is queued."""
        writer = self.writer
        if writer is None:
            raise StoreUnavailable("the gateway has no [store]")
        future: Any = writer.put_read(call)  # type: ignore[arg-type]
        result: T = await asyncio.wait_for(asyncio.wrap_future(future), self.read_timeout)
        return result

    async def outcome(self, outcome: Outcome, check_owner: bool) -> bool:
        """Records a client's outcome of a decision; False when the store knows no such
        decision (or, with `check_owner`, it is another client's)."""
        writer = self.writer
        if writer is None:
            raise StoreUnavailable("the gateway has no [store] to record outcomes in")
        future = writer.put_outcome(outcome, check_owner=check_owner)
        return await asyncio.wrap_future(future)


class WriterMetrics(Collector):
    """The writer's counters, read when /metrics is rendered (the writer thread only adds)."""

    NAMES = (
        ("rows_written", "Decision rows written to the store"),
        (
            "rows_dropped",
            "Rows (decisions, spend, graded prompts) dropped because the store's write queue "
            "was full",
        ),
        ("rows_failed", "Decision rows whose write to the store failed"),
        ("spend_rows_written", "Spend rows (one per answered request) added to the store"),
        ("spend_rows_failed", "Spend rows whose write failed: that spend is not in the store"),
        ("graded_rows_written", "Graded prompts (shadow grading's) written to the store"),
        ("graded_rows_failed", "Graded prompts whose write to the store failed: they are lost"),
    )

    def __init__(self, link: StoreLink) -> None:
        self.link = link

    def collect(self) -> Iterator[Metric]:
        writer = self.link.writer
        counts = (0, 0, 0, 0, 0, 0, 0, 0) if writer is None else (
            writer.written, writer.dropped, writer.failed, writer.spends_written,
            writer.spends_failed, writer.graded_written, writer.graded_failed, writer.pending,
        )  # fmt: skip
        for (name, text), value in zip(self.NAMES, counts, strict=False):
            yield CounterMetricFamily(f"zelvic_gateway_store_{name}", text, value=value)
        yield GaugeMetricFamily(
            "zelvic_gateway_store_queue", "Rows waiting for the store's writer", value=counts[-1]
        )
