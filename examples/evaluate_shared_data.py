"""`make evaluate`: train a router on part of the shared routing data and measure it on the rest.

Fixed-seed split of the prompts into training and held-out test prompts; the cluster count is
chosen on a validation part of the training prompts only; the profile is trained on all
training prompts and evaluated on the test prompts against every baseline. Writes
docs/evaluation.md and docs/evaluation.png; the trained profile goes to build/evaluation/.
"""

from __future__ import annotations

import argparse
import pathlib
import sys
from dataclasses import replace

from shared_data import DEFAULT_DATA_DIR, ROOT, SharedData

from zelvic.profiles import save_profile
from zelvic.toolkit.data import split_indices
from zelvic.toolkit.evaluate import evaluate_profile
from zelvic.toolkit.report import markdown_report, plot_curves
from zelvic.toolkit.train import TrainingSettings, choose_n_clusters, train_profile

SPLIT_SEED = 2026
TEST_FRACTION = 0.2


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data-dir", type=pathlib.Path, default=DEFAULT_DATA_DIR)
    parser.add_argument("--docs", type=pathlib.Path, default=ROOT / "docs")
    args = parser.parse_args(argv)

    data = SharedData(args.data_dir)
    train, test = split_indices(len(data.scores), TEST_FRACTION, SPLIT_SEED)
    settings = TrainingSettings(n_clusters=1, embedding_model=data.embedding_model)
    emb, scores = data.embeddings, data.scores
    k, tried = choose_n_clusters(emb[train], scores[train], data.models, settings)
    print("validation AIQ by cluster count:", ", ".join(f"{n}: {v:.4f}" for n, v in tried.items()))
    profile = train_profile(emb[train], scores[train], data.models, replace(settings, n_clusters=k))
    out = ROOT / "build" / "evaluation"
    out.mkdir(parents=True, exist_ok=True)
    save_profile(profile, out / "profile.json")

    evaluation = evaluate_profile(
        profile, emb[test], scores[test], train_embeddings=emb[train], train_scores=scores[train]
    )
    title = "Routing on held-out prompts of the shared evaluation data"
    plot_curves(evaluation, args.docs / "evaluation.png", title)
    preamble = f"""
Produced by `make evaluate` (examples/evaluate_shared_data.py). Data: the shared
llm-routing-scores set, {len(scores)} real benchmark prompts each graded for
{len(data.models)} LLMs. A fixed-seed split (seed {SPLIT_SEED}) holds out
{len(test)} prompts ({TEST_FRACTION:.0%}) that no training step sees; the other {len(train)}
train the router. Embeddings: {data.embedding_model}, L2-normalised.

The cluster count was chosen by held-out AIQ on a validation fifth of the training prompts
({", ".join(f"{n}: {v:.4f}" for n, v in tried.items())}): k = {k}. Shrinkage prior weight
{settings.shrinkage:g} prompts; silhouette score {profile.silhouette_score:.4f}. The k-NN
baseline predicts each model's error as its mean error on the 20 nearest training prompts and
trades it against price with the same rule as the router; the oracle knows every grade.
"""
    report = markdown_report(evaluation, title, preamble, plot="evaluation.png")
    (args.docs / "evaluation.md").write_text(report)
    print(report)
    return 0


if __name__ == "__main__":
    sys.exit(main())
