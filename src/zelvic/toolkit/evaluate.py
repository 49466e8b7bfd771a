"""Measuring a profile on labelled prompts it was not trained on, against baselines.

The trained router's whole cost-quality curve is computed exactly: `zelvic.toolkit.frontier`
finds every cost bias at which a cluster's choice changes, and the router routes the prompts
once per operating point (a range of biases with the same choices). Each point is the mean
quality (the chosen model's score on the prompt) and the mean price (the chosen model's blended
price per million tokens, the price the router weighs). Given `biases`, the router is sampled
on that grid instead. Baselines on the same prompts: every single model, uniformly random
choice, the oracle (the best model for each prompt, over the same trade-off as the router, the
cheaper model on ties), a k-nearest-neighbour router over the training prompts, and the mix of
single models (the hull of their points); the oracle and the k-NN router rank with the router's
own arithmetic and get exact frontiers too. Curves are compared by AIQ over the single models'
price range.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np
from numpy.typing import ArrayLike
from zelvic_core_ext import RouterProfile

from zelvic.routing import ProfileRouter, normalize_embeddings
from zelvic.toolkit.curves import aiq
from zelvic.toolkit.data import check_rows
from zelvic.toolkit.frontier import choice_steps, operating_points, route_frontier
from zelvic.toolkit.scorer import Scorer

DEFAULT_NEIGHBOURS = 20
RANDOM_SEED = 7

Biases = int | np.ndarray | None  # a grid (a count or the biases), or None for the frontier


@dataclass
class Curve:
    """Operating points of one router. With a dial, point i holds from cost bias `biases[i]`
    to `bias_ends[i]` (the same bias on a grid); both are empty for a router without one."""

    costs: np.ndarray
    qualities: np.ndarray
    biases: np.ndarray = field(default_factory=lambda: np.zeros(0))
    shares: list[dict[str, float]] = field(default_factory=list)
    aiq: float = 0.0
    bias_ends: np.ndarray = field(default_factory=lambda: np.zeros(0))


@dataclass
class Evaluation:
    model_ids: list[str]
    prices: np.ndarray
    curves: dict[str, Curve]
    n_prompts: int
    price_range: tuple[float, float]
    exact: bool = True  # the dials' curves are exact frontiers, not a grid

    def single_models(self) -> dict[str, Curve]:
        return {m: self.curves[m] for m in self.model_ids}


def bias_grid(biases: int | np.ndarray) -> np.ndarray:
    """Cost biases from 0 to 1, each exact in a 32-bit float as the router receives it. A count
    spaces them quadratically: the choices change fastest near 0, where lambda times a price
    difference is still of the size of the differences between error rates."""
    grid = np.linspace(0.0, 1.0, biases) ** 2 if isinstance(biases, int) else np.asarray(biases)
    return grid.astype(np.float32).astype(np.float64)


def router_curve(
    router: ProfileRouter, features: np.ndarray, scores: np.ndarray, biases: Biases = None
) -> Curve:
    """The router's curve on prepared rows: its exact frontier, or sampled at `biases`."""
    ids, prices = router.document.model_ids, router.document.prices
    if biases is None:
        points = route_frontier(router, features)
        return curve_from_choices(points.choices, scores, prices, ids, points.low, points.high)
    index = {m: j for j, m in enumerate(ids)}
    grid = bias_grid(biases)
    choices = np.array(
        [[index[r.selected_model] for r in router.route_prepared(features, b)] for b in grid],
        dtype=np.int64,
    ).reshape(len(grid), len(features))
    return curve_from_choices(choices, scores, prices, ids, grid)


def ranking_curve(
    scorer: Scorer,
    rates: np.ndarray,
    scores: np.ndarray,
    prices: np.ndarray,
    ids: list[str],
    biases: Biases,
    cheaper_on_ties: bool,
) -> Curve:
    """The curve of a router that ranks each prompt's models by `rates` (prompts x models) as
    the scorer does; among equal scores the first listed or, if asked, the cheaper model."""
    order = np.argsort(prices, kind="stable") if cheaper_on_ties else np.arange(len(ids))
    scorer, rates = scorer.reordered(order), np.asarray(rates)[:, order]
    if biases is None:
        points = operating_points(choice_steps(scorer, rates))
        choices, low, high = points.choices, points.low, points.high
    else:
        low = high = bias_grid(biases)
        choices = scorer.choices(rates[np.newaxis], low[:, np.newaxis])
    return curve_from_choices(order[choices], scores, prices, ids, low, high)


