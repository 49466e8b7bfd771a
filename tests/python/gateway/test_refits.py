"""Learning that runs itself, on SQLite and PostgreSQL: two real gateways on one store, in front
of the fake upstreams, serve their file's lineage's version in force; graded prompts make
exactly one of them refit (with the proof of `zelvic refit`, also for prompts graded for only
some models), and both follow what is promoted, by a refit or by hand; a refused refit, a
version neither can serve and a lease left behind by a dead gateway change nothing they
should not."""

from __future__ import annotations

import logging
import time
from collections.abc import Callable, Iterator
from contextlib import ExitStack, contextmanager
from dataclasses import dataclass
from pathlib import Path

import httpx
import numpy as np
import pytest
from learning.team import LARGE, SMALL, graded_at_truth, misleading_outcomes, team_profile
from prometheus_client.parser import text_string_to_metric_families

from gateway.conftest import KEY, Upstreams, gateway_config
from gateway.fakes import KeywordEmbedder, ServerThread
from zelvic.cli import main
from zelvic.gateway import following, state
from zelvic.gateway.app import create_app
from zelvic.gateway.state import Gateway
from zelvic.profiles import ProfileDocument, profile_digest
from zelvic.store import Store, StoreUnavailable
from zelvic.store.versions import ProfileVersion

pytestmark = pytest.mark.gateway

EVERY = 200  # graded prompts (or outcomes) that make a refit due
FOLLOW = 0.1  # seconds between two looks at the store


@dataclass
class Replica:
    http: httpx.Client

    def version(self) -> int | None:
        ready = self.http.get("/readyz")
        assert ready.status_code == 200, ready.text
        version: int | None = ready.json()["profile_version"]
        return version

    def metric(self, name: str, **labels: str) -> float:
        text = self.http.get("/metrics").text
        for family in text_string_to_metric_families(text):
            for sample in family.samples:
                if sample.name == name and sample.labels == labels:
                    return float(sample.value)
        return 0.0

    def refits(self, outcome: str) -> float:
        return self.metric("zelvic_gateway_refits_total", outcome=outcome)


@dataclass
class Replicas:
    url: str
    profile: Path
    document: ProfileDocument
    gateways: list[Replica]

    def store(self) -> Store:
        return Store.open(self.url)

    def versions(self) -> list[ProfileVersion]:
        with self.store() as store:
            return store.versions.versions()

    def serve(self, version: int) -> None:
        """Waits until every gateway serves `version`."""
        wait_until(lambda: all(g.version() == version for g in self.gateways))

    def refits(self, outcome: str) -> float:
        return sum(g.refits(outcome) for g in self.gateways)

    def grade(self, prompts: int, models: tuple[str, ...] = (LARGE, SMALL)) -> None:
        with self.store() as store:
            store.graded.write(graded_at_truth(prompts, models))


def wait_until(condition: Callable[[], bool], seconds: float = 60.0) -> None:
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("not reached in time")
        time.sleep(0.05)


@contextmanager
def replicas(
    upstreams: Upstreams,
    tmp_path: Path,
    store_url: str,
    models: dict[str, object] | None = None,
    **learning: object,
) -> Iterator[Replicas]:
    """Two gateways of the team's profile file on one store (`models` their `[model]` tables),
    refitting every EVERY graded prompts unless `learning` says otherwise (None: left out)."""
    profile, document = team_profile(tmp_path)
    settings = {
        "refit_every_graded": EVERY,
        "refit_min_interval_seconds": 0.2,
        "follow_seconds": FOLLOW,
        **learning,
    }
    settings = {key: value for key, value in settings.items() if value is not None}
    config = gateway_config(
        upstreams.fake_url,
        upstreams.budget_url,
        upstreams.refusing.port,
        store={"url": store_url, "migrate": True},
        learning=settings,
        models=models or {},
    )
    embedder = KeywordEmbedder()
    with ExitStack() as stack:
        gateways = []
        for _ in range(2):
            gateway = Gateway(config, profile, lambda name: embedder)
            stack.callback(gateway.close)
            server = stack.enter_context(ServerThread(create_app(gateway)))
            http = stack.enter_context(httpx.Client(base_url=server.url, headers=KEY, timeout=20))
            gateways.append(Replica(http))
        yield Replicas(store_url, profile, document, gateways)


