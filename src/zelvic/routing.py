"""Routing rows from Python: the one path that checks rows, applies a profile's normalisation
and element type before the core sees them, and settles the cost bias and the allowed models.
Every command, the toolkit, the gateway and the batch router route through it, and callers only
turn its `RoutingError` into their own form (an HTTP 400, a CLI line, a batch error).
"""

from __future__ import annotations

import math
import os
from collections.abc import Sequence
from dataclasses import dataclass
from functools import cached_property
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, DTypeLike
from zelvic_core_ext import Router, RouteResponse32, RouteResponse64, RouterProfile

from zelvic.profiles import ProfileDocument, load_profile, router_for

NORMALIZATIONS = ("l2", "none")
# The cost biases every caller may ask for: 0 favours accuracy, 1 price. The core would
# extrapolate outside this range; the package refuses such a bias on every path.
COST_BIAS_RANGE = (0.0, 1.0)

RouteResponse = RouteResponse32 | RouteResponse64


class RoutingError(ValueError):
    """A routing request that cannot be routed as asked; `argument` names what is wrong:
    "embedding", "cost_bias" or "models"."""

    def __init__(self, argument: str, message: str) -> None:
        super().__init__(message)
        self.argument = argument


class EmbeddingError(RoutingError):
    """A row that cannot be routed. `problem` says why; `row` is its index when the input held
    several rows (None for a single vector)."""

    def __init__(self, problem: str, row: int | None = None) -> None:
        where = "" if row is None else f" at row {row}"
        super().__init__("embedding", f"embedding{where} {problem}")
        self.problem = problem
        self.row = row


def cost_bias_error(value: object) -> RoutingError:
    """The error for a cost bias that is not a number in range, whatever its type."""
    low, high = COST_BIAS_RANGE
    return RoutingError(
        "cost_bias", f"cost bias must be a number in [{low:g}, {high:g}], got {value!r}"
    )


def float32_bias(cost_bias: float) -> float:
    """A cost bias checked and rounded to the 32-bit float the scorer computes with: as a Python
    float that 32 bits hold exactly, it reaches either element type's overload of the core."""
    low, high = COST_BIAS_RANGE
    if isinstance(cost_bias, bool) or not (math.isfinite(cost_bias) and low <= cost_bias <= high):
        raise cost_bias_error(cost_bias)
    return float(np.float32(cost_bias))


def shortest_decimal(cost_bias: float) -> float:
    """The shortest decimal of a bias's 32-bit value (0.3, not 0.30000001192092896): the same
    float32 reaches the scorer either way, and it reads as the user wrote it."""
    return float(str(np.float32(cost_bias)))


@dataclass(frozen=True)
class RouteOptions:
    """How to route, settled: `cost_bias` a checked float32 value, `models` known ids (empty
    means every model)."""

    cost_bias: float
    models: tuple[str, ...] = ()

    @cached_property
    def shown_bias(self) -> float:
        """The bias as decisions show it: its shortest decimal."""
        return shortest_decimal(self.cost_bias)


@dataclass(frozen=True)
class Decision:
    """The routing decision for one row: the chosen model, the others in order of preference,
    the cluster with the row's distance to its centre, and the cost bias it was made at (as its
    shortest decimal)."""

    selected_model: str
    alternatives: list[str]
    cluster_id: int
    cluster_distance: float
    cost_bias: float

    @classmethod
    def of(cls, response: RouteResponse, options: RouteOptions) -> Decision:
        return cls(
            response.selected_model,
            list(response.alternatives),
            response.cluster_id,
            response.cluster_distance,
            options.shown_bias,
        )

    def as_dict(self) -> dict[str, Any]:
        return {
            "selected_model": self.selected_model,
            "alternatives": self.alternatives,
            "cluster_id": self.cluster_id,
            "cluster_distance": self.cluster_distance,
            "cost_bias": self.cost_bias,
        }


NORMALIZE_BLOCK = 512  # rows per step: the float64 copy of a block stays in the cache


