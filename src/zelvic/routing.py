"""Routing many embeddings from Python, with results as plain data."""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import TypedDict

import numpy as np
from numpy.typing import ArrayLike
from zelvic_core_ext import Router, RouteResponse32, RouteResponse64


class RouteResult(TypedDict):
    selected_model: str
    alternatives: list[str]
    cluster_id: int
    cluster_distance: float


def load_embeddings(path: str | os.PathLike[str]) -> np.ndarray:
    """Rows of a .npy file as a two-dimensional array (a single vector becomes one row)."""
    array = np.load(os.fspath(path), allow_pickle=False)
    if array.ndim == 1:
        array = array[np.newaxis, :]
    if array.ndim != 2:
        raise ValueError(f"embeddings must be one- or two-dimensional, got shape {array.shape}")
    if not np.issubdtype(array.dtype, np.number):
        raise ValueError(f"embeddings must be numbers, got dtype {array.dtype}")
    return array


def route_rows(
    router: Router, embeddings: ArrayLike, cost_bias: float, models: Sequence[str] = ()
) -> list[RouteResult]:
    """Routes every row, first converting the rows to the router's own element type.

    The cost bias is rounded to the 32-bit float the router computes with: a float64 call only
    matches the float64 overload when no argument needs converting.
    """
    rows = np.ascontiguousarray(embeddings, dtype=router.dtype)
    if rows.ndim == 1:
        rows = rows[np.newaxis, :]
    bias = float(np.float32(cost_bias))
    return [as_dict(r) for r in router.route_batch(rows, bias, list(models))]


def as_dict(response: RouteResponse32 | RouteResponse64) -> RouteResult:
    return {
        "selected_model": response.selected_model,
        "alternatives": response.alternatives,
        "cluster_id": response.cluster_id,
        "cluster_distance": response.cluster_distance,
    }
