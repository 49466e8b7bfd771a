"""Is calibrate's expected quality what held-out prompts really get? Measured on the shared data.

For each split: a fixed-seed fifth of the prompts is held out, a profile and its cross-fitted
estimates are trained on the rest; for each budget, `calibrate` picks the cost bias on the
held-out embeddings, and the held-out prompts are routed at that bias and graded. Compared:
the in-sample estimate (the profile's own rates; what calibrate reported before the estimates
existed) and the cross-fitted one, each against the realised quality.

A single split's difference mixes two things: the estimate's bias and the chance in the held-out
prompts' own grades (their mean has a standard error of about 0.014 on 1108 prompts). The
default run repeats the split `--splits` times so that the mean difference shows the bias.
"""

from __future__ import annotations

import argparse
import pathlib
import sys
from dataclasses import dataclass

import numpy as np
from shared_data import DEFAULT_DATA_DIR, SharedData
from zelvic_core_ext import RouterProfile

from zelvic.profiles import ProfileDocument
from zelvic.routing import ProfileRouter
from zelvic.toolkit.calibrate import calibrate
from zelvic.toolkit.data import split_indices
from zelvic.toolkit.estimates import CrossFitted, InSample, OutOfFold, fit_estimates
from zelvic.toolkit.train import TrainingSettings, train

BUDGETS = (0.2, 0.3, 0.5)
TEST_FRACTION = 0.2


@dataclass(frozen=True)
class Check:
    budget: float
    cost_bias: float
    in_sample: float
    cross_fitted: float
    realised: float


def check_profile(
    profile: RouterProfile,
    estimates: CrossFitted,
    test_embeddings: np.ndarray,
    test_scores: np.ndarray,
    budgets: tuple[float, ...] = BUDGETS,
) -> list[Check]:
    """Expected against realised quality of the held-out prompts at each budget's bias."""
    document = ProfileDocument.of(profile)
    in_sample = InSample(document.error_rates)
    cross_fitted = OutOfFold.of(estimates, document, "held in memory")
    router = ProfileRouter(profile)
    index = {m: j for j, m in enumerate(document.model_ids)}
    rows = np.arange(len(test_scores))
    checks = []
    for budget in budgets:
        found = calibrate(profile, test_embeddings, max_cost=budget, estimate=cross_fitted)
        naive = calibrate(profile, test_embeddings, max_cost=budget, estimate=in_sample)
        routed = router.route(test_embeddings, found.cost_bias)
        chosen = np.array([index[r.selected_model] for r in routed])
        checks.append(
            Check(
                budget,
                found.cost_bias,
                naive.expected_quality,
                found.expected_quality,
                float(test_scores[rows, chosen].mean()),
            )
        )
    return checks


def table(checks: list[Check]) -> str:
    lines = [
        "| --max-cost | cost bias | in-sample expected | cross-fitted expected | realised "
        "| in-sample error | cross-fitted error |",
        "|---|---|---|---|---|---|---|",
    ]
    for c in checks:
        lines.append(
            f"| {c.budget:g} | {c.cost_bias:.4f} | {c.in_sample:.4f} | {c.cross_fitted:.4f} "
            f"| {c.realised:.4f} | {c.in_sample - c.realised:+.4f} "
            f"| {c.cross_fitted - c.realised:+.4f} |"
        )
    return "\n".join(lines)


def summary(runs: list[list[Check]]) -> str:
    """Mean, standard error and mean absolute size of expected minus realised, per budget."""
    lines = [
        "| --max-cost | in-sample: mean error | its standard error | mean abs. error "
        "| cross-fitted: mean error | its standard error | mean abs. error |",
        "|---|---|---|---|---|---|---|",
    ]
    for b, budget in enumerate(BUDGETS):
        cells = [f"{budget:g}"]
        for field in ("in_sample", "cross_fitted"):
            diffs = np.array([getattr(run[b], field) - run[b].realised for run in runs])
            spread = diffs.std(ddof=1) / np.sqrt(len(diffs)) if len(diffs) > 1 else np.nan
            cells += [f"{diffs.mean():+.4f}", f"{spread:.4f}", f"{np.abs(diffs).mean():.4f}"]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def repeated_checks(data: SharedData, n_clusters: int, splits: int) -> list[list[Check]]:
    """`check_profile` on `splits` fixed-seed splits (seeds 0, 1, ...)."""
    runs = []
    for seed in range(splits):
        train_rows, test_rows = split_indices(len(data.scores), TEST_FRACTION, seed)
        settings = TrainingSettings(n_clusters, embedding_model=data.embedding_model)
        scores = data.scores[train_rows]
        trained = train(data.embeddings[train_rows], scores, data.models, settings)
        estimates = fit_estimates(
            ProfileDocument.of(trained.profile),
            trained.labels,
            1.0 - scores,
            settings.shrinkage,
            settings.random_state,
        )
        test = data.embeddings[test_rows], data.scores[test_rows]
        runs.append(check_profile(trained.profile, estimates, *test))
    return runs


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data-dir", type=pathlib.Path, default=DEFAULT_DATA_DIR)
    parser.add_argument("--clusters", type=int, nargs="+", default=[8, 48])
    parser.add_argument("--splits", type=int, default=20, help="split seeds 0, 1, ...")
    args = parser.parse_args(argv)

    data = SharedData(args.data_dir)
    for k in args.clusters:
        runs = repeated_checks(data, k, args.splits)
        print(f"\n{k} clusters, {args.splits} splits (expected minus realised quality):\n")
        print(summary(runs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
