"""Refits by the gateway (`[learning] refit_every_graded`): once the store holds that many graded
prompts or outcomes since the version in force was promoted, one gateway of those sharing the
store refits the lineage, off the request path, with the same proof as `zelvic refit`
(`zelvic.learning.refit_lineage`, in a process of its own), and the store keeps the refit as a
version, promoted or refused (docs/learning.md, "The gateway's automatic refits").

One at a time across gateways: the refit runs under the store's lease `refit:LINEAGE`, renewed
while it runs, so that a gateway killed mid-refit holds it only until it expires. The lease is
then kept until `refit_min_interval_seconds` after the attempt began, so that the gateways
sharing a store attempt a lineage's refit at most once per interval between them."""

from __future__ import annotations

import asyncio
import logging
import os
import secrets
import socket
import time
from collections.abc import Awaitable, Callable
from dataclasses import dataclass, field

from zelvic.config.settings import RefitSettings, StoreSettings
from zelvic.gateway.storelink import StoreLink
from zelvic.learning.process import RefitProcess
from zelvic.learning.refits import RefitResult
from zelvic.store import StoreError
from zelvic.store.versions import VersionStamp
from zelvic.toolkit.refit import RefitSettings as ProofSettings

log = logging.getLogger("zelvic.gateway")

LEASE_SECONDS = 60.0  # how long a refitting gateway's silence blocks the others
OUTCOMES = ("promoted", "refused", "failed")


def lease_name(lineage: str) -> str:
    return f"refit:{lineage}"


@dataclass
class RefitCounts:
    """What /metrics shows of this gateway's refits."""

    outcomes: dict[str, int] = field(default_factory=lambda: dict.fromkeys(OUTCOMES, 0))
    last_ended: float | None = None  # monotonic, when the last one ended
    running: bool = False


