"""One scrape for a gateway of several worker processes (`zelvic serve --workers N`): each
worker keeps its metrics in memory as a single process does (no lock or file write per
request), writes a snapshot of them to a folder the workers share every second and when it
stops, and answers `/metrics` with its own live metrics merged with the others' latest
snapshots. Counters and histograms are summed across workers; a gauge is one worker's reading
(a budget's spend as it sees it, its share, its cost bias), so each worker's gauges are kept
apart, labelled `worker`."""

from __future__ import annotations

import json
import logging
import os
from collections.abc import Iterable, Iterator
from pathlib import Path
from typing import Any

from prometheus_client.metrics_core import Metric
from prometheus_client.registry import Collector, CollectorRegistry

log = logging.getLogger("zelvic.gateway")

# Set by the supervisor for its workers: the shared folder, and this worker's number.
FOLDER_VARIABLE = "ZELVIC_WORKERS_DIR"
INDEX_VARIABLE = "ZELVIC_WORKER_INDEX"
SNAPSHOT_SECONDS = 1.0
GAUGE = "gauge"


def snapshot(families: Iterable[Metric]) -> list[dict[str, Any]]:
    return [
        {
            "name": family.name,
            "documentation": family.documentation,
            "type": family.type,
            "unit": family.unit,
            "samples": [[s.name, s.labels, s.value] for s in family.samples],
        }
        for family in families
    ]


def families_of(saved: list[dict[str, Any]]) -> list[Metric]:
    families = []
    for entry in saved:
        family = Metric(entry["name"], entry["documentation"], entry["type"], entry["unit"])
        for name, labels, value in entry["samples"]:
            family.add_sample(name, labels, value)
        families.append(family)
    return families


def merged(by_worker: dict[str, list[Metric]]) -> list[Metric]:
    """The workers' families as one: counter and histogram samples summed by name and labels,
    gauges kept per worker under a `worker` label."""
    result: dict[str, Metric] = {}
    sums: dict[str, dict[tuple[str, tuple[tuple[str, str], ...]], float]] = {}
    for worker, families in sorted(by_worker.items()):
        for family in families:
            into = result.get(family.name)
            if into is None:
                into = result[family.name] = Metric(
                    family.name, family.documentation, family.type, family.unit
                )
                sums[family.name] = {}
            for sample in family.samples:
                if family.type == GAUGE:
                    into.add_sample(sample.name, {**sample.labels, "worker": worker}, sample.value)
                    continue
                key = (sample.name, tuple(sorted(sample.labels.items())))
                sums[family.name][key] = sums[family.name].get(key, 0.0) + sample.value
    for name, values in sums.items():
        for (sample_name, labels), value in values.items():
            result[name].add_sample(sample_name, dict(labels), value)
    return list(result.values())


class SharedMetrics(Collector):
    """The merged view of a worker's registry and its siblings' snapshots; `collect` is what
    /metrics renders."""

    def __init__(self, registry: CollectorRegistry, folder: Path, index: int) -> None:
        self.registry = registry
        self.folder = folder
        self.index = index
        self.failing = False

    @classmethod
    def from_environment(cls, registry: CollectorRegistry) -> SharedMetrics | None:
        folder = os.environ.get(FOLDER_VARIABLE)
        index = os.environ.get(INDEX_VARIABLE)
        if not folder or index is None:
            return None
        return cls(registry, Path(folder), int(index))

    def path(self, index: int | str) -> Path:
        return self.folder / f"metrics-{index}.json"

    def write(self) -> None:
        """This worker's snapshot, replaced whole (a reader sees the old one or the new)."""
        data = json.dumps(snapshot(self.registry.collect()))
        temporary = self.folder / f".metrics-{self.index}.json.tmp"
        try:
            temporary.write_text(data)
            os.replace(temporary, self.path(self.index))
        except OSError as error:
            if not self.failing:
                self.failing = True
                log.warning("metrics: this worker's snapshot cannot be written (%s)", error)
            return
        self.failing = False

    def collect(self) -> Iterator[Metric]:
        by_worker = {str(self.index): list(self.registry.collect())}
        for path in self.folder.glob("metrics-*.json"):
            worker = path.stem.removeprefix("metrics-")
            if worker == str(self.index):
                continue
            try:
                by_worker[worker] = families_of(json.loads(path.read_text()))
            except (OSError, ValueError, KeyError, TypeError):
                continue  # being replaced, or gone with its worker: the next scrape has it
        yield from merged(by_worker)
