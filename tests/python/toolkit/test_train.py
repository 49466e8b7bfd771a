"""Training: clusters and error rates recovered on a set with a known answer, the shrinkage
rule, the recorded settings, the choice of the cluster count, and errors for mismatched input."""

from __future__ import annotations

import numpy as np
import pytest
from routing_data import MODELS, PER_TOPIC, TRUE_ERRORS, synthetic_set

from zelvic import Router
from zelvic.profiles import profile_document
from zelvic.toolkit.train import (
    TrainingSettings,
    choose_n_clusters,
    shrunk_error_rates,
    train_profile,
)

pytest.importorskip("sklearn")


def topic_of_cluster(profile, embeddings, topics) -> dict[int, int]:
    """Each cluster's topic, from routing the training prompts; fails unless it is one-to-one."""
    router = Router.from_json_string(profile.to_json_string())
    unit = embeddings / np.linalg.norm(embeddings, axis=1, keepdims=True)
    clusters = [r.cluster_id for r in router.route_batch(unit.astype(router.dtype))]
    pairs = set(zip(clusters, topics.tolist(), strict=True))
    assert len(pairs) == 3 and len({c for c, _ in pairs}) == 3, pairs
    return dict(pairs)


@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_training_recovers_topics_and_error_rates(dtype) -> None:
    embeddings, scores, topics = synthetic_set()
    settings = TrainingSettings(n_clusters=3, dtype=dtype, shrinkage=0.0, embedding_model="toy")
    profile = train_profile(embeddings, scores, MODELS, settings)
    profile.validate()
    assert profile.is_float64 == (dtype == "float64")
    doc = profile_document(profile)
    mapping = topic_of_cluster(profile, embeddings, topics)
    for j, model in enumerate(doc["models"]):
        rates = [model["error_rates"][c] for c in sorted(mapping)]
        expected = [TRUE_ERRORS[mapping[c], j] for c in sorted(mapping)]
        np.testing.assert_allclose(rates, expected, atol=1e-7)
    assert [(m["provider"], m["model_name"]) for m in doc["models"]] == [
        (m.provider, m.model_name) for m in MODELS
    ]
    prices = [
        [m["cost_per_1m_input_tokens"], m["cost_per_1m_output_tokens"]] for m in doc["models"]
    ]
    expected_prices = [[m.cost_per_1m_input_tokens, m.cost_per_1m_output_tokens] for m in MODELS]
    np.testing.assert_allclose(prices, expected_prices, rtol=1e-7)
    meta = doc["metadata"]
    assert (meta["n_clusters"], meta["dtype"], meta["embedding_model"]) == (3, dtype, "toy")
    assert meta["clustering"] == {
        "algorithm": "lloyd",
        "max_iter": 300,
        "n_init": 10,
        "normalization_strategy": "l2",
        "random_state": 42,
    }
    assert meta["silhouette_score"] > 0.9  # three tight, far-apart topics
    # Centres of L2-normalised rows lie near the unit sphere.
    norms = np.linalg.norm(doc["cluster_centers"]["cluster_centers"], axis=1)
    np.testing.assert_allclose(norms, 1.0, atol=0.01)


def test_shrinkage_pulls_small_clusters_toward_the_overall_rate() -> None:
    labels = np.array([0, 0, 0, 1])
    errors = np.array([1.0, 1.0, 1.0, 0.0])  # overall rate 0.75; cluster 2 is empty
    cases = [
        (0.0, [1.0, 0.0, 0.75]),
        (2.0, [(3 + 2 * 0.75) / 5, (0 + 2 * 0.75) / 3, 0.75]),
        (1e9, [0.75, 0.75, 0.75]),
    ]
    for strength, expected in cases:
        rates = shrunk_error_rates(labels, errors, 3, strength)
        np.testing.assert_allclose(rates[:, 0], expected, rtol=1e-6, err_msg=f"s={strength}")
    with pytest.raises(ValueError, match="shrinkage must be non-negative"):
        shrunk_error_rates(labels, errors, 3, -1.0)


def test_training_applies_the_shrinkage() -> None:
    embeddings, scores, topics = synthetic_set()
    profile = train_profile(embeddings, scores, MODELS, TrainingSettings(3, shrinkage=PER_TOPIC))
    mapping = topic_of_cluster(profile, embeddings, topics)
    rates = np.array(profile_document(profile)["models"][0]["error_rates"])
    overall = TRUE_ERRORS[:, 0].mean()
    for cluster, topic in mapping.items():  # equal weight to the cluster's 30 prompts and prior
        assert rates[cluster] == pytest.approx((TRUE_ERRORS[topic, 0] + overall) / 2, abs=1e-6)


def test_auto_cluster_count_finds_the_topics() -> None:
    embeddings, scores, _ = synthetic_set()
    embeddings = np.concatenate([embeddings, embeddings + 0.01])  # room for a validation part
    scores = np.concatenate([scores, scores])
    k, tried = choose_n_clusters(embeddings, scores, MODELS, TrainingSettings(1), (1, 3, 12))
    assert set(tried) == {1, 3, 12}
    assert tried[3] > tried[1]
    assert k in (3, 12) and tried[k] == max(tried.values())


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (lambda e, s: (e[:-1], s), "embeddings have 89 rows but the scores has 90 prompts"),
        (lambda e, s: (e, s[:, :2]), "scores have 2 columns but there are 3 models"),
        (lambda e, s: (e[0], s), "embeddings must be two-dimensional"),
    ],
)
def test_mismatched_inputs_are_refused(change, message) -> None:
    embeddings, scores = change(*synthetic_set()[:2])
    with pytest.raises(ValueError, match=message):
        train_profile(embeddings, scores, MODELS, TrainingSettings(3))


@pytest.mark.parametrize(
    ("settings", "message"),
    [
        (TrainingSettings(91), "cannot make 91 clusters from 90 prompts"),
        (TrainingSettings(0), "cannot make 0 clusters"),
        (TrainingSettings(3, dtype="float16"), "dtype must be 'float32' or 'float64'"),
        (TrainingSettings(3, normalization="zscore"), "unknown normalization strategy 'zscore'"),
    ],
)
def test_bad_settings_are_refused(settings, message) -> None:
    embeddings, scores, _ = synthetic_set()
    with pytest.raises(ValueError, match=message):
        train_profile(embeddings, scores, MODELS, settings)
