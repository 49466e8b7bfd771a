"""Everything of the gateway that lives as long as the server: built, started and stopped in one
place (the app's lifespan), and handed whole to the endpoints as the lifespan's state. The store
link is opened first and closed last, so that every part that records or reads has it from its
first step to its last."""

from __future__ import annotations

import asyncio
import time
from collections.abc import Awaitable, Callable
from dataclasses import dataclass, field

from starlette.types import Scope

from zelvic.calling.client import UpstreamClient
from zelvic.gateway.budgets import Budgets
from zelvic.gateway.drain import Drain
from zelvic.gateway.exchange import Exchange
from zelvic.gateway.following import Follower
from zelvic.gateway.forwarding import Forwarder
from zelvic.gateway.metrics import GatewayMetrics
from zelvic.gateway.periodic import every
from zelvic.gateway.recording import Recorder
from zelvic.gateway.refitting import Refitter
from zelvic.gateway.shadow import ShadowGrading
from zelvic.gateway.shared_metrics import SNAPSHOT_SECONDS, SharedMetrics
from zelvic.gateway.state import Gateway
from zelvic.gateway.steering import Steering
from zelvic.gateway.sticky import Conversations
from zelvic.gateway.storelink import StoreLink, WriterMetrics
from zelvic.gateway.versionmetrics import VersionMetrics

STATE_KEY = "services"


@dataclass
class Services:
    gateway: Gateway
    metrics: GatewayMetrics
    drain: Drain
    link: StoreLink
    upstream: UpstreamClient
    budgets: Budgets
    steering: Steering
    shadow: ShadowGrading
    recorder: Recorder
    forwarder: Forwarder
    conversations: Conversations  # this process's sticky conversations
    follower: Follower | None = None  # with a store: the lineage's version in force, refits
    loops: list[asyncio.Task[None]] = field(default_factory=list)

    @classmethod
    async def start(
        cls,
        gateway: Gateway,
        metrics: GatewayMetrics,
        drain: Drain,
        clock: Callable[[], float] = time.time,
    ) -> Services:
        """Starts every part in the running loop; the store is checked (and migrated, if
        configured) in a worker thread."""
        config = gateway.config
        budget_settings = config.budgets
        link = StoreLink(config.store, read_timeout=max(5.0, 5 * budget_settings.refresh_seconds))
        await asyncio.to_thread(link.open)
        if link.on:
            metrics.registry.register(WriterMetrics(link))
        upstream = UpstreamClient(config.forward.max_response_bytes)
        budgets = Budgets(config.clients, config.shadow, budget_settings, link, metrics, clock)
        steering = Steering(config.clients, gateway, metrics, budgets, config.steering, clock)
        shadow = ShadowGrading(config.shadow, config.judge, budgets, link, metrics, clock)
        shadow.start(upstream)
        services = cls(
            gateway, metrics, drain, link, upstream, budgets, steering, shadow,
            Recorder(link, config.embed.precision), Forwarder(upstream, metrics, drain),
            conversations=Conversations(config.forward, metrics),
        )  # fmt: skip
        services.follower = follower = following(gateway, link)
        if follower is not None:
            metrics.registry.register(VersionMetrics(follower))
        await budgets.refresh()  # a budget (and the shadow cap) is known before the first request
        await steering.refresh()  # a spend target steers from the first request
        loop = asyncio.get_running_loop()
        shared = SharedMetrics.from_environment(metrics.registry)
        if shared is not None:  # one of several workers: its metrics reach the others
            metrics.shared = shared
            services.loops.append(
                loop.create_task(every(SNAPSHOT_SECONDS, shared_snapshot(shared), "metrics"))
            )
        services.loops += [
            loop.create_task(
                every(budget_settings.refresh_seconds, budgets.refresh, "budgets: refresh")
            ),
            loop.create_task(
                every(steering.refresh_seconds, steering.refresh, "spend targets: recomputing")
            ),
        ]
        if follower is not None:
            seconds = config.refits.follow_seconds
            services.loops.append(
                loop.create_task(every(seconds, follower.step, "profile versions: following"))
            )
        return services

    def finish(self, exchange: Exchange) -> None:
        """Settles a chat request's money (what its answer cost, or nothing held when none
        came) and records its decision: the one end of every exchange."""
        reservation = exchange.reservation
        if reservation is not None:
            answering = exchange.answering
            if exchange.answered and answering is not None:
                exchange.usage = exchange.counted_usage()
                price = exchange.serving.facts.prices[answering]
                exchange.cost = self.budgets.settle(reservation, answering, exchange.usage, price)
            else:
                reservation.hold.release()
        self.recorder.chat(exchange)

    async def stop(self) -> None:
        for task in self.loops:
            task.cancel()
        if self.metrics.shared is not None:
            self.metrics.shared.write()  # its last counts stay in the others' scrapes
        if self.follower is not None:
            await self.follower.close()  # a refit still running is stopped, its lease freed
        await self.shadow.close()  # before the client its calls go through
        await self.upstream.close()
        await self.budgets.close()  # what is left of its shares of budgets, for other gateways
        await asyncio.to_thread(self.link.close)  # writes what is queued


def shared_snapshot(shared: SharedMetrics) -> Callable[[], Awaitable[None]]:
    async def write() -> None:
        shared.write()

    return write


def following(gateway: Gateway, link: StoreLink) -> Follower | None:
    """With a store, the follower of the lineage served, and its refitter when refits are on."""
    store = gateway.config.store
    if store is None:
        return None
    refitter = None
    settings = gateway.config.refits
    if settings.every_graded is not None:

        async def follow_now() -> None:
            await follower.step()

        refitter = Refitter(settings, store, link, follow_now)
    follower = Follower(gateway, link, refitter)
    return follower


def services_of(scope: Scope) -> Services:
    """The services a request is served with (the lifespan's state)."""
    services: Services = scope["state"][STATE_KEY]
    return services