def test_one_gateway_refits_both_follow_and_a_rollback_by_hand_holds(
    upstreams: Upstreams, tmp_path: Path, store_url: str
) -> None:
    with replicas(upstreams, tmp_path, store_url) as team:
        (root,) = team.versions()
        assert (root.kind, root.parent, root.promoted_ms is not None) == ("imported", None, True)
        team.serve(root.id)
        # Prompts graded for two of the three models (as for a client allowed only those):
        # the held-out ones still prove the refit.
        team.grade(EVERY)
        wait_until(lambda: team.refits("promoted") == 1)
        refit = team.versions()[0]
        team.serve(refit.id)
        assert (refit.parent, refit.kind, refit.promoted_ms is not None) == (root.id, "refit", True)
        assert refit.report is not None
        assert refit.report["comparisons"][0]["models"] == [LARGE, SMALL]
        assert team.refits("promoted") == 1 and team.refits("refused") == team.refits("failed") == 0
        for gateway in team.gateways:
            assert gateway.metric("zelvic_gateway_profile_version") == refit.id
            assert gateway.metric("zelvic_gateway_profile_held_out_aiq") == pytest.approx(
                refit.report["aiq"]["new"]
            )
        assert sum(g.metric("zelvic_gateway_refit_running") for g in team.gateways) == 0

        # Rolled back by hand: both follow, and no refit undoes it while fewer than EVERY new
        # graded prompts arrived after it.
        assert main(["profiles", "promote", str(root.id), "--store", store_url]) == 0
        team.serve(root.id)
        team.grade(EVERY - 1)
        time.sleep(20 * FOLLOW)
        assert len(team.versions()) == 2 and team.refits("promoted") == 1
        team.grade(1)
        wait_until(lambda: team.refits("promoted") == 2)
        again = team.versions()[0]
        team.serve(again.id)
        assert again.parent == root.id and len(team.versions()) == 3

        # The file served is an older version of the lineage: a reload keeps the version in
        # force. A file the store does not know starts a lineage of its own.
        first = team.gateways[0]
        reloaded = first.http.post("/admin/reload")
        assert reloaded.status_code == 200 and reloaded.json()["profile_version"] == again.id
        models = tuple(m.with_rates([0.2, 0.2]) for m in team.document.models)
        team.profile.write_text(team.document.replace(models=models).to_json())
        assert first.http.post("/admin/reload").status_code == 200
        (newest,) = [v for v in team.versions() if v.parent is None and v.id != root.id]
        assert first.version() == newest.id and newest.lineage != root.lineage
        assert team.gateways[1].version() == again.id


def test_a_refit_that_routes_worse_is_refused_and_nothing_changes(
    upstreams: Upstreams, tmp_path: Path, store_url: str
) -> None:
    # An interval far longer than the test: the refused refit is the only attempt, on either.
    # Due only once both writes below are in: never on the graded prompts alone.
    with replicas(
        upstreams, tmp_path, store_url, refit_every_graded=1200, refit_min_interval_seconds=600
    ) as team:
        (root,) = team.versions()
        team.serve(root.id)
        with team.store() as store:
            store.graded.write(graded_at_truth(300))
            misleading_outcomes(store, team.document)
        wait_until(lambda: team.refits("refused") == 1)
        time.sleep(20 * FOLLOW)
        refused = team.versions()[0]
        assert refused.parent == root.id and refused.promoted_ms is None
        assert refused.report is not None and not refused.report["promotable"]
        assert len(team.versions()) == 2 and team.refits("promoted") == 0
        assert [g.version() for g in team.gateways] == [root.id, root.id]
        with team.store() as store:
            held = store.db.execute("SELECT holder, expires_ms FROM leases")
        assert len(held) == 1 and int(held[0][1]) > time.time() * 1000 + 500_000


