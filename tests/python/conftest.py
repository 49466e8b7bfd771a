"""Profiles built in Python for the tests: small, readable and fully under the test's control."""

from __future__ import annotations

import json
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

ProfileDict = dict[str, Any]


def make_profile_dict(
    centers: list[list[float]] | np.ndarray,
    models: list[tuple[str, str, float, float, list[float]]],
    *,
    dtype: str = "float32",
    **routing: Any,
) -> ProfileDict:
    """A JSON profile document; each model is (provider, name, input price, output price, rates)."""
    centers = np.asarray(centers, dtype=np.float64)
    return {
        "metadata": {
            "n_clusters": int(centers.shape[0]),
            "embedding_model": "test-embedder",
            "dtype": dtype,
            "silhouette_score": 0.25,
            "routing": {"lambda_min": 0.0, "lambda_max": 2.0, **routing},
        },
        "cluster_centers": {
            "n_clusters": int(centers.shape[0]),
            "feature_dim": int(centers.shape[1]),
            "dtype": dtype,
            "cluster_centers": centers.tolist(),
        },
        "models": [
            {
                "provider": provider,
                "model_name": name,
                "cost_per_1m_input_tokens": cost_in,
                "cost_per_1m_output_tokens": cost_out,
                "error_rates": rates,
            }
            for provider, name, cost_in, cost_out, rates in models
        ],
    }


# Three models whose order flips with the cost bias: cheap "a/small" is worst, "b/large" best.
ABC_MODELS = [
    ("a", "small", 1.0, 3.0, [0.30, 0.60]),
    ("b", "large", 10.0, 30.0, [0.10, 0.20]),
    ("c", "medium", 4.0, 6.0, [0.20, 0.40]),
]
ABC_CENTERS = [[0.0, 0.0, 0.0], [1.0, 1.0, 1.0]]


@pytest.fixture
def abc_profile() -> Callable[..., str]:
    """JSON text of the two-cluster, three-model profile, in either element type."""

    def build(dtype: str = "float32", **routing: Any) -> str:
        return json.dumps(make_profile_dict(ABC_CENTERS, ABC_MODELS, dtype=dtype, **routing))

    return build
