"""Refits from the store's evidence: outcomes move exactly the cells they concern, at their
real count beside the profile's own training evidence; a refit that routes held-out graded
prompts worse is refused, and promotion replaces the served file only with proof."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

from store.records import decision, graded
from zelvic.cli import main
from zelvic.profiles import ModelEntry, ProfileDocument, clusters_digest, load_profile
from zelvic.store import Outcome, Store
from zelvic.toolkit.estimates import CrossFitted, estimates_path, fit_estimates
from zelvic.toolkit.refit import RefitSettings, Starting, held_out, refit, training_evidence
from zelvic.toolkit.train import DEFAULT_SHRINKAGE, shrunk_error_rates

LARGE, SMALL = "acme/large", "acme/small"
PER_CLUSTER = 50
# The truth: the large model errs on 1 prompt in 10, the small one on 1 in 2, in both clusters.
TRUE_ERRORS = {LARGE: 0.1, SMALL: 0.5}


def truthful_errors(n: int) -> np.ndarray:
    """Errors of n prompts, prompts x (large, small), exactly at the true rates."""
    rows = np.arange(n)
    return np.stack([(rows % 10 == 0).astype(float), (rows % 2 == 0).astype(float)], axis=1)


@pytest.fixture
def trained(tmp_path: Path) -> tuple[Path, ProfileDocument]:
    """A two-cluster profile of two models trained on 50 prompts per cluster, with its sidecar."""
    labels = np.repeat([0, 1], PER_CLUSTER)
    errors = np.concatenate([truthful_errors(PER_CLUSTER)] * 2)
    rates = shrunk_error_rates(labels, errors, 2, DEFAULT_SHRINKAGE)
    document = ProfileDocument(
        centres=np.eye(2, 4),
        models=(
            ModelEntry("acme", "large", 10.0, 30.0, tuple(rates[:, 0])),
            ModelEntry("acme", "small", 1.0, 3.0, tuple(rates[:, 1])),
        ),
        embedding_model="test-encoder",
    )
    path = tmp_path / "served.json"
    path.write_text(document.to_json())
    fit_estimates(document, labels, errors, DEFAULT_SHRINKAGE).save(estimates_path(path))
    return path, document


def near(cluster: int, i: int) -> list[float]:
    """An embedding in `cluster`, a little off its centre."""
    vector = [0.0, 0.0, 0.0, 0.0]
    vector[cluster] = 1.0
    vector[2 + i % 2] = 0.1 * (i % 3)
    return vector


def graded_prompts(first_id: int, n: int, errors_of: dict[int, dict[str, float]] | None = None):
    """n graded prompts in both clusters, with the true grades unless `errors_of` says
    otherwise for a store id (ids count up from `first_id` in a new store)."""
    truth = truthful_errors(n)
    prompts = []
    for k in range(n):
        errors = {LARGE: truth[k, 0], SMALL: truth[k, 1]}
        errors.update((errors_of or {}).get(first_id + k, {}))
        prompts.append(graded(near(k % 2, k), {m: 1.0 - e for m, e in errors.items()}))
    return prompts


def outcomes_for(store: Store, document: ProfileDocument, cluster: int, model: str, scores):
    records = [
        decision(cluster=cluster, answering=model, clusters_digest=clusters_digest(document))
        for _ in scores
    ]
    store.decisions.write(records)
    store.outcomes.record_all(
        [Outcome(r.id, float(s), "import") for r, s in zip(records, scores, strict=True)]
    )


def test_outcomes_move_only_the_cells_they_concern(store_url: str, trained) -> None:
    path, document = trained
    estimates = CrossFitted.load(estimates_path(path))
    with Store.open(store_url, migrate=True) as store:
        # 200 failed answers of the small model in cluster 1; and outcomes under other clusters.
        outcomes_for(store, document, 1, SMALL, [0.0] * 200)
        store.decisions.write([stranger := decision(cluster=0, answering=SMALL)])
        store.outcomes.record(Outcome(stranger.id, 1.0, "import"))
        start = Starting(document, estimates, training_evidence(estimates, document))
        result = refit(start, store.graded.read(), store.outcomes.evidence())
    old, new = document.error_rates, result.document.error_rates
    # The large model has no new evidence: its cells stay exactly.
    np.testing.assert_array_equal(new[:, 0], old[:, 0])
    # The small model's cluster 1: its 50 training prompts (25 errors) and 200 errors, shrunk
    # toward its new overall rate (25 + 25 + 200 errors of 300 answers).
    overall = 250 / 300
    expected = (25 + 200 + DEFAULT_SHRINKAGE * overall) / (250 + DEFAULT_SHRINKAGE)
    assert new[1, 1] == pytest.approx(expected, abs=1e-6)
    # Cluster 0 moves only through the prior, toward the higher overall rate.
    assert new[0, 1] == pytest.approx((25 + DEFAULT_SHRINKAGE * overall) / 60, abs=1e-6)
    cells = {(c["cluster"], c["model"]): c for c in result.report["cells"]}
    assert cells[(1, SMALL)]["training"] == 50 and cells[(1, SMALL)]["outcomes"] == 200
    assert cells[(0, SMALL)]["outcomes"] == 0 and result.report["outcomes_used"] == 200
    # The refit's own sidecar carries all of it to the next refit.
    assert result.estimates.counts.sum(axis=0)[1, 1] == 250
    assert result.estimates.profile != estimates.profile


def test_a_refit_that_routes_held_out_prompts_worse_is_refused(store_url: str, trained) -> None:
    path, document = trained
    estimates = CrossFitted.load(estimates_path(path))
    with Store.open(store_url, migrate=True) as store:
        store.graded.write(graded_prompts(1, 200))  # the truth, 20% of it held out
        # Users claim the small model never fails in cluster 0: wrong, as the held-out show.
        outcomes_for(store, document, 0, SMALL, [1.0] * 1000)
        graded, outcomes = store.graded.read(), store.outcomes.evidence()
    start = Starting(document, estimates, training_evidence(estimates, document))
    misled = refit(start, graded, outcomes)
    assert misled.document.error_rates[0, 1] < misled.document.error_rates[0, 0]
    assert misled.comparison is not None and not misled.promotable
    assert misled.comparison.new_aiq < misled.comparison.old_aiq - misled.comparison.difference_se
    assert misled.decision.startswith("refused")
    # Allowing a drop of many standard errors lets it through: the tolerance is what decides.
    drop = misled.comparison.old_aiq - misled.comparison.new_aiq
    tolerance = 2 * drop / misled.comparison.difference_se
    tolerant = refit(start, graded, outcomes, RefitSettings(tolerance=tolerance))
    assert tolerant.promotable and tolerant.decision.startswith("promoted")


def test_refit_command_promotes_with_proof_and_refuses_without(
    store_url: str, trained, tmp_path: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    path, document = trained
    served_before = path.read_bytes()
    with Store.open(store_url, migrate=True) as store:
        ids = store.graded.write(graded_prompts(1, 10))
    assert ids == list(range(1, 11))  # graded_prompts relies on ids counting from 1
    new = tmp_path / "refit.json"
    args = ["refit", str(path), "--store", store_url, "-o", str(new), "--promote", str(path)]
    # Too few held-out prompts: nothing to prove it with.
    assert main(args) == 1
    assert "only 3 held-out prompts graded for at least two models of the profile, 30 needed" in (
        capsys.readouterr().err
    )
    assert path.read_bytes() == served_before and new.exists()
    # Graded prompts that agree with the profile, a few of them flipped in favour of the
    # small model where they are fitted on: the refit is no worse on the held-out ones.
    flips = {i: {SMALL: 0.0} for i in range(11, 211) if not held_out(i, 0.2) and i % 3 == 0}
    with Store.open(store_url) as store:
        store.graded.write(graded_prompts(11, 200, flips))
    assert main(args) == 0
    out = capsys.readouterr().out
    assert "held-out AIQ: old" in out and "decision: promoted" in out
    promoted = ProfileDocument.of(load_profile(path))
    assert not np.array_equal(promoted.error_rates, document.error_rates)
    np.testing.assert_array_equal(
        promoted.error_rates, ProfileDocument.of(load_profile(new)).error_rates
    )
    assert (
        CrossFitted.load(estimates_path(path)).profile
        == CrossFitted.load(estimates_path(new)).profile
    )
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".zelvic")) == []
    # Refitting the promoted refit from the same store counts nothing twice: same rates.
    again = tmp_path / "again.json"
    assert main(["refit", str(path), "--store", store_url, "-o", str(again)]) == 0
    np.testing.assert_allclose(
        ProfileDocument.of(load_profile(again)).error_rates, promoted.error_rates, atol=1e-6
    )


def test_refit_needs_the_profiles_training_evidence(store_url: str, trained, tmp_path) -> None:
    path, _ = trained
    Path(estimates_path(path)).unlink()
    Store.open(store_url, migrate=True).close()
    assert main(["refit", str(path), "--store", store_url, "-o", str(tmp_path / "n.json")]) == 1
