"""Profiles built in Python for the tests: small, readable and fully under the test's control."""

from __future__ import annotations

import json
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

from zelvic.profiles import ModelEntry, ProfileDocument, RoutingSettings

ProfileDict = dict[str, Any]


def make_profile_dict(
    centers: list[list[float]] | np.ndarray,
    models: list[tuple[str, str, float, float, list[float]]],
    *,
    dtype: str = "float32",
    **routing: Any,
) -> ProfileDict:
    """A JSON profile document; each model is (provider, name, input price, output price, rates)."""
    return ProfileDocument(
        centres=np.asarray(centers, dtype=np.float64),
        models=tuple(ModelEntry(p, n, i, o, tuple(r)) for p, n, i, o, r in models),
        embedding_model="test-embedder",
        dtype=dtype,
        silhouette_score=0.25,
        routing=RoutingSettings(**routing),
    ).to_dict()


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