def knn_expected_errors(
    train_features: np.ndarray, train_scores: np.ndarray, features: np.ndarray, k: int
) -> np.ndarray:
    from sklearn.neighbors import NearestNeighbors

    k = min(k, len(train_features))
    neighbours = NearestNeighbors(n_neighbors=k).fit(train_features)
    _, idx = neighbours.kneighbors(features)
    expected: np.ndarray = 1.0 - train_scores[idx].mean(axis=1)
    return expected


def curve_from_choices(
    choices: np.ndarray,
    scores: np.ndarray,
    prices: np.ndarray,
    ids: list[str],
    biases: ArrayLike = (),
    bias_ends: ArrayLike | None = None,
) -> Curve:
    rows = np.arange(scores.shape[0])
    qualities = np.array([scores[rows, c].mean() for c in choices])
    costs = np.array([prices[c].mean() for c in choices])
    shares = [
        {ids[j]: float(n) / len(c) for j, n in enumerate(np.bincount(c, minlength=len(ids))) if n}
        for c in choices
    ]
    biases = np.asarray(biases, dtype=np.float64)
    ends = biases if bias_ends is None else np.asarray(bias_ends, dtype=np.float64)
    return Curve(costs, qualities, biases, shares, bias_ends=ends)


def evaluate_profile(
    profile: RouterProfile,
    embeddings: np.ndarray,
    scores: np.ndarray,
    *,
    biases: Biases = None,
    train_embeddings: np.ndarray | None = None,
    train_scores: np.ndarray | None = None,
    neighbours: int = DEFAULT_NEIGHBOURS,
    seed: int = RANDOM_SEED,
) -> Evaluation:
    """Curves of the profile and the baselines on held-out prompts; `scores` has one column
    per profile model, in profile order. The k-NN baseline needs the training prompts."""
    scores = np.asarray(scores, dtype=np.float64)
    check_rows(np.asarray(embeddings), scores.shape[0], "the scores")
    router = ProfileRouter(profile)
    document = router.document
    ids, prices = document.model_ids, document.prices
    if scores.shape[1] != len(ids):
        raise ValueError(
            f"scores have {scores.shape[1]} columns but the profile has {len(ids)} models"
        )
    features = router.prepare(embeddings)
    scorer = Scorer.of(document)
    curves: dict[str, Curve] = {}
    curves["trained router"] = router_curve(router, features, scores, biases)
    n = scores.shape[0]
    curves["oracle"] = ranking_curve(
        scorer, 1.0 - scores, scores, prices, ids, biases, cheaper_on_ties=True
    )
    if train_embeddings is not None and train_scores is not None:
        check_rows(np.asarray(train_embeddings), len(train_scores), "the training scores")
        expected = knn_expected_errors(
            normalize_embeddings(train_embeddings, profile.normalization_strategy),
            np.asarray(train_scores, dtype=np.float64),
            features,
            neighbours,
        )
        curves[f"{neighbours}-NN router"] = ranking_curve(
            scorer, expected, scores, prices, ids, biases, cheaper_on_ties=False
        )
    random_pick = np.asarray(np.random.default_rng(seed).integers(0, len(ids), size=n))
    curves["random"] = curve_from_choices(random_pick[np.newaxis, :], scores, prices, ids, [])
    for j, model in enumerate(ids):
        curves[model] = curve_from_choices(np.full((1, n), j), scores, prices, ids, [])
    singles = [curves[m] for m in ids]
    curves["mix of single models"] = Curve(
        np.concatenate([c.costs for c in singles]), np.concatenate([c.qualities for c in singles])
    )
    low, high = price_range(prices)
    for curve in curves.values():
        curve.aiq = aiq(curve.costs, curve.qualities, low, high)
    return Evaluation(ids, prices, curves, n, (low, high), exact=biases is None)


def price_range(prices: np.ndarray) -> tuple[float, float]:
    """The price range AIQ averages over: the single models' prices."""
    low, high = float(prices.min()), float(prices.max())
    if not high > low:
        high = low + 1.0  # every model costs the same: any width gives the same mean
    return low, high


def matching_bias(evaluation: Evaluation) -> tuple[float, float, float, str] | None:
    """The cost bias at which the trained router is at least as good as the best single model
    at a lower mean price, taking the cheapest such point: (bias, quality, price, model)."""
    singles = evaluation.single_models()
    best = max(singles, key=lambda m: (singles[m].qualities[0], -singles[m].costs[0]))
    target_q, target_c = singles[best].qualities[0], singles[best].costs[0]
    router = evaluation.curves["trained router"]
    good = [
        i
        for i in range(len(router.biases))
        if router.qualities[i] >= target_q - 1e-12 and router.costs[i] < target_c
    ]
    if not good:
        return None
    i = min(good, key=lambda i: (router.costs[i], -router.biases[i]))
    return float(router.biases[i]), float(router.qualities[i]), float(router.costs[i]), best
