"""The gateway's own parts made for speed, against what they replace: lock-free counters and
histograms expose what the Prometheus client's would for the same changes, several workers'
metrics merge into one scrape (counters summed, gauges kept per worker), and an encoder is
embedded with on the event loop only when it is cheaper than the thread pool's hand-off."""

from __future__ import annotations

import time

import numpy as np
import pytest
from prometheus_client import CollectorRegistry, Counter, Gauge, Histogram
from prometheus_client.exposition import generate_latest
from prometheus_client.parser import text_string_to_metric_families

from zelvic.gateway.counters import counter, gauge, histogram
from zelvic.gateway.embedding import EmbeddingPool
from zelvic.gateway.shared_metrics import families_of, merged, snapshot

BUCKETS = (0.001, 0.01, 0.1, 1.0)


def samples(registry: CollectorRegistry) -> dict[tuple[str, tuple[tuple[str, str], ...]], float]:
    text = generate_latest(registry).decode()
    return {
        (s.name, tuple(sorted(s.labels.items()))): s.value
        for family in text_string_to_metric_families(text)
        for s in family.samples
        if not s.name.endswith("_created")
    }


def test_lock_free_metrics_expose_what_the_library_would() -> None:
    ours, theirs = CollectorRegistry(), CollectorRegistry()
    our_count = counter(ours, "requests", "r", ["path"])
    their_count = Counter("requests", "r", ["path"], registry=theirs)
    our_plain, their_plain = counter(ours, "plain", "p"), Counter("plain", "p", registry=theirs)
    our_gauge = gauge(ours, "level", "l", ["who"])
    their_gauge = Gauge("level", "l", ["who"], registry=theirs)
    our_hist = histogram(ours, "seconds", "s", ["path"], BUCKETS)
    their_hist = Histogram("seconds", "s", ["path"], buckets=BUCKETS, registry=theirs)
    for value in (0.0005, 0.001, 0.005, 0.5, 3.0, 0.01):
        for path in ("/a", "/b"):
            our_count(path).inc()
            their_count.labels(path).inc()
            our_hist(path).observe(value)
            their_hist.labels(path).observe(value)
    our_gauge("x").set(2.5)
    their_gauge.labels("x").set(2.5)
    our_plain.inc(0.25)
    their_plain.inc(0.25)
    assert samples(ours) == samples(theirs)


def test_an_unlabelled_counter_shows_zero_before_its_first_change() -> None:
    registry = CollectorRegistry()
    counter(registry, "never", "n")
    assert samples(registry) == {("never_total", ()): 0.0}


def test_workers_metrics_merge_into_one_scrape() -> None:
    """Counter and histogram samples add up; each worker's gauge stays its own reading."""
    workers = {}
    for worker, (count, level) in {"0": (3, 1.5), "1": (4, 2.5)}.items():
        registry = CollectorRegistry()
        counter(registry, "requests", "r", ["path"])("/a").inc(count)
        gauge(registry, "share", "s", ["client"])("team").set(level)
        histogram(registry, "seconds", "s", [], BUCKETS)().observe(0.05 * count)
        # What one worker writes and another reads back.
        workers[worker] = families_of(snapshot(registry.collect()))
    merged_registry = CollectorRegistry()

    class Merged:
        def collect(self):  # type: ignore[no-untyped-def]
            return merged(workers)

    merged_registry.register(Merged())  # type: ignore[arg-type]
    found = samples(merged_registry)
    assert found[("requests_total", (("path", "/a"),))] == 7
    assert found[("share", (("client", "team"), ("worker", "0")))] == 1.5
    assert found[("share", (("client", "team"), ("worker", "1")))] == 2.5
    assert found[("seconds_count", ())] == 2
    # 0.15 and 0.2: both over 0.1, both under 1.
    assert found[("seconds_bucket", (("le", "0.1"),))] == 0
    assert found[("seconds_bucket", (("le", "1.0"),))] == 2


class Fast:
    def embed(self, texts):  # type: ignore[no-untyped-def]
        return np.zeros((len(texts), 4), dtype=np.float32)


class Slow(Fast):
    def embed(self, texts):  # type: ignore[no-untyped-def]
        time.sleep(0.005)  # a MiniLM-like call: milliseconds
        return super().embed(texts)


@pytest.mark.parametrize(("encoder", "inline"), [(Fast(), True), (Slow(), False)])
def test_an_encoder_cheaper_than_a_hand_off_embeds_on_the_event_loop(encoder, inline) -> None:
    pool = EmbeddingPool(1)
    try:
        assert pool.runs_inline(encoder, "a short prompt") is inline
    finally:
        pool.close()
