"""Writes the small example profile and sample embeddings that `make demo` routes.

Four topic clusters in an 8-dimensional embedding space and three models from cheap to
frontier; each sample embedding lies near one topic. Deterministic: rerunning gives the same
files.
"""

from __future__ import annotations

import json
import pathlib

import numpy as np

HERE = pathlib.Path(__file__).parent
TOPICS = ["code", "math", "small talk", "facts"]
# provider, name, $ per 1M input tokens, $ per 1M output tokens, error rate per topic
MODELS = [
    ("local", "tiny-8b", 0.10, 0.10, [0.40, 0.45, 0.08, 0.22]),
    ("acme", "mid-70b", 0.60, 0.80, [0.30, 0.35, 0.06, 0.15]),
    ("acme", "frontier", 5.00, 15.00, [0.08, 0.10, 0.05, 0.08]),
]


def main() -> None:
    rng = np.random.default_rng(2026)
    centres = np.eye(len(TOPICS), 8) * 2.0 + rng.normal(scale=0.05, size=(len(TOPICS), 8))
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    profile = {
        "metadata": {
            "n_clusters": len(TOPICS),
            "embedding_model": "example/8-dimensional",
            "dtype": "float32",
            "silhouette_score": 0.61,
            "clustering": {"normalization_strategy": "l2"},
            "routing": {"lambda_min": 0.0, "lambda_max": 2.0, "default_cost_preference": 0.5},
        },
        "cluster_centers": {
            "n_clusters": len(TOPICS),
            "feature_dim": 8,
            "dtype": "float32",
            "cluster_centers": centres.astype(np.float32).tolist(),
        },
        "models": [
            {
                "provider": provider,
                "model_name": name,
                "cost_per_1m_input_tokens": cost_in,
                "cost_per_1m_output_tokens": cost_out,
                "error_rates": rates,
            }
            for provider, name, cost_in, cost_out, rates in MODELS
        ],
    }
    (HERE / "profile.json").write_text(json.dumps(profile, indent=2) + "\n")
    # Two prompts per topic, each a little off its topic's centre.
    samples = np.repeat(centres, 2, axis=0) + rng.normal(scale=0.1, size=(2 * len(TOPICS), 8))
    samples /= np.linalg.norm(samples, axis=1, keepdims=True)
    np.save(HERE / "embeddings.npy", samples.astype(np.float32))


if __name__ == "__main__":
    main()
