"""A store with known traffic, spend and grading at a fixed time, the profile it was routed
with, and one headless Chromium for the session."""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass
from datetime import UTC, datetime
from pathlib import Path

import numpy as np
import pytest
from store.records import decision, graded

from dashboard.browser import Browser, chromium_executable
from zelvic.profiles import (
    ProfileDocument,
    clusters_digest,
    load_profile,
    profile_digest,
    save_profile,
)
from zelvic.store import Spend, Store
from zelvic.toolkit.estimates import CrossFitted, fit_estimates

ROOT = Path(__file__).resolve().parents[3]
ARTIFACTS = ROOT / "build" / "test-artifacts"
NOW = datetime(2026, 3, 20, 12, 0, tzinfo=UTC).timestamp()
NOW_MS = round(NOW * 1000)
HOUR_MS, DAY_MS = 3_600_000, 86_400_000
# Two clusters, three models: "a/small" cheap and worst, "b/large" dear and best.
PROFILE = {
    "centres": [[0.0, 0.0, 0.0], [1.0, 1.0, 1.0]],
    "models": [
        ("a", "small", 1.0, 3.0, (0.30, 0.60)),
        ("b", "large", 10.0, 30.0, (0.10, 0.20)),
        ("c", "medium", 4.0, 6.0, (0.20, 0.40)),
    ],
}
TRAINED = (30, 10)  # training prompts per cluster


def document() -> ProfileDocument:
    from zelvic.profiles import ModelEntry

    return ProfileDocument(
        centres=np.array(PROFILE["centres"]),
        models=tuple(ModelEntry(*model) for model in PROFILE["models"]),
        embedding_model="test-encoder",
    )


def estimates_of(doc: ProfileDocument) -> CrossFitted:
    labels = np.repeat([0, 1], TRAINED)
    errors = np.random.default_rng(3).random((len(labels), 3)) < doc.error_rates[labels]
    return fit_estimates(doc, labels, errors.astype(np.float64), shrinkage=5.0)


@dataclass(frozen=True)
class Known:
    """What the store holds, as the page must show it."""

    url: str
    document: ProfileDocument
    hour_total: int = 7  # team-a's 6 answered by b/large and one unanswered, outside the profile
    day_total: int = 12
    day_large: int = 6  # b/large's in the last 24 hours: the top model, half
    week_requests: dict[str, int] | None = None
    team_a_period: float = 1.25  # today's spend: a daily budget
    team_a_week: float = 1.75
    team_b_period: float = 2.30  # this month's: a monthly budget
    live_clusters: tuple[int, int] = (7, 4)  # with the profile's clusters, last 24 hours


def fill(store: Store, doc: ProfileDocument) -> None:
    """The traffic of `Known`, at NOW (2026-03-20 12:00 UTC)."""
    p, c = profile_digest(doc), clusters_digest(doc)
    base = {"profile_digest": p, "clusters_digest": c, "candidates": ("b/large", "a/small")}
    records = [
        decision(0, "b/large", NOW_MS - (k + 1) * 60_000, client="team-a", chosen_model="b/large",
                 cost_bias=0.0, **{**base})
        for k in range(6)
    ]  # fmt: skip
    records.append(
        decision(0, None, NOW_MS - 30 * 60_000, client="team-a", chosen_model="z/retired",
                 kind="route", status=None, cost_bias=0.2, **base)
    )  # fmt: skip
    records += [
        decision(1, "a/small", NOW_MS - 2 * HOUR_MS - k * 1000, client="team-b",
                 chosen_model="a/small", cost_bias=1.0, **base)
        for k in range(3)
    ]  # fmt: skip
    records.append(
        decision(1, None, NOW_MS - 3 * HOUR_MS, client="team-b", chosen_model="a/small",
                 kind="route", status=None, cost_bias=0.9, **base)
    )  # fmt: skip
    # Made with other clusters: traffic, but no part of the drift.
    records.append(
        decision(1, "c/medium", NOW_MS - 5 * HOUR_MS, client="team-a", chosen_model="c/medium",
                 cost_bias=0.5, profile_digest="x" * 64, clusters_digest="y" * 64,
                 candidates=("c/medium",))
    )  # fmt: skip
    records.append(
        decision(0, "c/medium", NOW_MS - 30 * HOUR_MS, client=None, chosen_model="c/medium", **base)
    )
    records.append(decision(0, "b/large", NOW_MS + 60_000, client="team-a", **base))  # the future
    store.decisions.write(records)
    store.spend.add(
        [
            Spend("team-a", "b/large", "2026-03-20", 1.25, 600, 900, 6),
            Spend("team-a", "b/large", "2026-03-19", 0.50, 200, 300, 2),
            Spend("team-b", "a/small", "2026-03-20", 0.30, 300, 300, 3),
            Spend("team-b", "a/small", "2026-03-05", 2.00, 3000, 3000, 20),
            Spend("zelvic:shadow", "b/large", "2026-03-20", 0.75, 100, 100, 4),
            Spend("zelvic:shadow", "b/large", "2026-03-18", 0.50, 100, 100, 3),
        ]
    )
    store.graded.write(
        [
            graded([0.1, 0.2, 0.3], {"a/small": 1.0}, source="shadow", created_ms=NOW_MS - HOUR_MS),
            graded([0.1, 0.2, 0.3], {"a/small": 0.0}, source="shadow", created_ms=NOW_MS - 60_000),
            graded([0.1, 0.2, 0.3], {"a/small": 0.5}, source="shadow",
                   created_ms=NOW_MS - 2 * DAY_MS),
            graded([0.1, 0.2, 0.3], {"a/small": 0.5}, source="import", created_ms=NOW_MS - 60_000),
        ]
    )  # fmt: skip


def record_versions(store: Store, served: str) -> None:
    """A lineage of three versions: an imported root, and two refits, the last one served."""
    root = store.versions.ensure_lineage(b"root", None, "d" * 64)
    parent = root.id
    for old, new, digest in ((0.70, 0.72, "e" * 64), (0.72, 0.75, served)):
        report = {"aiq": {"old": old, "new": new, "held_out": 120}}
        parent = store.versions.add(parent, "refit", b"doc", None, digest, report, promote=True).id


@pytest.fixture
def known(store_url: str) -> Known:
    doc = document()
    with Store.open(store_url, migrate=True) as store:
        fill(store, doc)
    return Known(store_url, doc, week_requests={"b/large": 8, "a/small": 3})


@pytest.fixture
def profile_file(tmp_path: Path) -> Path:
    """The test profile as a file, with its estimates sidecar beside it."""
    doc = document()
    path = tmp_path / "served.json"
    save_profile(doc.to_profile(), path)
    estimates_of(ProfileDocument.of(load_profile(path))).save(tmp_path / "served.estimates.json")
    return path


@pytest.fixture(scope="session")
def browser(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Browser]:
    executable = chromium_executable()
    if executable is None:
        pytest.skip("Chromium is not installed (make build installs Debian's chromium)")
    chromium = Browser(executable, tmp_path_factory.mktemp("chromium"))
    yield chromium
    chromium.close()
