"""`make evaluate`: train a router on part of the shared routing data and measure it on the rest.

Fixed-seed split of the prompts into training and held-out test prompts; the cluster count is
chosen on a validation part of the training prompts only; the profile is trained on all
training prompts and evaluated on the test prompts against every baseline, over its exact
cost-quality frontier; calibrate's expected quality is checked against the held-out grades.
Writes docs/evaluation.md and docs/evaluation.png. The trained profile, its cross-fitted
estimates and the held-out embeddings and grades (no prompt texts) go to build/evaluation/, so
that the zelvic commands can be run on them as the report shows.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import sys
from dataclasses import replace

import numpy as np
from calibration_check import Check, check_profile, repeated_checks, summary
from calibration_check import table as calibration_table
from shared_data import DEFAULT_DATA_DIR, ROOT, SharedData

from zelvic.profiles import ProfileDocument, save_profile
from zelvic.toolkit.data import split_indices
from zelvic.toolkit.estimates import estimates_path, fit_estimates
from zelvic.toolkit.evaluate import evaluate_profile
from zelvic.toolkit.report import markdown_report, plot_curves
from zelvic.toolkit.train import TrainingSettings, choose_n_clusters, train

SPLIT_SEED = 2026
TEST_FRACTION = 0.2
REPEATED_SPLITS = 20  # splits over which the calibration check averages


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data-dir", type=pathlib.Path, default=DEFAULT_DATA_DIR)
    parser.add_argument("--docs", type=pathlib.Path, default=ROOT / "docs")
    args = parser.parse_args(argv)

    data = SharedData(args.data_dir)
    train_rows, test_rows = split_indices(len(data.scores), TEST_FRACTION, SPLIT_SEED)
    settings = TrainingSettings(n_clusters=1, embedding_model=data.embedding_model)
    emb, scores = data.embeddings, data.scores
    k, tried = choose_n_clusters(emb[train_rows], scores[train_rows], data.models, settings)
    print("validation AIQ by cluster count:", ", ".join(f"{n}: {v:.4f}" for n, v in tried.items()))
    settings = replace(settings, n_clusters=k)
    trained = train(emb[train_rows], scores[train_rows], data.models, settings)
    profile = trained.profile
    out = ROOT / "build" / "evaluation"
    out.mkdir(parents=True, exist_ok=True)
    save_profile(profile, out / "profile.json")
    estimates = fit_estimates(
        ProfileDocument.of(profile),
        trained.labels,
        1.0 - scores[train_rows],
        settings.shrinkage,
        settings.random_state,
    )
    estimates.save(estimates_path(out / "profile.json"))
    np.save(out / "test.npy", emb[test_rows])
    keys = [m.score_key for m in data.models]
    lines = [
        json.dumps({"id": int(i), "scores": dict(zip(keys, scores[i], strict=True))})
        for i in test_rows
    ]
    (out / "test.jsonl").write_text("\n".join(lines) + "\n")

    evaluation = evaluate_profile(
        profile,
        emb[test_rows],
        scores[test_rows],
        train_embeddings=emb[train_rows],
        train_scores=scores[train_rows],
    )
    checks = check_profile(profile, estimates, emb[test_rows], scores[test_rows])
    repeated = {n: repeated_checks(data, n, REPEATED_SPLITS) for n in (k, 48)}
    title = "Routing on held-out prompts of the shared evaluation data"
    plot_curves(evaluation, args.docs / "evaluation.png", title)
    preamble = f"""
Produced by `make evaluate` (examples/evaluate_shared_data.py). Data: the shared
llm-routing-scores set, {len(scores)} real benchmark prompts each graded for
{len(data.models)} LLMs. A fixed-seed split (seed {SPLIT_SEED}) holds out
{len(test_rows)} prompts ({TEST_FRACTION:.0%}) that no training step sees; the other
{len(train_rows)} train the router. Embeddings: {data.embedding_model}, L2-normalised.

The cluster count was chosen by held-out AIQ on a validation fifth of the training prompts
({", ".join(f"{n}: {v:.4f}" for n, v in tried.items())}): k = {k}. Shrinkage prior weight
{settings.shrinkage:g} prompts; silhouette score {profile.silhouette_score:.4f}. The k-NN
baseline predicts each model's error as its mean error on the 20 nearest training prompts and
trades it against price with the same rule as the router; the oracle knows every grade.
"""
    report = markdown_report(evaluation, title, preamble, plot="evaluation.png")
    easier = scores[test_rows].mean(axis=0) - scores[train_rows].mean(axis=0)
    report += calibration_section(checks, len(test_rows), easier, repeated)
    (args.docs / "evaluation.md").write_text(report)
    print(report)
    return 0


def mean_errors(runs: list[list[Check]], field: str) -> np.ndarray:
    """Per budget, the mean over splits of an estimate's expected minus realised quality."""
    by_budget = zip(*runs, strict=True)
    return np.array([np.mean([getattr(c, field) - c.realised for c in cs]) for cs in by_budget])


def calibration_section(
    checks: list[Check],
    n_test: int,
    easier: np.ndarray,
    repeated: dict[int, list[list[Check]]],
) -> str:
    averaged = "\n\n".join(
        f"{n} clusters, {len(runs)} splits (seeds 0 to {len(runs) - 1}), expected minus "
        f"realised quality:\n\n{summary(runs)}"
        for n, runs in repeated.items()
    )
    ranges = {
        name: np.concatenate([mean_errors(runs, field) for runs in repeated.values()])
        for name, field in (("in-sample", "in_sample"), ("cross-fitted", "cross_fitted"))
    }
    easier_count = f"{int((easier > 0).sum())} of the {len(easier)}"
    spans = "; ".join(f"{n} from {v.min():+.4f} to {v.max():+.4f}" for n, v in ranges.items())
    return f"""
## Calibration: expected against realised quality

`zelvic calibrate` picks the cost bias for a budget on the held-out embeddings; the held-out
prompts are then routed at that bias and graded. "In-sample" is the profile's own error rates,
what calibrate reported before cross-fitted estimates existed; "cross-fitted" is the out-of-fold
estimate `zelvic train` keeps beside the profile (docs/training.md). The realised quality of
{n_test} prompts carries its own chance (a standard error of about 0.014), so one split's
difference is mostly that chance; examples/calibration_check.py repeats the split to show each
estimate's bias.

{calibration_table(checks)}

On this split the held-out prompts happen to be easier than the training prompts: {easier_count}
models score higher on them (by {easier.mean():+.4f} on average), which no estimate made from
the training prompts can know. Averaged over splits (a profile and its estimates trained anew
on each; the same budgets), that chance cancels and each estimate's own bias remains. The mean
errors over all budgets and both cluster counts: {spans}.

{averaged}

The same figures from the command line, after `make evaluate` (the second command grades the
sample with `--scores`, so its quality is the realised one; DATA is the shared data folder,
`../shared/data/llm-routing-scores` unless `make evaluate DATA=...` says otherwise):

```
.venv/bin/zelvic calibrate build/evaluation/profile.json \\
    --embeddings build/evaluation/test.npy --max-cost 0.3
.venv/bin/zelvic calibrate build/evaluation/profile.json \\
    --embeddings build/evaluation/test.npy --max-cost 0.3 \\
    --scores build/evaluation/test.jsonl --models DATA/models.json
```
"""


if __name__ == "__main__":
    sys.exit(main())
