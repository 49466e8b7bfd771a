"""Every gateway on a store follows its lineage: every `follow_seconds` it reads the stamp of the
lineage's version in force (one indexed row, through the store link's reads), and when another
version was promoted (by a refit of any gateway, or by hand with `zelvic profiles promote`) it
loads that version, checks it as a reload checks a file, and swaps it in. A version that fails
is logged once and not served: the version served stays. The same step asks the refitter, when
refits are on, whether a refit is due (docs/learning.md, "The gateway's automatic refits")."""

from __future__ import annotations

import asyncio
import logging
import time
from dataclasses import dataclass

from zelvic.gateway.refitting import Refitter
from zelvic.gateway.state import Gateway, Superseded
from zelvic.gateway.storelink import StoreLink
from zelvic.store import StoreError
from zelvic.store.versions import VersionStamp

log = logging.getLogger("zelvic.gateway")

# Between two tries to find the lineage of a file served while the store could not be used (each
# one loads the file again, and says why when it fails).
RESOLVE_SECONDS = 30.0


@dataclass
class FollowCounts:
    ok: int = 0
    refused: int = 0


class Follower:
    def __init__(self, gateway: Gateway, link: StoreLink, refitter: Refitter | None) -> None:
        self.gateway = gateway
        self.link = link
        self.refitter = refitter
        self.counts = FollowCounts()
        self.lock = asyncio.Lock()  # one step at a time: the loop's, or one after a promotion
        self.next_resolve = 0.0

    async def step(self) -> None:
        """Follows the version in force, then lets the refitter look; a store that cannot be
        read now is skipped quietly (the writer logs outages)."""
        async with self.lock:
            try:
                await self.follow()
            except (StoreError, TimeoutError):
                return

    async def follow(self) -> None:
        serving = self.gateway.serving
        if serving is None:
            return  # loading, or failed to start
        if serving.version is None:
            await self.resolve()
            return
        lineage = serving.version.lineage
        stamp = await self.link.read(lambda store: store.versions.stamp(lineage))
        if stamp is None:
            return
        if stamp.id != serving.version.id:
            await self.swap(stamp)
        if self.refitter is not None:
            serving = self.gateway.current()
            if serving.version is not None and serving.version.lineage == lineage:
                await self.refitter.check(
                    lineage, stamp, serving.embedding_model, serving.facts.clusters
                )

    async def swap(self, stamp: VersionStamp) -> None:
        stored = await self.link.read(lambda store: store.versions.version(stamp.id))
        if stored is None or self.gateway.passed_over(stored):
            return
        served = self.gateway.current().version
        try:
            serving = await self.gateway.follow(stored)
        except Superseded:
            return
        except Exception as error:  # whatever failed, the version served stays
            self.counts.refused += 1
            self.gateway.pass_over(stored, error, served)
            return
        self.counts.ok += 1
        log.info(
            "now serving %s, promoted in the store: %d models",
            serving.described(self.gateway.profile_path),
            len(serving.targets),
        )

    async def resolve(self) -> None:
        """The store was not reached when the profile file was loaded: once it can be read, the
        file is loaded again and its lineage found, as a reload does."""
        if time.monotonic() < self.next_resolve:
            return
        await self.link.read(lambda store: store.schema_version())
        self.next_resolve = time.monotonic() + RESOLVE_SECONDS
        serving = await self.gateway.swap_in()
        if serving.version is not None:
            log.info("the store is reachable: serving %s", serving.described(""))

    async def close(self) -> None:
        if self.refitter is not None:
            await self.refitter.close()
