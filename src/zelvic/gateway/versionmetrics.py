"""The metrics of the version served and of the gateway's refits, read when /metrics is
rendered (with a `[store]` only: without one no version is served)."""

from __future__ import annotations

import time
from collections.abc import Callable, Iterator

from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, Metric
from prometheus_client.registry import Collector

from zelvic.gateway.following import Follower
from zelvic.gateway.refitting import OUTCOMES


class VersionMetrics(Collector):
    def __init__(self, follower: Follower, clock: Callable[[], float] = time.monotonic) -> None:
        self.follower = follower
        self.clock = clock

    def collect(self) -> Iterator[Metric]:
        serving = self.follower.gateway.serving
        version = None if serving is None else serving.version
        # Families without a sample while no version is served (loading, or the store not
        # reached yet): the names are always there, the values only when known.
        served = GaugeMetricFamily(
            "zelvic_gateway_profile_version",
            "The id of the store's profile version served (zelvic profiles list)",
        )
        aiq = GaugeMetricFamily(
            "zelvic_gateway_profile_held_out_aiq",
            "The held-out AIQ of the version served, from the report of the refit that made it",
        )
        if version is not None:
            served.add_metric([], version.id)
            if version.held_out_aiq is not None:
                aiq.add_metric([], version.held_out_aiq)
        yield served
        yield aiq
        follows = CounterMetricFamily(
            "zelvic_gateway_profile_follows",
            "Newly promoted versions of the lineage served, by result (ok: swapped in, "
            "refused: not served, the version served stays)",
            labels=["result"],
        )
        counts = self.follower.counts
        follows.add_metric(["ok"], counts.ok)
        follows.add_metric(["refused"], counts.refused)
        yield follows
        refitter = self.follower.refitter
        if refitter is None:
            return
        refits = CounterMetricFamily(
            "zelvic_gateway_refits",
            "Refits run by this gateway, by outcome (promoted, refused: kept unpromoted, "
            "failed: nothing written)",
            labels=["outcome"],
        )
        for outcome in OUTCOMES:
            refits.add_metric([outcome], refitter.counts.outcomes[outcome])
        yield refits
        yield GaugeMetricFamily(
            "zelvic_gateway_refit_running",
            "1 while this gateway runs a refit, else 0",
            value=int(refitter.counts.running),
        )
        since = GaugeMetricFamily(
            "zelvic_gateway_seconds_since_last_refit",
            "Seconds since this gateway's last refit ended, whatever its outcome (none before "
            "its first)",
        )
        ended = refitter.counts.last_ended
        if ended is not None:
            since.add_metric([], self.clock() - ended)
        yield since
