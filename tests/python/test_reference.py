"""Our router agrees with a straightforward NumPy implementation on random profiles."""

from __future__ import annotations

import json

import numpy as np
import pytest
from conftest import make_profile_dict
from zelvic_core_ext import Router


def reference_route(profile: dict, embedding: np.ndarray, cost_bias: float, models: list[str]):
    """Nearest centre, then scores in 32-bit float, best first, ties in profile order."""
    dtype = np.float64 if profile["metadata"]["dtype"] == "float64" else np.float32
    centers = np.array(profile["cluster_centers"]["cluster_centers"], dtype=dtype)
    squared = ((centers - embedding.astype(dtype)) ** 2).sum(axis=1)
    cluster = int(np.argmin(squared))
    f32 = np.float32
    routing = profile["metadata"]["routing"]
    lam = (f32(routing["lambda_max"]) - f32(routing["lambda_min"])) * f32(cost_bias) + f32(
        routing["lambda_min"]
    )
    entries = profile["models"]
    costs = [
        (f32(m["cost_per_1m_input_tokens"]) + f32(m["cost_per_1m_output_tokens"])) * f32(0.5)
        for m in entries
    ]
    low, high = min(costs), max(costs)
    spread = high - low
    scored = []
    for model, cost in zip(entries, costs, strict=True):
        model_id = f"{model['provider']}/{model['model_name']}"
        if models and model_id not in models:
            continue
        normalized = (cost - low) / spread if spread > 0 else f32(0)
        scored.append((f32(model["error_rates"][cluster]) + lam * normalized, model_id))
    order = [model_id for _, model_id in sorted(scored, key=lambda entry: entry[0])]
    limit = profile["metadata"]["routing"]["max_alternatives"]
    return (
        cluster,
        float(np.sqrt(squared[cluster])),
        order[0] if order else "",
        order[1 : 1 + limit],
    )


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("seed", range(4))
def test_route_agrees_with_numpy_reference(dtype: str, seed: int) -> None:
    rng = np.random.default_rng(seed)
    k, d, n_models = rng.integers(1, 40), rng.integers(1, 70), rng.integers(1, 16)
    centers = rng.normal(size=(k, d))
    models = [
        (
            "prov",
            f"m{i}",
            float(rng.uniform(0, 20)),
            float(rng.uniform(0, 60)),
            rng.uniform(0, 1, size=k).round(2).tolist(),
        )
        for i in range(n_models)
    ]
    profile = make_profile_dict(centers, models, dtype=dtype, max_alternatives=3)
    router = Router.from_json_string(json.dumps(profile))
    ids = router.get_supported_models()
    for _ in range(25):
        embedding = rng.normal(size=d).astype(dtype)
        bias = float(np.float32(rng.uniform(0, 1)))
        allowed = [m for m in ids if rng.uniform() < 0.5]
        got = router.route(embedding, bias, allowed)
        cluster, distance, selected, alternatives = reference_route(
            profile, embedding, bias, allowed
        )
        assert (got.cluster_id, got.selected_model, got.alternatives) == (
            cluster,
            selected,
            alternatives,
        )
        assert got.cluster_distance == pytest.approx(distance, rel=1e-5)