def normalize_embeddings(
    embeddings: ArrayLike, strategy: str, dtype: DTypeLike = np.float64
) -> np.ndarray:
    """Rows as a profile's `normalization_strategy` says, as a new C-ordered array of `dtype`:
    "l2" scales every row to unit length in float64 and rounds once to `dtype`, "none" only
    converts. A row that cannot be routed raises `EmbeddingError` naming it: a value that is not
    a finite number (in `dtype` too), and for "l2" a row of zeros or one whose length overflows.
    The checks ride on the norms the scaling computes anyway."""
    if strategy not in NORMALIZATIONS:
        raise ValueError(
            f"unknown normalization strategy '{strategy}' (use one of {', '.join(NORMALIZATIONS)})"
        )
    rows = np.asarray(embeddings)
    out = np.empty(rows.shape, dtype=dtype)
    if rows.size == 0:
        return out
    flat_in, flat_out = rows.reshape(-1, rows.shape[-1]), out.reshape(-1, rows.shape[-1])
    several = rows.ndim > 1
    # Overflow is found by the checks below, not announced as a warning on standard error.
    with np.errstate(over="ignore", invalid="ignore"):
        if strategy == "none":
            out[...] = rows
            finite = np.isfinite(flat_out).all(axis=1)
            if not finite.all():
                row = int(np.flatnonzero(~finite)[0])
                problem = f"has a value that is not a finite {np.dtype(dtype).name} number"
                raise EmbeddingError(problem, row if several else None)
            return out
        # Block by block: 2.5x faster than one float64 copy of the whole input (100,000 rows
        # of 384 here), with the same bits; it is most of the embeddings-only batch cost.
        for start in range(0, len(flat_in), NORMALIZE_BLOCK):
            block = flat_in[start : start + NORMALIZE_BLOCK].astype(np.float64)
            norms = np.sqrt(np.add.reduce(block * block, axis=1))
            usable = (norms > 0) & (norms < np.inf)  # False for NaN too
            if not usable.all():
                row = start + int(np.flatnonzero(~usable)[0])
                raise EmbeddingError(unusable(flat_in[row]), row if several else None)
            block /= norms[:, np.newaxis]
            flat_out[start : start + NORMALIZE_BLOCK] = block
    return out


def normalize_row(row: np.ndarray, strategy: str, dtype: DTypeLike) -> np.ndarray:
    """One row as `normalize_embeddings` makes it, to the bit: the same float64 reduction and
    division, without the blocks and copies many rows need. A row that is not finite, or whose
    square overflows, takes `normalize_embeddings`' path to its error."""
    if strategy == "none":
        return normalize_embeddings(row, strategy, dtype)  # a conversion: nothing to spare
    wide = row.astype(np.float64)
    if not np.isfinite(wide).all() or np.abs(wide).max() > TOO_LARGE_TO_SQUARE:
        return normalize_embeddings(row, strategy, dtype)
    norm = np.sqrt(np.add.reduce(wide * wide))
    if not norm > 0:
        raise EmbeddingError(unusable(row))
    prepared: np.ndarray = (wide / norm).astype(dtype)
    return prepared


# Values past this may overflow a float64 square: such rows take the careful path.
TOO_LARGE_TO_SQUARE = 1e150


def unusable(row: np.ndarray) -> str:
    """Why a row has no unit-length form (its norm is zero, infinite or not a number)."""
    if not np.isfinite(row).all():
        return "has a value that is not a finite number"
    if not row.any():
        return "is all zeros: it has no direction to route by"
    if np.add.reduce(row.astype(np.float64) ** 2) == 0:
        return "is too small to normalise (its squared length underflows to zero)"
    return "is too large to normalise (its squared length overflows)"


def as_rows(embeddings: ArrayLike) -> np.ndarray:
    """Embeddings as a two-dimensional numeric array (a single vector becomes one row)."""
    array = as_numbers(embeddings)
    if array.ndim == 1:
        array = array[np.newaxis, :]
    if array.ndim != 2:
        raise EmbeddingError(f"must be one- or two-dimensional, got shape {array.shape}")
    return array


def as_numbers(embeddings: ArrayLike) -> np.ndarray:
    """An array of integers or real numbers; anything else (ragged lists, text, booleans,
    complex numbers) is an `EmbeddingError`."""
    try:
        array = np.asarray(embeddings)
    except (ValueError, TypeError):  # nested lists of different lengths
        raise EmbeddingError("must be numbers in rows of one length") from None
    kind = array.dtype
    if not (np.issubdtype(kind, np.integer) or np.issubdtype(kind, np.floating)):
        raise EmbeddingError(f"must be numbers, got {kind}")
    return array


def load_embeddings(path: str | os.PathLike[str]) -> np.ndarray:
    """Rows of a .npy file as a two-dimensional array (a single vector becomes one row)."""
    return as_rows(np.load(os.fspath(path), allow_pickle=False))


def check_finite_numbers(document: ProfileDocument) -> None:
    """Refuses a profile whose error rates or prices are not finite numbers. The profile format
    lets them through, but the scorer cannot rank them: a NaN rate compares as neither better
    nor worse, and an infinite price makes every normalised price undefined, so the choice
    would silently fall to the profile's order of models."""
    for model in document.models:
        prices = {
            "cost_per_1m_input_tokens": model.cost_per_1m_input_tokens,
            "cost_per_1m_output_tokens": model.cost_per_1m_output_tokens,
        }
        for name, value in prices.items():
            if not math.isfinite(value):
                raise ValueError(f"model {model.model_id}: {name} is {value}, not a finite number")
        for cluster, rate in enumerate(model.error_rates):
            if not math.isfinite(rate):
                raise ValueError(
                    f"model {model.model_id}: error rate in cluster {cluster} is {rate}, "
                    "not a finite number"
                )


