"""Spend targets: the cost bias of a client with `spend_target` is chosen by the gateway, so that
the expected mean blended price of its routed requests is the target, at the best expected
quality the profile's error rates promise.

Each such client keeps its last `spend_target_window` routed requests' clusters. Every
`spend_target_refresh_seconds`, off the request path (in a worker thread), the toolkit's exact
frontier over those counts (`zelvic.toolkit.frontier.weighted_frontier`, among the client's
allowed models) gives every operating point's expected mean price; the smallest bias whose price
is at most the target is the bias in force. The frontier is a staircase, so that bias alone
would spend less than the target (the next point down in bias spends more): a share of the
requests, just enough to make the expected price the target itself, routes at the dearer
point's bias, one request in so many by a running tally (no randomness). A target no bias meets
routes at bias 1 (the cheapest routing); a target above the dearest routing, at bias 0.

With a `budget_usd` too, the target tightens as the period runs out (docs/serving.md): to the
price at which what is left of the budget lasts to the period's end, if the client's spending
goes on at its pace so far, when that is lower.

A request reads the biases in force from memory and adds its cluster to the window: two
dictionary reads and a deque append. Requests that name a bias or a model are neither steered
nor counted."""

from __future__ import annotations

import asyncio
import logging
import time
from collections import deque
from collections.abc import Callable, Iterable
from dataclasses import dataclass

import numpy as np

from zelvic.calling.money import usd
from zelvic.config.settings import Client, SteeringSettings
from zelvic.gateway.budgets import Budgets
from zelvic.gateway.ledger import Ledger
from zelvic.gateway.metrics import GatewayMetrics
from zelvic.gateway.state import Gateway, Serving
from zelvic.profiles import ProfileDocument
from zelvic.toolkit.frontier import WeightedPoints, weighted_frontier

log = logging.getLogger("zelvic.gateway")


@dataclass(frozen=True)
class Mix:
    """The biases in force for one client: `bias`, the smallest whose expected mean price is at
    most the target, and a `share` of the requests at `dearer`, the operating point before it,
    so that the expected mean price is `expected_price` (the target when it can be met)."""

    bias: float
    dearer: float
    share: float
    target: float  # the target it was made for, tightened or not
    expected_price: float


def mix_for(points: WeightedPoints, target: float) -> Mix:
    """The mix of operating points whose expected mean price is `target`."""
    t = points.within(target)
    if t is None:  # no bias meets it: the cheapest routing
        return Mix(1.0, 1.0, 0.0, target, float(points.prices[-1]))
    if t == 0:  # even the most accurate routing fits
        return Mix(0.0, 0.0, 0.0, target, float(points.prices[0]))
    low, high = float(points.prices[t]), float(points.prices[t - 1])
    if low == target:  # met exactly: nothing to mix
        return Mix(float(points.low[t]), float(points.low[t]), 0.0, target, target)
    share = (target - low) / (high - low)
    return Mix(float(points.low[t]), float(points.low[t - 1]), share, target, target)


def tightened(target: float, ledger: Ledger, now: float, aimed: float | None) -> float:
    """The target for the rest of a budget's period: the price at which the budget left lasts
    to the period's end if the client's traffic goes on at its pace so far, when that is lower
    than `target`. `aimed` is the mean price its requests in the period were routed to expect
    (None before any): the price its spend so far was made at."""
    period = ledger.roll_to(now)
    spent = usd(ledger.spent)
    left = usd(ledger.budget) - spent
    if left <= 0:
        return 0.0
    elapsed, remaining = now - period.start.timestamp(), period.end.timestamp() - now
    if aimed is None or spent <= 0 or elapsed <= 0 or remaining <= 0:
        return target
    projected = spent / elapsed * remaining  # what the rest of the period spends at this pace
    return min(target, aimed * left / projected)


def effective_target(window: Window, ledger: Ledger | None, now: float) -> float:
    """A steered client's target now: its `spend_target`, tightened by its budget if any."""
    target = window.client.spend_target
    assert target is not None  # only clients with a target have a window
    if ledger is None:
        return target
    window.roll(ledger.roll_to(now).key)  # a new period starts with nothing spent
    return tightened(target, ledger, now, window.aimed_price())