def test_a_lease_left_by_a_dead_gateway_delays_the_refit_only_until_it_expires(
    upstreams: Upstreams, tmp_path: Path, store_url: str
) -> None:
    with replicas(upstreams, tmp_path, store_url) as team:
        (root,) = team.versions()
        with team.store() as store:  # a gateway killed mid-refit: its lease outlives it
            assert store.versions.take_lease(f"refit:{root.lineage}", "dead-gateway", 2.0)
            expires = int(store.db.execute("SELECT expires_ms FROM leases")[0][0])
        team.grade(EVERY)
        wait_until(lambda: team.refits("promoted") == 1)
        refit = team.versions()[0]
        assert refit.created_ms >= expires
        team.serve(refit.id)


def other_dimension(document: ProfileDocument) -> ProfileDocument:
    return document.replace(centres=np.eye(2, 8))


def without_large(document: ProfileDocument) -> ProfileDocument:
    models = tuple(m for m in document.models if m.model_id != LARGE)
    return document.replace(models=models)


@pytest.mark.parametrize(
    ("case", "make", "why"),
    [
        ("damaged", None, "its document is not a usable profile"),
        ("other dimension", other_dimension, "gives vectors of shape (4,) but the profile"),
        # The configuration's [model."acme/large"] table names a model it lacks.
        ("a model the configuration names is gone", without_large, "not a model of the profile"),
    ],
)
def test_a_version_neither_gateway_can_serve_is_refused_once_and_the_old_one_stays(
    upstreams: Upstreams,
    tmp_path: Path,
    store_url: str,
    caplog: pytest.LogCaptureFixture,
    case: str,
    make: Callable[[ProfileDocument], ProfileDocument] | None,
    why: str,
) -> None:
    if make is not None and store_url.startswith("postgresql"):
        pytest.skip("the checks are the gateway's own: one database shows them")
    caplog.set_level(logging.WARNING, logger="zelvic")
    models: dict[str, object] = {LARGE: {"name": "large-v2"}}
    with replicas(upstreams, tmp_path, store_url, models, refit_every_graded=None) as team:
        (root,) = team.versions()
        team.serve(root.id)
        if make is None:
            document, digest = b"\x93not a profile", "f" * 64
        else:
            changed = make(team.document)
            document, digest = changed.to_msgpack(), profile_digest(changed)
        with team.store() as store:
            bad = store.versions.add(root.id, "refit", document, None, digest, promote=True)
        wait_until(
            lambda: all(g.metric("zelvic_gateway_profile_follows_total", result="refused") == 1
                        for g in team.gateways)
        )  # fmt: skip
        time.sleep(10 * FOLLOW)
        assert [g.version() for g in team.gateways] == [root.id, root.id]
        refusals = [r.getMessage() for r in caplog.records if "is not served" in r.getMessage()]
        assert len(refusals) == 2, refusals  # once per gateway
        assert all(f"profile version {bad.id} is not served" in r and why in r for r in refusals)
        assert all(g.http.post("/v1/route", json={"input": "math"}).status_code == 200
                   for g in team.gateways)  # fmt: skip


def test_a_store_out_of_reach_at_start_is_followed_once_it_answers(
    upstreams: Upstreams,
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    caplog: pytest.LogCaptureFixture,
) -> None:
    outages = [StoreUnavailable("store sqlite:///zelvic.db: unreachable")]
    found = state.file_lineage

    def out_of_reach_once(*args: object) -> object:
        if outages:
            raise outages.pop()
        return found(*args)  # type: ignore[arg-type]

    monkeypatch.setattr(state, "file_lineage", out_of_reach_once)
    monkeypatch.setattr(following, "RESOLVE_SECONDS", FOLLOW)
    caplog.set_level(logging.WARNING, logger="zelvic")
    url = f"sqlite:///{tmp_path / 'zelvic.db'}"
    with replicas(upstreams, tmp_path, url, refit_every_graded=None) as team:
        (root,) = team.versions()
        team.serve(root.id)  # the first gateway served the file as it is, then found its lineage
    assert "served.json is served as it is until the store is reachable" in caplog.text
