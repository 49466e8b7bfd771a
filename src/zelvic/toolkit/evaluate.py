"""Measuring a profile on labelled prompts it was not trained on, against baselines.

The trained router is swept over cost biases with `route_batch`; at each bias the point is the
mean quality (the chosen model's score on the prompt) and the mean price (the chosen model's
blended price per million tokens, the price the router weighs). Baselines on the same prompts:
every single model, uniformly random choice, the oracle (the best model for each prompt, swept
over the same trade-off as the router), a k-nearest-neighbour router over the training prompts,
and the mix of single models (the hull of their points). Curves are compared by AIQ over the
single models' price range.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np
from zelvic_core_ext import RouterProfile

from zelvic.routing import ProfileRouter, normalize_embeddings
from zelvic.toolkit.curves import aiq
from zelvic.toolkit.data import check_rows

DEFAULT_NEIGHBOURS = 20
RANDOM_SEED = 7


@dataclass
class Curve:
    """Operating points of one router; `biases` is empty for a router without a dial."""

    costs: np.ndarray
    qualities: np.ndarray
    biases: np.ndarray = field(default_factory=lambda: np.zeros(0))
    shares: list[dict[str, float]] = field(default_factory=list)
    aiq: float = 0.0


@dataclass
class Evaluation:
    model_ids: list[str]
    prices: np.ndarray
    curves: dict[str, Curve]
    n_prompts: int
    price_range: tuple[float, float]

    def single_models(self) -> dict[str, Curve]:
        return {m: self.curves[m] for m in self.model_ids}


def bias_grid(biases: int | np.ndarray) -> np.ndarray:
    """Cost biases from 0 to 1, each exact in a 32-bit float as the router receives it. A count
    spaces them quadratically: the choices change fastest near 0, where lambda times a price
    difference is still of the size of the differences between error rates."""
    grid = np.linspace(0.0, 1.0, biases) ** 2 if isinstance(biases, int) else np.asarray(biases)
    return grid.astype(np.float32).astype(np.float64)


def route_choices(router: ProfileRouter, features: np.ndarray, biases: np.ndarray) -> np.ndarray:
    """Index of the model chosen for every prompt (columns) at every bias (rows)."""
    index = {m: j for j, m in enumerate(router.document.model_ids)}
    return np.array(
        [
            [index[r.selected_model] for r in router.route_prepared(features, float(b))]
            for b in biases
        ],
        dtype=np.int64,
    ).reshape(len(biases), len(features))


def normalised_prices(prices: np.ndarray) -> np.ndarray:
    spread = prices.max() - prices.min()
    return (prices - prices.min()) / spread if spread > 0 else np.zeros_like(prices)


def tradeoff_choices(
    expected_errors: np.ndarray, prices: np.ndarray, lambdas: np.ndarray, cheaper_on_ties: bool
) -> np.ndarray:
    """For each lambda, per prompt the model minimising expected error + lambda * normalised
    price, as the router's scorer does; ties go to the cheaper model or to the first one."""
    norm = normalised_prices(prices)
    out = np.empty((len(lambdas), expected_errors.shape[0]), dtype=np.int64)
    for row, lam in enumerate(lambdas):
        score = expected_errors + lam * norm
        if cheaper_on_ties:
            tied = score <= score.min(axis=1, keepdims=True) + 1e-12
            out[row] = np.argmin(np.where(tied, prices, np.inf), axis=1)
        else:
            out[row] = np.argmin(score, axis=1)
    return out


def knn_expected_errors(
    train_features: np.ndarray, train_scores: np.ndarray, features: np.ndarray, k: int
) -> np.ndarray:
    from sklearn.neighbors import NearestNeighbors

    k = min(k, len(train_features))
    neighbours = NearestNeighbors(n_neighbors=k).fit(train_features)
    _, idx = neighbours.kneighbors(features)
    return 1.0 - train_scores[idx].mean(axis=1)


def curve_from_choices(
    choices: np.ndarray, scores: np.ndarray, prices: np.ndarray, ids: list[str], biases
) -> Curve:
    rows = np.arange(scores.shape[0])
    qualities = np.array([scores[rows, c].mean() for c in choices])
    costs = np.array([prices[c].mean() for c in choices])
    shares = [
        {ids[j]: float(n) / len(c) for j, n in enumerate(np.bincount(c, minlength=len(ids))) if n}
        for c in choices
    ]
    return Curve(costs, qualities, np.asarray(biases, dtype=np.float64), shares)


def evaluate_profile(
    profile: RouterProfile,
    embeddings: np.ndarray,
    scores: np.ndarray,
    *,
    biases: int | np.ndarray = 51,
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
    ids, prices, routing = document.model_ids, document.prices, document.routing
    if scores.shape[1] != len(ids):
        raise ValueError(
            f"scores have {scores.shape[1]} columns but the profile has {len(ids)} models"
        )
    features = router.prepare(embeddings)
    grid = bias_grid(biases)
    lambdas = routing.lambda_min + (routing.lambda_max - routing.lambda_min) * grid
    n = scores.shape[0]
    curves: dict[str, Curve] = {}
    curves["trained router"] = curve_from_choices(
        route_choices(router, features, grid), scores, prices, ids, grid
    )
    curves["oracle"] = curve_from_choices(
        tradeoff_choices(1.0 - scores, prices, lambdas, cheaper_on_ties=True),
        scores,
        prices,
        ids,
        grid,
    )
    if train_embeddings is not None and train_scores is not None:
        check_rows(np.asarray(train_embeddings), len(train_scores), "the training scores")
        expected = knn_expected_errors(
            normalize_embeddings(train_embeddings, profile.normalization_strategy),
            np.asarray(train_scores, dtype=np.float64),
            features,
            neighbours,
        )
        curves[f"{neighbours}-NN router"] = curve_from_choices(
            tradeoff_choices(expected, prices, lambdas, cheaper_on_ties=False),
            scores,
            prices,
            ids,
            grid,
        )
    random_pick = np.random.default_rng(seed).integers(0, len(ids), size=n)
    curves["random"] = curve_from_choices(random_pick[np.newaxis, :], scores, prices, ids, [])
    for j, model in enumerate(ids):
        curves[model] = curve_from_choices(np.full((1, n), j), scores, prices, ids, [])
    singles = [curves[m] for m in ids]
    curves["mix of single models"] = Curve(
        np.concatenate([c.costs for c in singles]), np.concatenate([c.qualities for c in singles])
    )
    low, high = float(prices.min()), float(prices.max())
    if not high > low:
        high = low + 1.0  # every model costs the same: any width gives the same mean
    for curve in curves.values():
        curve.aiq = aiq(curve.costs, curve.qualities, low, high)
    return Evaluation(ids, prices, curves, n, (low, high))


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
