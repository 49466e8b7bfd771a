"""The dashboard's figures, collected from SQLite and PostgreSQL stores holding known traffic,
spend and grading: each window's counts, the spend against budgets, the drift against the
training mix, the clients' recent decisions, shadow grading and profile versions."""

from __future__ import annotations

import dataclasses

import numpy as np
import pytest

from dashboard.conftest import NOW, Known, document, estimates_of, record_versions
from zelvic.dashboard import ClientLimits, DashboardSettings, collect
from zelvic.dashboard.quality import QualityModel
from zelvic.profiles import profile_digest
from zelvic.store import Store
from zelvic.store.insights import OTHER_MODELS
from zelvic.toolkit.estimates import InSample, OutOfFold, QualityEstimate, fit_estimates
from zelvic.toolkit.frontier import weighted_frontier

SETTINGS = DashboardSettings(
    window="day",
    profile_name="served.json",
    clients=(
        ClientLimits("team-a", budget_usd=2.0, spend_target=15.0),
        ClientLimits("team-b", budget_usd=5.0, budget_period="month"),
    ),
    shadow_daily_cap=1.0,
    config_known=True,
)


def test_traffic_spend_and_clients_match_the_store(known: Known) -> None:
    with Store.open(known.url) as store:
        data = collect(store, known.document, None, SETTINGS, NOW)
    hour, day, week = data.traffic
    assert (hour.total, day.total) == (known.hour_total, known.day_total)
    assert day.share("b/large") == pytest.approx(known.day_large / known.day_total)
    # The unanswered decision routed to a model the profile no longer has is counted apart.
    assert {t.model: t.unanswered for t in hour.models if t.unanswered} == {OTHER_MODELS: 1}
    assert {t.model: t.unanswered for t in day.models if t.unanswered} == {
        OTHER_MODELS: 1,
        "a/small": 1,
    }
    assert {t.model: t.total for t in week.models} == known.week_requests  # shadow's left out

    clients = {c.name: c for c in data.clients}
    assert list(clients) == ["team-a", "team-b"]  # the no-key one: no spend, its decision old
    a, b = clients["team-a"], clients["team-b"]
    assert a.period_spend == pytest.approx(known.team_a_period)
    assert a.week_spend == pytest.approx(known.team_a_week)
    assert a.day_requests == 6 and a.budget_used == pytest.approx(known.team_a_period / 2.0)
    assert b.period_spend == pytest.approx(known.team_b_period)  # the month, not the week
    # team-a's point: its six decisions with these clusters and a model of the profile, all
    # b/large in cluster 0 (in-sample without estimates); its bias the latest decision's.
    assert a.point is not None
    assert (a.point.decisions, a.point.price, a.point.quality) == (6, 20.0, pytest.approx(0.9))
    assert a.last_bias == 0.0 and a.mean_bias == pytest.approx((0.2 + 0.5) / 8)
    assert b.last_bias == 1.0

    assert data.drift is not None and data.drift.live == known.live_clusters
    assert data.drift.trained is None and data.drift.distance is None
    assert data.shadow is not None
    assert data.shadow.graded_in_window == 2  # the shadow prompts of the last 24 hours
    assert [d.value for d in data.shadow.graded_by_day][-3:] == [1, 0, 2]
    assert data.shadow.spent_today == pytest.approx(0.75)
    assert data.versions is None and any("no profile version" in note for note in data.notes)


def test_drift_against_the_training_mix_names_the_clusters_that_moved(known: Known) -> None:
    estimates = estimates_of(known.document)
    with Store.open(known.url) as store:
        record_versions(store, profile_digest(known.document))
        data = collect(store, known.document, estimates, SETTINGS, NOW)
    drift = data.drift
    assert drift is not None and drift.trained == (30, 10)
    # Trained 75% / 25%, traffic 7/11 and 4/11: each moved by 0.75 - 7/11.
    moved = 0.75 - 7 / 11
    assert drift.distance == pytest.approx(moved)
    first = drift.moves()[0]
    assert abs(first.change) == pytest.approx(moved)
    assert data.versions is not None
    assert [(v.id, v.new_aiq, v.served) for v in data.versions] == [
        ("1", None, False),  # the imported root: no refit, no report
        ("2", 0.72, False),
        ("3", 0.75, True),
    ]


