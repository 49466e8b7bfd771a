"""A team's profile and the evidence its store collects, for the tests of refits and versions:
two clusters, three models whose true error rates are the same in both, trained on 50 prompts
per cluster (with its estimates sidecar), and graded prompts at the truth for any of the
models."""

from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path

import numpy as np

from zelvic.profiles import ModelEntry, ProfileDocument, clusters_digest
from zelvic.store import DecisionIds, DecisionRecord, GradedPrompt, ModelGrade, Outcome, Store
from zelvic.toolkit.estimates import estimates_path, fit_estimates
from zelvic.toolkit.train import DEFAULT_SHRINKAGE, shrunk_error_rates

ENCODER = "test-encoder"
LARGE, MEDIUM, SMALL = "acme/large", "acme/medium", "acme/small"
MODELS = (LARGE, MEDIUM, SMALL)
PRICES = {LARGE: (10.0, 30.0), MEDIUM: (4.0, 6.0), SMALL: (1.0, 3.0)}
# The large model errs on 1 prompt in 10, the medium one on 3 in 10, the small one on 1 in 2.
PERIODS = {LARGE: (10, 1), MEDIUM: (10, 3), SMALL: (2, 1)}
PER_CLUSTER = 50
IDS = DecisionIds()


def true_errors(n: int, models: Sequence[str] = MODELS) -> np.ndarray:
    """Errors of n prompts, prompts x models, exactly at the true rates (a model the team does
    not have errs on every other prompt)."""
    rows = np.arange(n)
    periods = [PERIODS.get(m, (2, 1)) for m in models]
    return np.stack([(rows % every < errs).astype(float) for every, errs in periods], axis=1)


def team_profile(folder: Path, name: str = "served.json") -> tuple[Path, ProfileDocument]:
    """The profile trained on 50 prompts per cluster, written with its sidecar."""
    labels = np.repeat([0, 1], PER_CLUSTER)
    errors = np.concatenate([true_errors(PER_CLUSTER)] * 2)
    rates = shrunk_error_rates(labels, errors, 2, DEFAULT_SHRINKAGE)
    document = ProfileDocument(
        centres=np.eye(2, 4),
        models=tuple(
            ModelEntry(*m.split("/"), *PRICES[m], tuple(rates[:, j])) for j, m in enumerate(MODELS)
        ),
        embedding_model=ENCODER,
    )
    path = folder / name
    path.write_text(document.to_json())
    fit_estimates(document, labels, errors, DEFAULT_SHRINKAGE).save(estimates_path(path))
    return path, document


def near(cluster: int, i: int) -> list[float]:
    """An embedding in `cluster`, a little off its centre."""
    vector = [0.0, 0.0, 0.0, 0.0]
    vector[cluster] = 1.0
    vector[2 + i % 2] = 0.1 * (i % 3)
    return vector


def graded_at_truth(
    n: int, models: Sequence[str] = MODELS, encoder: str = ENCODER, dim: int = 4
) -> list[GradedPrompt]:
    """n prompts over both clusters, graded for `models` at their true rates."""
    errors = true_errors(n, models)
    return [
        GradedPrompt(
            np.asarray(near(k % 2, k)[:dim] + [0.0] * (dim - 4), dtype=np.float32),
            encoder,
            {m: ModelGrade(1.0 - errors[k, j]) for j, m in enumerate(models)},
            "shadow",
        )
        for k in range(n)
    ]


def misleading_outcomes(store: Store, document: ProfileDocument, n: int = 1000) -> None:
    """Users claim the small model never fails in cluster 0: wrong, as held-out prompts show."""
    records = [
        DecisionRecord(
            IDS.new(), 1_000, "chat", "p" * 64, clusters_digest(document), None, 0, 0.1, 0.5,
            (SMALL,), SMALL, SMALL,
        )
        for _ in range(n)
    ]  # fmt: skip
    store.decisions.write(records)
    store.outcomes.record_all([Outcome(r.id, 1.0, "feedback") for r in records])