class ProfileRouter:
    """A profile with its router: the routing decision's one owner.

    Rows of any numeric type are checked, normalised as the profile says, converted to the
    profile's element type and checked against its dimension; the cost bias defaults to the
    profile's, is checked and is rounded to the 32-bit float the scorer computes with; the
    allowed models must be the profile's. Every failure is a `RoutingError` whose message the
    caller shows as it is. The profile is read once; the router is built from it without a
    second parse.
    """

    def __init__(self, profile: RouterProfile, router: Router | None = None) -> None:
        self.profile = profile
        self.router = router_for(profile) if router is None else router
        self.normalization = profile.normalization_strategy
        if self.normalization not in NORMALIZATIONS:
            normalize_embeddings(np.zeros((0, 1)), self.normalization)  # raises the message
        check_finite_numbers(self.document)
        self.dtype = np.dtype(self.router.dtype)
        self.dim = self.router.get_embedding_dim()
        self.model_ids: list[str] = self.router.get_supported_models()
        self._known = frozenset(self.model_ids)

    @classmethod
    def from_file(cls, path: str | os.PathLike[str]) -> ProfileRouter:
        return cls(load_profile(path))

    @cached_property
    def document(self) -> ProfileDocument:
        return ProfileDocument.of(self.profile)

    @property
    def default_cost_bias(self) -> float:
        """The profile's default cost bias, as the shortest decimal of its 32-bit value."""
        return shortest_decimal(self.profile.default_cost_preference)

    def options(
        self, cost_bias: float | None = None, models: Sequence[str] | None = None
    ) -> RouteOptions:
        """The cost bias (the profile's default when None) checked and rounded once, and the
        allowed models checked against the profile's (None or empty: every model)."""
        bias = self.profile.default_cost_preference if cost_bias is None else cost_bias
        allowed = tuple(models or ())
        unknown = [m for m in allowed if m not in self._known]
        if unknown:
            names = ", ".join(dict.fromkeys(unknown))
            raise RoutingError("models", f"unknown model ids: {names}")
        return RouteOptions(float32_bias(bias), allowed)

    def prepare(self, embeddings: ArrayLike) -> np.ndarray:
        """Rows (a vector becomes one row) ready for the core: checked, normalised, converted,
        contiguous."""
        rows = as_rows(embeddings)
        self._check_dimension(rows)
        return normalize_embeddings(rows, self.normalization, self.dtype)

    def decide(
        self,
        embedding: ArrayLike,
        cost_bias: float | None = None,
        models: Sequence[str] | None = None,
    ) -> Decision:
        """The decision for one vector, through the core's single-row `route`."""
        options = self.options(cost_bias, models)
        row = as_numbers(embedding)
        if row.ndim != 1:
            raise EmbeddingError(f"must be one vector of numbers, got shape {row.shape}")
        self._check_dimension(row[np.newaxis, :])
        prepared = normalize_embeddings(row, self.normalization, self.dtype)
        response = self.router.route(prepared, options.cost_bias, options.models)
        return Decision.of(response, options)

    def decide_row(self, row: np.ndarray, options: RouteOptions) -> Decision:
        """The decision for one row of an encoder's, with options `options` settled: the path a
        gateway takes per request. The row is checked as any other (its length, a value that is
        not a finite number, a row of zeros) and normalised to the same bits as `decide` would,
        without the array work that many rows need (bench/gateway/handoff_bench.py)."""
        if row.ndim != 1 or row.shape[0] != self.dim:
            return self.decide(row, options.cost_bias, options.models)  # its error, as usual
        prepared = normalize_row(row, self.normalization, self.dtype)
        response = self.router.route(prepared, options.cost_bias, options.models)
        return Decision.of(response, options)

    def decisions(
        self,
        embeddings: ArrayLike,
        cost_bias: float | None = None,
        models: Sequence[str] | None = None,
    ) -> list[Decision]:
        """One decision per row, in row order."""
        options = self.options(cost_bias, models)
        responses = self.route_prepared(self.prepare(embeddings), options.cost_bias, options.models)
        return [Decision.of(response, options) for response in responses]

    def route(
        self,
        embeddings: ArrayLike,
        cost_bias: float | None = None,
        models: Sequence[str] | None = None,
    ) -> list[RouteResponse]:
        """The core's response for every row, in row order: for callers that turn many rows
        into columns without a record per row."""
        return self.route_prepared(self.prepare(embeddings), cost_bias, models)

    def route_prepared(
        self, rows: np.ndarray, cost_bias: float | None = None, models: Sequence[str] | None = None
    ) -> list[RouteResponse]:
        """Routes rows `prepare` returned: callers that route one sample at many biases
        prepare it once."""
        options = self.options(cost_bias, models)
        return self.router.route_batch(rows, options.cost_bias, options.models)

    def clusters(self, embeddings: ArrayLike) -> np.ndarray:
        """The cluster routing puts each row in."""
        return np.array([r.cluster_id for r in self.route(embeddings, 0.0)], dtype=np.int64)

    def _check_dimension(self, rows: np.ndarray) -> None:
        if rows.shape[1] != self.dim:
            raise EmbeddingError(
                f"has {rows.shape[1]} values but the profile has dimension {self.dim}"
            )
