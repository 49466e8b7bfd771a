"""The exact cost-quality frontier: every cost bias at which a routing choice changes.

A cluster's choice changes only where two models' scores cross, so a sample's whole curve is a
finite list of operating points, each a range of biases over which every choice stays the same.
The router computes in 32-bit floats, and near a crossing the rounded scores may swap places more
than once, so the search runs over the float32 biases themselves (their bit patterns, which
order them) and its boundaries are exact to the last bit:

- an interval of biases is settled when one model ranks first at both ends and, for every other
  model, either its scores over the interval stay above the winner's (each computed score is
  monotone in the bias, so the ends bound it) or it can never beat the winner (no lower error
  rate and no lower price on the side lambda takes);
- an unsettled interval is halved; one of fewer than `LEAF_BIASES` biases is scored bias by bias.

The number of scorings grows with the number of changes times the ~30 halvings, not with the
number of biases. The frontier of a sample of rows routes them at every operating point
(`route_frontier`); the frontier of traffic known only by its count of requests per cluster
weighs each cluster's choice by its count (`weighted_frontier`, what the gateway steers a spend
target with).
"""

from __future__ import annotations

import itertools
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike

from zelvic.profiles import ProfileDocument
from zelvic.routing import ProfileRouter, float32_bias
from zelvic.toolkit.scorer import F32, Scorer

ONE_BITS = int(np.array(1.0, dtype=F32).view(np.uint32))  # bit patterns 0..ONE_BITS are [0, 1]
LEAF_BIASES = 256


def biases_of(bits: ArrayLike) -> np.ndarray:
    """The float32 biases with these bit patterns, as float64."""
    return np.asarray(bits, dtype=np.uint32).view(F32).astype(np.float64)


def bits_of(bias: float) -> int:
    """The bit pattern of a bias in [0, 1] rounded to float32."""
    value = F32(float32_bias(bias))
    return int(np.array(abs(value), dtype=F32).view(np.uint32))


@dataclass(frozen=True)
class Steps:
    """One group's choice as a step function of the bias: run i begins at bit pattern
    `starts[i]` (the first is 0) and chooses model `choices[i]`."""

    starts: np.ndarray
    choices: np.ndarray

    def at(self, bits: ArrayLike) -> np.ndarray:
        return self.choices[np.searchsorted(self.starts, bits, side="right") - 1]


def settled(
    scorer: Scorer,
    rates: np.ndarray,
    winner: np.ndarray,
    ends: tuple[np.ndarray, np.ndarray],
    lambdas: tuple[np.ndarray, np.ndarray],
) -> np.ndarray:
    """For each interval (rows of `rates`, scores at its two `ends`), whether `winner` ranks
    before every other model at every bias inside it."""
    rows = np.arange(len(winner))
    low, high = np.minimum(*ends), np.maximum(*ends)
    n = scorer.normalised[np.newaxis, :]
    n_win = scorer.normalised[winner][:, np.newaxis]
    r_win = rates[rows, winner][:, np.newaxis]
    after = np.arange(rates.shape[1]) > winner[:, np.newaxis]  # equal scores go to the winner
    top = high[rows, winner][:, np.newaxis]
    bounded = (top < low) | ((top == low) & after)
    # Rounding is monotone: no higher rate plus no higher product means no higher score.
    positive = (np.minimum(*lambdas) >= 0)[:, np.newaxis]
    negative = (np.maximum(*lambdas) <= 0)[:, np.newaxis]
    no_dearer = (n_win == n) | (positive & (n_win <= n)) | (negative & (n_win >= n))
    dominated = no_dearer & (r_win <= rates) & after
    # At equal prices the products are equal: rates further apart than twice the spacing of the
    # scores' magnitude stay apart after rounding, whichever model is listed first.
    magnitude = 2 * np.maximum(np.abs(low), np.abs(high)).max(axis=1)
    spacing = np.spacing(magnitude.astype(F32)).astype(np.float64)[:, np.newaxis]
    gap = rates.astype(np.float64) - r_win.astype(np.float64)
    apart = (n_win == n) & (gap > 2 * spacing)
    beaten = bounded | dominated | apart
    beaten[rows, winner] = True
    settled: np.ndarray = beaten.all(axis=1)
    return settled