class Refitter:
    def __init__(
        self,
        settings: RefitSettings,
        store: StoreSettings,
        link: StoreLink,
        on_promoted: Callable[[], Awaitable[None]],
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        """`on_promoted` is awaited after a refit this gateway promoted (it follows at once)."""
        assert settings.every_graded is not None
        self.every = settings.every_graded
        self.interval = settings.min_interval_seconds
        self.proof = ProofSettings(holdout=settings.holdout, tolerance=settings.tolerance)
        self.store = store
        self.link = link
        self.on_promoted = on_promoted
        self.clock = clock
        # Unique per gateway, also for two in one process; says whose lease it is.
        self.holder = f"{socket.gethostname()}:{os.getpid()}:{secrets.token_hex(4)}"
        self.counts = RefitCounts()
        self.last_attempt: float | None = None
        self.task: asyncio.Task[None] | None = None
        self.process: RefitProcess | None = None
        self.refitting: str | None = None  # the lineage of the refit running

    async def check(
        self, lineage: str, stamp: VersionStamp, embedding_model: str, clusters: str
    ) -> None:
        """One count query when a refit may be due; starts the refit (not awaited) when the
        evidence since the version in force was promoted is enough and the lease is free."""
        if self.task is not None:
            return
        now = self.clock()
        if self.last_attempt is not None and now - self.last_attempt < self.interval:
            return
        since = stamp.promoted_ms
        count = await self.link.read(
            lambda store: store.versions.evidence_since(since, embedding_model, clusters)
        )
        if count.graded + count.outcomes < self.every:
            return
        name, holder = lease_name(lineage), self.holder
        taken = await self.link.read(
            lambda store: store.versions.take_lease(name, holder, LEASE_SECONDS)
        )
        if not taken:
            return
        # A refit that ended while this one was counting may have promoted meanwhile: its
        # promotion is committed before its lease is freed, so it shows now.
        if await self.link.read(lambda store: store.versions.stamp(lineage)) != stamp:
            await self.link.read(lambda store: store.versions.release_lease(name, holder))
            return
        self.last_attempt = now
        evidence = f"{count.graded} graded prompts and {count.outcomes} outcomes"
        self.task = asyncio.get_running_loop().create_task(self.refit(lineage, stamp, evidence))

    async def refit(self, lineage: str, stamp: VersionStamp, evidence: str) -> None:
        """The refit under the lease, renewed while it runs; then the lease kept for what is
        left of the interval, the outcome counted and logged."""
        started = self.clock()
        self.counts.running, self.refitting = True, lineage
        log.debug(  # the one line a refit logs is its decision, below
            "refitting profile version %d (lineage %s): %s since its promotion",
            stamp.id, lineage[:12], evidence,
        )  # fmt: skip
        renewing = asyncio.get_running_loop().create_task(self.renew(lineage))
        try:
            result = await asyncio.to_thread(self.run_process, lineage)
        except Exception as error:  # the process could not start: counted, logged, retried later
            log.exception("refit of lineage %s could not run", lineage[:12])
            result = RefitResult(
                "failed", f"the refit could not run ({type(error).__name__})", lineage
            )
        finally:
            self.process = None
            renewing.cancel()
            self.counts.running, self.refitting = False, None
        self.counts.outcomes[result.status] += 1
        self.counts.last_ended = self.clock()
        self.report(result, stamp, self.clock() - started)
        try:
            await self.keep_for_interval(lineage, started)
        finally:
            self.task = None  # whatever happens, the next refit may come
        if result.status == "promoted":
            try:
                await self.on_promoted()
            except Exception:  # the follower's next look follows it
                log.exception("following the promoted refit failed; tried again at the next look")

    def run_process(self, lineage: str) -> RefitResult:
        """Starts the refit's process and waits for its result, in a worker thread: nothing of
        it waits on the event loop."""
        process = self.process = RefitProcess(self.store.url, lineage, self.proof)
        result = process.wait()
        if process.trace is not None:
            log.error("refit of lineage %s: a fault\n%s", lineage[:12], process.trace)
        return result

    async def renew(self, lineage: str) -> None:
        name, holder = lease_name(lineage), self.holder
        while True:
            await asyncio.sleep(LEASE_SECONDS / 4)
            try:
                held = await self.link.read(
                    lambda store: store.versions.renew_lease(name, holder, LEASE_SECONDS)
                )
            except (StoreError, TimeoutError):
                continue  # tried again; a refit outliving its lease never promotes over another
            if not held:
                log.warning("refit of lineage %s: its lease was taken by another", lineage[:12])
                return

    async def keep_for_interval(self, lineage: str, started: float) -> None:
        """Holds the lease until the interval since the attempt began has passed (released
        when it has): the next attempt, here or on another gateway, waits for it."""
        name, holder = lease_name(lineage), self.holder
        left = self.interval - (self.clock() - started)
        try:
            if left > 0:
                await self.link.read(lambda store: store.versions.renew_lease(name, holder, left))
            else:
                await self.link.read(lambda store: store.versions.release_lease(name, holder))
        except (StoreError, TimeoutError):
            pass  # the lease expires on its own

    @staticmethod
    def report(result: RefitResult, stamp: VersionStamp, seconds: float) -> None:
        """One line per refit, with its decision."""
        what = (
            f"refit of profile version {stamp.id} (lineage {result.lineage[:12]}, {seconds:.1f} s)"
        )
        if result.status == "failed":
            log.warning("%s failed, version %d stays in force: %s", what, stamp.id, result.reason)
            return
        evidence = result.evidence
        used = (
            ""
            if evidence is None
            else f"; {evidence.graded_fitted} graded prompts fitted, "
            f"{evidence.graded_compared} compared, {evidence.outcomes} outcomes"
        )
        if result.status == "promoted":
            log.info("%s: version %s promoted%s: %s", what, result.version, used, result.reason)
        else:
            log.info(
                "%s: version %s kept unpromoted%s: %s", what, result.version, used, result.reason
            )

    async def close(self) -> None:
        """Stops a refit still running (it writes nothing) and frees its lease for the others."""
        task, process, lineage = self.task, self.process, self.refitting
        if task is None:
            return
        if process is not None:
            process.stop()
        task.cancel()
        if lineage is not None:
            name, holder = lease_name(lineage), self.holder
            try:
                await self.link.read(lambda store: store.versions.release_lease(name, holder))
            except (StoreError, TimeoutError):
                pass