@pytest.mark.parametrize(
    "window, live",
    [("hour", (7, 0)), ("day", (7, 4)), ("week", (8, 4))],  # the week holds the no-key one
)
def test_the_window_bounds_the_drift_and_the_recent_decisions(
    known: Known, window: str, live: tuple[int, int]
) -> None:
    settings = dataclasses.replace(SETTINGS, window=window, recent_decisions=4)
    with Store.open(known.url) as store:
        data = collect(store, known.document, None, settings, NOW)
    assert data.drift is not None and data.drift.live == live
    assert data.traffic[0].total == known.hour_total  # the hour is the hour, whatever the window
    clients = {c.name: c for c in data.clients}
    team_a = clients["team-a"]
    assert team_a.point is not None and team_a.point.decisions == 4  # its latest 4 only
    assert ("" in clients) == (window == "week")  # the no-key client's only decision: 30 h old


def test_without_a_store_the_data_holds_the_profile_and_says_what_a_store_adds() -> None:
    data = collect(None, document(), None, SETTINGS, NOW)
    assert data.traffic == () and data.drift is None and data.versions is None
    assert [c.name for c in data.clients] == ["team-a", "team-b"]
    assert data.frontier is not None and len(data.frontier.points) >= 2
    assert data.notes[0].startswith("no store")


@pytest.mark.parametrize("with_estimates", [False, True])
def test_the_kept_frontier_is_the_toolkits_for_any_traffic(with_estimates: bool) -> None:
    """The frontier weighs steps computed once per profile: it must be the toolkit's exact
    frontier of the traffic, point for point, its quality the toolkit's estimate."""
    rng = np.random.default_rng(5)
    base = document()
    doc = dataclasses.replace(
        base,
        centres=rng.normal(size=(12, 3)),
        models=tuple(m.with_rates(rng.uniform(0.05, 0.6, 12)) for m in base.models),
    )
    estimate: QualityEstimate = InSample(doc.error_rates)
    estimates = None
    if with_estimates:
        labels = rng.integers(0, 12, 240)
        errors = (rng.random((240, 3)) < doc.error_rates[labels]).astype(float)
        estimates = fit_estimates(doc, labels, errors, shrinkage=5.0)
        estimate = OutOfFold.of(estimates, doc, "test")
    model = QualityModel(doc, estimates)
    for weights in (rng.integers(0, 5, 12).astype(float), np.ones(12), np.eye(12)[3]):
        ours = model.frontier(weights, "test")
        theirs = weighted_frontier(doc, weights)
        assert [p.bias_low for p in ours.points] == list(theirs.low)
        assert [p.bias_high for p in ours.points] == list(theirs.high)
        np.testing.assert_allclose([p.price for p in ours.points], theirs.prices)
        # The toolkit's estimate of traffic with these weights: each cluster's rows repeated.
        rows = np.repeat(np.arange(12), weights.astype(int))
        expected = [
            estimate.quality(p.bias_low, theirs.choices[t, rows], rows)
            for t, p in enumerate(ours.points)
        ]
        np.testing.assert_allclose([p.quality for p in ours.points], expected)


def test_the_clients_listed_are_bounded_the_dearest_first(
    known: Known, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr("zelvic.dashboard.gather.MAX_CLIENTS", 1)
    settings = dataclasses.replace(SETTINGS, clients=())
    with Store.open(known.url) as store:
        data = collect(store, known.document, None, settings, NOW)
    assert [c.name for c in data.clients] == ["team-a"]  # $1.75 this week against $0.30
    assert "1 more clients with traffic are not listed (the dearest first)" in data.notes