def choice_steps(scorer: Scorer, rates: ArrayLike) -> list[Steps]:
    """The exact step function of the choice over float32 biases in [0, 1] for every row of
    error `rates` (groups x models), as `scorer` ranks them."""
    rates = np.asarray(rates, dtype=F32)
    if rates.ndim != 2 or rates.shape[1] != len(scorer.normalised):
        raise ValueError(f"rates must be groups x {len(scorer.normalised)} models")
    if not np.all(np.isfinite(rates)):
        raise ValueError("error rates must be finite numbers")
    empty = np.zeros(0, dtype=np.int64)
    found = [(empty, empty, empty)]  # (group, start, choice) of every run found
    group = np.arange(rates.shape[0])
    lo = np.zeros(len(group), dtype=np.int64)
    hi = np.full(len(group), ONE_BITS, dtype=np.int64)
    while len(group):
        r = rates[group]
        ends = scorer.scores(r, biases_of(lo)), scorer.scores(r, biases_of(hi))
        first, last = ends[0].argmin(axis=1), ends[1].argmin(axis=1)
        lambdas = scorer.lambdas(biases_of(lo)), scorer.lambdas(biases_of(hi))
        done = (first == last) & settled(scorer, r, first, ends, lambdas)
        found.append((group[done], lo[done], first[done]))
        small = ~done & (hi - lo < LEAF_BIASES)
        found.append(score_each_bias(scorer, rates, group[small], lo[small], hi[small]))
        split = ~done & ~small
        mid = (lo[split] + hi[split]) // 2
        group = np.concatenate([group[split], group[split]])
        lo, hi = np.concatenate([lo[split], mid]), np.concatenate([mid, hi[split]])
    return assemble(rates.shape[0], found)


