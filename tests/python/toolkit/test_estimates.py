"""Cross-fitted estimates: free of the winner's curse where the profile's own rates are not,
kept beside the profile and dropped once it changes, and carried through model changes."""

from __future__ import annotations

import json

import numpy as np
import pytest

from zelvic.profiles import ModelEntry, ProfileDocument
from zelvic.toolkit.estimates import (
    CrossFitted,
    InSample,
    OutOfFold,
    assign_folds,
    estimates_for,
    estimates_path,
    fit_estimates,
)
from zelvic.toolkit.scorer import Scorer
from zelvic.toolkit.train import shrunk_error_rates

CLUSTERS, PER_CLUSTER, MODELS = 12, 40, 10
SHRINKAGE = 2.0


def equal_models(seed: int = 0):
    """Ten models that are all wrong half the time, graded on a few prompts per cluster: the
    one each cluster picks is the luckiest, not a better one."""
    rng = np.random.default_rng(seed)
    labels = np.repeat(np.arange(CLUSTERS), PER_CLUSTER)
    errors = (rng.random((len(labels), MODELS)) < 0.5).astype(np.float64)
    rates = shrunk_error_rates(labels, errors, CLUSTERS, SHRINKAGE)
    document = ProfileDocument(
        centres=np.eye(CLUSTERS, CLUSTERS + 1),
        models=tuple(
            ModelEntry("m", f"model{j}", 0.5, 0.5, tuple(rates[:, j])) for j in range(MODELS)
        ),
    )
    return document, labels, errors


def test_cross_fitted_quality_is_free_of_the_winners_curse() -> None:
    document, labels, errors = equal_models()
    estimates = fit_estimates(document, labels, errors, SHRINKAGE)
    clusters = np.arange(CLUSTERS)
    chosen = Scorer.of(document).choices(document.error_rates, 0.0)
    naive = InSample(document.error_rates).quality(0.0, chosen, clusters)
    honest = OutOfFold.of(estimates, document, "test").quality(0.0, chosen, clusters)
    # The true quality of every choice is 0.5; the held-out mean over 480 prompts has a
    # standard error of 0.023, the in-sample winners lean about 0.1 to the lucky side.
    assert naive > 0.58
    assert abs(honest - 0.5) < 0.06


def test_folds_spread_every_cluster_evenly() -> None:
    labels = np.array([0] * 7 + [1] * 3 + [2] * 12)
    folds = assign_folds(labels, 5, seed=3)
    assert np.array_equal(folds, assign_folds(labels, 5, seed=3))
    for cluster in range(3):
        sizes = np.bincount(folds[labels == cluster], minlength=5)
        assert sizes.max() - sizes.min() <= 1, (cluster, sizes)


def test_every_fold_holds_out_its_own_prompts() -> None:
    document, labels, errors = equal_models()
    estimates = fit_estimates(document, labels, errors, SHRINKAGE)
    folds = assign_folds(labels, estimates.folds, seed=0)
    for f in range(estimates.folds):
        held = folds == f
        expected = shrunk_error_rates(labels[~held], errors[~held], CLUSTERS, SHRINKAGE)
        np.testing.assert_allclose(estimates.rates[f], expected, rtol=1e-6)
        np.testing.assert_array_equal(
            estimates.counts[f, :, 0], np.bincount(labels[held], minlength=CLUSTERS)
        )
    np.testing.assert_allclose(estimates.errors.sum(axis=0)[0], errors[labels == 0].sum(axis=0))


def test_the_sidecar_belongs_to_one_profile(tmp_path) -> None:
    document, labels, errors = equal_models()
    estimates = fit_estimates(document, labels, errors, SHRINKAGE)
    profile = tmp_path / "p.msgpack"
    assert estimates_path(profile) == str(tmp_path / "p.estimates.json")
    assert estimates_for(profile, document) == (None, f"no {tmp_path / 'p.estimates.json'}")
    estimates.save(estimates_path(profile))
    loaded, _ = estimates_for(profile, document)
    assert loaded is not None and loaded.model_ids == estimates.model_ids
    for mine, theirs in zip(loaded.arrays, estimates.arrays, strict=True):
        np.testing.assert_array_equal(mine, theirs)
    changed = document.replace(
        models=(document.models[0].with_rates([0.1] * CLUSTERS), *document.models[1:])
    )
    assert estimates_for(profile, changed)[0] is None
    assert "belongs to another version of the profile" in estimates_for(profile, changed)[1]


@pytest.mark.parametrize(
    ("content", "message"),
    [
        ("{", "p.estimates.json: not JSON"),
        ('{"kind": "other"}', "not a file of zelvic cross-fitted error rates"),
        (
            {"version": 1, "profile_digest": "x", "models": ["a/b"], "folds": [{"rates": [[0.1]]}]},
            "malformed estimates",
        ),
        (
            {
                "version": 1,
                "profile_digest": "x",
                "models": ["a/b", "c/d"],
                "folds": [{"rates": [[0.1]], "errors": [[0.0]], "counts": [[1]]}],
            },
            "'folds' must hold folds x clusters x models arrays",
        ),
    ],
)
def test_broken_sidecars_are_named(tmp_path, content, message) -> None:
    path = tmp_path / "p.estimates.json"
    if isinstance(content, dict):
        content = json.dumps({"kind": "zelvic cross-fitted error rates", **content})
    path.write_text(content)
    with pytest.raises(ValueError, match=message):
        CrossFitted.load(path)


def test_adding_then_removing_a_model_restores_the_estimates() -> None:
    document, labels, errors = equal_models()
    estimates = fit_estimates(document, labels, errors, SHRINKAGE)
    newcomer = ModelEntry("n", "new", 0.1, 0.1, tuple([0.0] * CLUSTERS))
    grown = document.replace(models=(*document.models, newcomer))
    labelled = labels[::4]
    bigger = estimates.with_model(grown, labelled, np.zeros(len(labelled)), SHRINKAGE)
    assert bigger.model_ids[-1] == "n/new" and bigger.rates.shape[2] == MODELS + 1
    assert bigger.counts[:, :, -1].sum() == len(labelled)
    assert np.all(bigger.rates[:, :, -1] == 0.0)  # never wrong, whatever the fold
    # The newcomer is never wrong: every fold picks it, and no optimism shows on its prompts.
    quality = OutOfFold.of(bigger, grown, "test").quality(
        0.0, np.full(CLUSTERS, MODELS), np.arange(CLUSTERS)
    )
    assert quality == 1.0
    back = bigger.without_model(document, "n/new")
    assert back.profile == estimates.profile and back.model_ids == estimates.model_ids
    for mine, theirs in zip(back.arrays, estimates.arrays, strict=True):
        np.testing.assert_array_equal(mine, theirs)
