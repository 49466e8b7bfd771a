"""Routing rows from Python: the one path that applies a profile's normalisation and element
type before the core sees them, used by every command, the toolkit, the gateway and the batch
router alike."""

from __future__ import annotations

import os
from collections.abc import Sequence
from functools import cached_property
from typing import TypedDict

import numpy as np
from numpy.typing import ArrayLike
from zelvic_core_ext import Router, RouteResponse32, RouteResponse64, RouterProfile

from zelvic.profiles import ProfileDocument, load_profile, router_for

NORMALIZATIONS = ("l2", "none")

RouteResponse = RouteResponse32 | RouteResponse64


class RouteResult(TypedDict):
    selected_model: str
    alternatives: list[str]
    cluster_id: int
    cluster_distance: float


NORMALIZE_BLOCK = 512  # rows per step: the float64 copy of a block stays in the cache


def normalize_embeddings(
    embeddings: ArrayLike, strategy: str, dtype: np.typing.DTypeLike = np.float64
) -> np.ndarray:
    """Rows as a profile's `normalization_strategy` says, as a new C-ordered array of `dtype`:
    "l2" scales every row to unit length in float64 and rounds once to `dtype` (a row whose
    norm is zero or not a number is left as it is), "none" only converts."""
    if strategy not in NORMALIZATIONS:
        raise ValueError(
            f"unknown normalization strategy '{strategy}' (use one of {', '.join(NORMALIZATIONS)})"
        )
    rows = np.asarray(embeddings)
    out = np.empty(rows.shape, dtype=dtype)
    if strategy == "none" or rows.size == 0:
        out[...] = rows
        return out
    flat_in, flat_out = rows.reshape(-1, rows.shape[-1]), out.reshape(-1, rows.shape[-1])
    # Block by block: 2.5x faster than one float64 copy of the whole input (100,000 rows of
    # 384 here), with the same bits; it is most of the embeddings-only batch cost.
    for start in range(0, len(flat_in), NORMALIZE_BLOCK):
        block = flat_in[start : start + NORMALIZE_BLOCK].astype(np.float64)
        norms = np.sqrt(np.add.reduce(block * block, axis=1))
        norms[~(norms > 0)] = 1.0
        block /= norms[:, np.newaxis]
        flat_out[start : start + NORMALIZE_BLOCK] = block
    return out


def as_rows(embeddings: ArrayLike) -> np.ndarray:
    """Embeddings as a two-dimensional numeric array (a single vector becomes one row)."""
    array = np.asarray(embeddings)
    if array.ndim == 1:
        array = array[np.newaxis, :]
    if array.ndim != 2:
        raise ValueError(f"embeddings must be one- or two-dimensional, got shape {array.shape}")
    if not np.issubdtype(array.dtype, np.number):
        raise ValueError(f"embeddings must be numbers, got dtype {array.dtype}")
    return array


def load_embeddings(path: str | os.PathLike[str]) -> np.ndarray:
    """Rows of a .npy file as a two-dimensional array (a single vector becomes one row)."""
    return as_rows(np.load(os.fspath(path), allow_pickle=False))


def as_dict(response: RouteResponse) -> RouteResult:
    return {
        "selected_model": response.selected_model,
        "alternatives": response.alternatives,
        "cluster_id": response.cluster_id,
        "cluster_distance": response.cluster_distance,
    }


class ProfileRouter:
    """A profile with its router: routes raw rows exactly as training saw them.

    Rows of any numeric type are normalised as the profile says, converted to the profile's
    element type and checked against its dimension; the cost bias is rounded to the 32-bit float
    the scorer computes with (a float64 call then always reaches the float64 overload). The
    profile is read once; the router is built from it without a second parse.
    """

    def __init__(self, profile: RouterProfile, router: Router | None = None) -> None:
        self.profile = profile
        self.router = router_for(profile) if router is None else router
        self.normalization = profile.normalization_strategy
        if self.normalization not in NORMALIZATIONS:
            normalize_embeddings(np.zeros((0, 1)), self.normalization)  # raises the message
        self.dtype = np.dtype(self.router.dtype)
        self.dim = self.router.get_embedding_dim()
        self.model_ids: list[str] = self.router.get_supported_models()

    @classmethod
    def from_file(cls, path: str | os.PathLike[str]) -> ProfileRouter:
        return cls(load_profile(path))

    @cached_property
    def document(self) -> ProfileDocument:
        return ProfileDocument.of(self.profile)

    @property
    def default_cost_bias(self) -> float:
        return self.profile.default_cost_preference

    def check_models(self, models: Sequence[str]) -> list[str]:
        """The allowed list as the core takes it; an id the profile lacks is an error naming it."""
        models = list(models)
        known = set(self.model_ids)
        unknown = [m for m in models if m not in known]
        if unknown:
            raise ValueError(f"unknown model ids: {', '.join(dict.fromkeys(unknown))}")
        return models

    def prepare(self, embeddings: ArrayLike) -> np.ndarray:
        """Rows (a vector becomes one row) ready for the core: normalised, converted, contiguous."""
        rows = as_rows(embeddings)
        if rows.shape[1] != self.dim:
            raise ValueError(
                f"embeddings have dimension {rows.shape[1]} but the profile has {self.dim}"
            )
        return normalize_embeddings(rows, self.normalization, self.dtype)

    def route(
        self, embeddings: ArrayLike, cost_bias: float | None = None, models: Sequence[str] = ()
    ) -> list[RouteResponse]:
        """One response per row, in row order; `cost_bias` defaults to the profile's."""
        return self.route_prepared(self.prepare(embeddings), cost_bias, models)

    def route_prepared(
        self, rows: np.ndarray, cost_bias: float | None = None, models: Sequence[str] = ()
    ) -> list[RouteResponse]:
        """Routes rows `prepare` returned: callers that route one sample at many biases
        prepare it once."""
        bias = self.default_cost_bias if cost_bias is None else cost_bias
        if not np.isfinite(bias):
            raise ValueError(f"cost bias must be a finite number, got {bias}")
        return self.router.route_batch(rows, float(np.float32(bias)), self.check_models(models))

    def route_dicts(
        self, embeddings: ArrayLike, cost_bias: float | None = None, models: Sequence[str] = ()
    ) -> list[RouteResult]:
        return [as_dict(r) for r in self.route(embeddings, cost_bias, models)]

    def clusters(self, embeddings: ArrayLike) -> np.ndarray:
        """The cluster routing puts each row in."""
        return np.array([r.cluster_id for r in self.route(embeddings, 0.0)], dtype=np.int64)