def score_each_bias(
    scorer: Scorer, rates: np.ndarray, group: np.ndarray, lo: np.ndarray, hi: np.ndarray
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(group, start, choice) of every run inside short intervals, scoring each bias."""
    bits = lo[:, np.newaxis] + np.arange(LEAF_BIASES)
    inside = bits <= hi[:, np.newaxis]
    bits = np.where(inside, bits, hi[:, np.newaxis])
    choice = scorer.choices(rates[group][:, np.newaxis, :], biases_of(bits))
    begins = np.ones_like(inside)
    begins[:, 1:] = choice[:, 1:] != choice[:, :-1]
    begins &= inside
    rows = np.broadcast_to(group[:, np.newaxis], bits.shape)
    return rows[begins], bits[begins], choice[begins]


def assemble(n_groups: int, found: list[tuple[np.ndarray, np.ndarray, np.ndarray]]) -> list[Steps]:
    """Per group, the runs of the found pieces; neighbouring intervals share their end bias."""
    group, start, choice = (np.concatenate(parts) for parts in zip(*found, strict=True))
    order = np.lexsort((start, group))
    group, start, choice = group[order], start[order], choice[order]
    new = np.ones(len(group), dtype=bool)
    new[1:] = (group[1:] != group[:-1]) | (choice[1:] != choice[:-1])
    group, start, choice = group[new], start[new], choice[new]
    bounds = np.searchsorted(group, np.arange(n_groups + 1))
    return [
        Steps(start[a:b].astype(np.int64), choice[a:b].astype(np.int64))
        for a, b in itertools.pairwise(bounds)
    ]


@dataclass(frozen=True)
class OperatingPoints:
    """Ranges of biases over which no group's choice changes: point t covers the float32 biases
    from `low[t]` to `high[t]` and chooses `choices[t, g]` for group g."""

    low: np.ndarray
    high: np.ndarray
    choices: np.ndarray

    def __len__(self) -> int:
        return len(self.low)


def operating_points(steps: list[Steps]) -> OperatingPoints:
    starts = np.unique(np.concatenate([[0], *(s.starts for s in steps)]))
    ends = np.append(starts[1:] - 1, ONE_BITS)
    choices = (
        np.stack([s.at(starts) for s in steps], axis=1) if steps else np.zeros((len(starts), 0))
    )
    return OperatingPoints(biases_of(starts), biases_of(ends), choices.astype(np.int64))


@dataclass(frozen=True)
class RoutedPoints:
    """A sample routed at every operating point of its clusters: `choices[t, i]` is the model
    the router chose for row i at bias `low[t]`."""

    low: np.ndarray
    high: np.ndarray
    choices: np.ndarray
    clusters: np.ndarray

    def __len__(self) -> int:
        return len(self.low)


def route_frontier(
    router: ProfileRouter, features: np.ndarray, models: Sequence[str] = ()
) -> RoutedPoints:
    """Routes rows `router.prepare` returned once per operating point of the clusters they fall
    in, among `models` only (empty: all of them), and checks every choice against the computed
    frontier: a disagreement is a fault and raises. Choices are indices in profile order."""
    ids = router.document.model_ids
    index = {m: j for j, m in enumerate(ids)}
    allowed = allowed_indices(ids, models)

    def route(bias: float) -> tuple[np.ndarray, np.ndarray]:
        routed = router.route_prepared(features, bias, models)
        chosen = np.array([index[r.selected_model] for r in routed], dtype=np.int64)
        return chosen, np.array([r.cluster_id for r in routed], dtype=np.int64)

    first, clusters = route(0.0)
    present, row_group = np.unique(clusters, return_inverse=True)
    rates = router.document.error_rates[np.ix_(present, allowed)]
    scorer = Scorer.of(router.document).reordered(allowed)  # normalised over all, as routed
    points = operating_points(choice_steps(scorer, rates))
    chosen = np.empty((len(points), len(features)), dtype=np.int64)
    chosen[0] = first
    for t in range(1, len(points)):
        chosen[t] = route(float(points.low[t]))[0]
    expected = allowed[points.choices[:, row_group]]
    wrong = np.argwhere(chosen != expected)
    if len(wrong):
        t, row = wrong[0]
        raise RuntimeError(
            f"the router chose {ids[chosen[t, row]]} for row {row} at cost bias "
            f"{points.low[t]!r} where the computed frontier has {ids[expected[t, row]]}"
        )
    return RoutedPoints(points.low, points.high, chosen, clusters)


def allowed_indices(ids: list[str], models: Sequence[str]) -> np.ndarray:
    """The profile-order indices of `models` (every model when empty)."""
    unknown = [m for m in models if m not in ids]
    if unknown:
        raise ValueError(f"unknown model ids: {', '.join(unknown)}")
    return np.array(sorted({ids.index(m) for m in models}) or range(len(ids)), dtype=np.int64)


@dataclass(frozen=True)
class WeightedPoints:
    """The frontier of traffic given as a count of requests per cluster: point t holds from
    bias `low[t]` to `high[t]`, routes cluster c to model `choices[t, c]` (an index in profile
    order; -1 for clusters without requests), and there the traffic's mean blended price is
    `prices[t]` and its mean error rate `errors[t]`, each cluster weighted by its count."""

    low: np.ndarray
    high: np.ndarray
    choices: np.ndarray
    prices: np.ndarray
    errors: np.ndarray

    def __len__(self) -> int:
        return len(self.low)

    def within(self, max_price: float) -> int | None:
        return first_within(self.prices, max_price)


def first_within(prices: ArrayLike, max_price: float) -> int | None:
    """The first operating point (the smallest biases) whose mean price is at most `max_price`:
    the most accurate routing that fits it; None when none does."""
    fits = np.flatnonzero(np.asarray(prices) <= max_price)
    return int(fits[0]) if len(fits) else None


def weighted_frontier(
    document: ProfileDocument, weights: ArrayLike, models: Sequence[str] = ()
) -> WeightedPoints:
    """The exact frontier of a profile over traffic with `weights` (a count per cluster), routed
    among `models` only (empty: all of them) as the router does: prices normalised over every
    model of the profile, the first listed winning among equal scores."""
    weights = np.asarray(weights, dtype=np.float64)
    if weights.shape != (document.n_clusters,) or np.any(weights < 0) or not weights.sum() > 0:
        raise ValueError(f"weights must be {document.n_clusters} non-negative counts, not all zero")
    allowed = allowed_indices(document.model_ids, models)
    present = np.flatnonzero(weights > 0)
    scorer = Scorer.of(document).reordered(allowed)  # normalised over all models, as routed
    rates = document.error_rates[np.ix_(present, allowed)]
    points = operating_points(choice_steps(scorer, rates))
    chosen = allowed[points.choices]  # points x present clusters, in profile order
    share = weights[present] / weights[present].sum()
    prices = document.prices[chosen] @ share
    errors = document.error_rates[present, chosen].astype(np.float64) @ share
    choices = np.full((len(points), document.n_clusters), -1, dtype=np.int64)
    choices[:, present] = chosen
    return WeightedPoints(points.low, points.high, choices, prices, errors)
