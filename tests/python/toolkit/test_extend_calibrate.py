"""Adding and removing models without re-clustering, and calibrating the cost bias."""

from __future__ import annotations

from dataclasses import replace

import numpy as np
import pytest
from routing_data import MODELS, TRUE_ERRORS, synthetic_set

from zelvic.profiles import ProfileDocument, profile_document
from zelvic.toolkit.calibrate import Sample, calibrate, sidecar_estimate
from zelvic.toolkit.data import CandidateModel
from zelvic.toolkit.estimates import Graded, fit_estimates
from zelvic.toolkit.extend import add_model, assign_clusters, remove_model
from zelvic.toolkit.train import TrainingSettings, train_profile

NEW = CandidateModel("r", "new", 0.3, 0.3, "new")


@pytest.fixture(scope="module")
def trained():
    embeddings, scores, topics = synthetic_set()
    profile = train_profile(embeddings, scores, MODELS, TrainingSettings(3, shrinkage=0.0))
    return profile, embeddings, topics


def test_add_model_keeps_clusters_and_estimates_its_rates(trained) -> None:
    profile, embeddings, topics = trained
    labelled = np.r_[0:4, 30:34, 60:64]  # four prompts per topic
    new_errors = np.array([0.0, 1.0, 0.5])  # per topic
    scores = 1.0 - new_errors[topics[labelled]]
    before = profile_document(profile)
    shrinkage = 4.0
    grown = add_model(profile, embeddings[labelled], scores, NEW, shrinkage=shrinkage)
    after = profile_document(grown)
    assert after["cluster_centers"] == before["cluster_centers"]
    assert after["models"][:3] == before["models"]
    added = after["models"][3]
    assert (added["provider"], added["model_name"], added["cost_per_1m_input_tokens"]) == (
        "r",
        "new",
        pytest.approx(0.3),
    )
    clusters = assign_clusters(profile, embeddings)
    overall = new_errors.mean()
    for topic in range(3):
        cluster = clusters[topic * 30]
        expected = (4 * new_errors[topic] + shrinkage * overall) / (4 + shrinkage)
        assert added["error_rates"][cluster] == pytest.approx(expected, abs=1e-6)
    back = remove_model(grown, "r/new")
    assert profile_document(back) == before


@pytest.mark.parametrize(
    ("action", "message"),
    [
        (lambda p, e: add_model(p, e, np.ones(len(e)), MODELS[0]), "model p/cheap is already in"),
        (lambda p, e: add_model(p, e, np.ones(len(e) - 1), NEW), "embeddings have 90 rows but "),
        (lambda p, e: add_model(p, e[:, :4], np.ones(len(e)), NEW), "has 4 values but the profile"),
        (lambda p, e: remove_model(p, "x/y"), "unknown model id: x/y"),
    ],
)
def test_model_changes_refuse_bad_input(trained, action, message) -> None:
    profile, embeddings, _ = trained
    with pytest.raises(ValueError, match=message):
        action(profile, embeddings)


def test_removing_the_last_model_is_refused(trained) -> None:
    profile = trained[0]
    for model in ("p/cheap", "p/mid"):
        profile = remove_model(profile, model)
    with pytest.raises(ValueError, match="cannot remove q/best: it is the profile's only model"):
        remove_model(profile, "q/best")


def previous(bias: float) -> float:
    return float(np.nextafter(np.float32(bias), np.float32(-1)))


def test_calibration_meets_its_target_at_the_edge(trained) -> None:
    profile, embeddings, _ = trained
    sample = Sample(profile, embeddings)
    cheapest, dearest = sample.measure(1.0), sample.measure(0.0)
    assert dearest.expected_quality == pytest.approx(1 - TRUE_ERRORS.min(axis=1).mean(), abs=1e-6)
    assert dearest.estimate.startswith("in-sample")
    for budget in np.linspace(cheapest.expected_price, dearest.expected_price, 5)[1:-1]:
        found = calibrate(profile, embeddings, max_cost=budget)
        assert found.expected_price <= budget
        # The budget's edge is exact: one float32 step toward accuracy breaks it.
        assert found.cost_bias == found.bias_range[0]
        assert sample.measure(previous(found.cost_bias)).expected_price > budget
        assert sample.measure(found.bias_range[1]).expected_price == found.expected_price
        assert sum(found.shares.values()) == pytest.approx(1.0)
    for floor in np.linspace(cheapest.expected_quality, dearest.expected_quality, 5)[1:-1]:
        found = calibrate(profile, embeddings, min_quality=floor)
        assert found.expected_quality >= floor
        assert found.cost_bias == found.bias_range[1]
        after = float(np.nextafter(np.float32(found.cost_bias), np.float32(2)))
        assert sample.measure(after).expected_quality < floor
    assert calibrate(profile, embeddings, max_cost=100.0).cost_bias == 0.0
    assert calibrate(profile, embeddings, min_quality=0.0).cost_bias == 1.0


def test_calibration_names_and_uses_the_estimate_it_is_given(trained) -> None:
    profile, embeddings, topics = trained
    # Grades of the sample: every model right in topic 0, wrong elsewhere.
    scores = np.zeros((len(topics), 3))
    scores[topics == 0] = 1.0
    found = calibrate(profile, embeddings, max_cost=100.0, estimate=Graded(scores))
    assert found.estimate.startswith("measured")
    assert found.expected_quality == pytest.approx(1 / 3)


@pytest.mark.parametrize(
    ("target", "message"),
    [
        ({"max_cost": 0.01}, "no cost bias meets a mean price of 0.01: the cheapest routing costs"),
        ({"min_quality": 1.01}, "no cost bias meets a quality of 1.01"),
        ({}, "give exactly one of max_cost and min_quality"),
    ],
)
def test_calibration_reports_unreachable_targets(trained, target, message) -> None:
    profile, embeddings, _ = trained
    with pytest.raises(ValueError, match=message):
        calibrate(profile, embeddings, **target)


def test_the_sidecar_estimate_says_which_models_it_corrects(trained) -> None:
    """Models with held-out prompts are corrected; one without stands uncorrected, said so; one
    marked unknown gets no quality wherever it is chosen."""
    profile, embeddings, _ = trained
    document = ProfileDocument.of(profile)
    labels = assign_clusters(profile, embeddings)
    errors = np.tile([0.3, 0.2, 0.1], (len(labels), 1))
    estimates = fit_estimates(document, labels, errors, 0.0)
    estimates.counts[:, :, 1] = 0  # no held-out prompts of p/mid
    estimates = replace(estimates, unknown=("q/best",))
    estimate = sidecar_estimate(estimates, document, "p.estimates.json")
    assert estimate.description == (
        "cross-fitted for p/cheap: the profile's rates corrected by their out-of-fold optimism "
        "(5 folds, p.estimates.json); in-sample for p/mid: p.estimates.json holds no held-out "
        "prompts to correct the profile's rates, optimistic for new prompts; unknown for "
        "q/best: no graded evidence yet, the rates are zelvic init's prior (grade the sample "
        "and pass --scores, or grade prompts and refit)"
    )
    cheapest = calibrate(profile, embeddings, max_cost=100.0, estimate=estimate)
    assert np.isnan(cheapest.expected_quality) and cheapest.unknown == ("q/best",)
    assert "q/best" in cheapest.shares