class Window:
    """One client's recent routed requests: their clusters, under the profile they were
    routed with (its `Serving`: a reload starts a new window), and the biases in force."""

    def __init__(self, client: Client, size: int) -> None:
        self.client = client
        self.clusters: deque[int] = deque(maxlen=size)
        self.serving: object = None
        self.mix: Mix | None = None
        self.mix_profile: object = None  # the profile the mix was computed with
        self.tally = 0.0  # shares of the dearer bias owed, below one request
        self.changed = True
        self.period = ""  # the budget period of the two sums below
        self.aimed = 0.0  # the expected prices its requests were routed at, summed
        self.steered = 0  # and counted

    def roll(self, period: str) -> None:
        if period != self.period:
            self.period, self.aimed, self.steered = period, 0.0, 0

    def aimed_price(self) -> float | None:
        return self.aimed / self.steered if self.steered else None

    def next_bias(self) -> float | None:
        mix = self.mix
        if mix is None:
            return None
        self.aimed += mix.expected_price
        self.steered += 1
        self.tally += mix.share
        if self.tally >= 1.0:
            self.tally -= 1.0
            return mix.dearer
        return mix.bias

    def add(self, serving: object, cluster: int) -> None:
        if serving is not self.serving:
            self.clusters.clear()
            self.serving = serving
        self.clusters.append(cluster)
        self.changed = True

    def counts(self, document: ProfileDocument, serving: object) -> np.ndarray:
        """Requests per cluster, or one each (uniform) before the window has any."""
        clusters = list(self.clusters) if serving is self.serving else []
        if not clusters:
            return np.ones(document.n_clusters)
        return np.bincount(clusters, minlength=document.n_clusters).astype(np.float64)


class Steering:
    def __init__(
        self,
        clients: Iterable[Client],
        gateway: Gateway,
        metrics: GatewayMetrics,
        budgets: Budgets,
        settings: SteeringSettings,
        clock: Callable[[], float] = time.time,
    ) -> None:
        self.windows = {
            c.name: Window(c, settings.window) for c in clients if c.spend_target is not None
        }
        self.gateway = gateway
        self.metrics = metrics
        self.budgets = budgets
        self.refresh_seconds = settings.refresh_seconds
        self.clock = clock

    # ---- The request path: memory only

    def bias(self, client: Client) -> float | None:
        """The bias this request of `client` routes at, or None when it is not steered."""
        window = self.windows.get(client.name)
        return None if window is None else window.next_bias()

    def observe(self, client: Client, serving: Serving, cluster: int) -> None:
        window = self.windows.get(client.name)
        if window is not None:
            window.add(serving, cluster)

    # ---- Off the request path

    async def refresh(self) -> None:
        """Recomputes the mix of every client whose window changed, or whose budget may tighten
        its target (time moves on), in a worker thread."""
        serving = self.gateway.serving
        if serving is None or not self.windows:
            return
        document = serving.router.document
        now = self.clock()
        jobs = []
        for window in self.windows.values():
            target = effective_target(window, self.budgets.ledger(window.client.name), now)
            mix = window.mix
            stale = mix is None or mix.target != target or window.mix_profile is not serving
            if not (window.changed or stale):
                continue
            window.changed = False
            jobs.append((window, window.counts(document, serving), target))
        if not jobs:
            return
        mixes = await asyncio.to_thread(compute, document, jobs)
        for (window, _, _), mix in zip(jobs, mixes, strict=True):
            window.mix, window.mix_profile = mix, serving
            name = window.client.name
            self.metrics.cost_bias(name).set(mix.bias)
            self.metrics.dearer_share(name).set(mix.share)
            self.metrics.spend_target(name).set(mix.target)


def compute(document: ProfileDocument, jobs: list[tuple[Window, np.ndarray, float]]) -> list[Mix]:
    return [
        mix_for(weighted_frontier(document, counts, window.client.models or ()), target)
        for window, counts, target in jobs
    ]
