"""The exact frontier against the router itself: at every boundary, one float32 step either
side, and on a dense grid of float32 biases, the computed choices are the router's."""

from __future__ import annotations

import numpy as np
import pytest

from zelvic.profiles import ModelEntry, ProfileDocument, RoutingSettings
from zelvic.routing import ProfileRouter
from zelvic.toolkit.frontier import ONE_BITS, biases_of, bits_of, route_frontier
from zelvic.toolkit.scorer import Scorer

CLUSTERS = 6


def document(rates: np.ndarray, prices: np.ndarray, **routing: float) -> ProfileDocument:
    """Clusters along the axes (rows near axis c land in cluster c); model j costs prices[j]."""
    return ProfileDocument(
        centres=np.eye(rates.shape[0], rates.shape[0] + 1),
        models=tuple(
            ModelEntry("m", f"model{j}", float(p), float(p), tuple(rates[:, j].tolist()))
            for j, p in enumerate(prices)
        ),
        routing=RoutingSettings(**routing),
    )


def random_case(seed: int) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    return rng.uniform(0.05, 0.6, (CLUSTERS, 7)), rng.choice([0.1, 0.2, 0.2, 0.5, 0.9, 3.0], 7)


def near_ties() -> tuple[np.ndarray, np.ndarray]:
    """Rates a few float32 steps apart and prices close together: the rounded scores swap
    places more than once near each crossing."""
    base = np.float32(0.4)
    steps = np.arange(8, dtype=np.float32)
    rates = np.stack([base + steps[::-1] * np.spacing(base) * (c + 1) for c in range(CLUSTERS)])
    prices = 0.3 + np.arange(8) * 1e-6
    prices[0] = 0.1  # a wider price range, so that the crossings are at small biases
    return rates.astype(np.float64), prices


def equal_models() -> tuple[np.ndarray, np.ndarray]:
    """Pairs of models with the same rates and price: the first listed must win."""
    rates = np.repeat(np.random.default_rng(3).uniform(0.1, 0.5, (CLUSTERS, 3)), 2, axis=1)
    return rates, np.repeat([0.2, 0.5, 0.9], 2)


def many_equal_models() -> tuple[np.ndarray, np.ndarray]:
    """Twenty models, the last ten a copy of the first ten: the core sorts lists this long with
    its long-list sort, and the first listed of each pair must still win."""
    rng = np.random.default_rng(6)
    rates = np.tile(rng.uniform(0.1, 0.5, (CLUSTERS, 10)), 2)
    return rates, np.tile(rng.choice([0.1, 0.2, 0.5, 0.9, 3.0], 10), 2)


CASES = {
    "random": (random_case(1), {}),
    "random, negative lambda_min": (random_case(2), {"lambda_min": -0.5, "lambda_max": 1.5}),
    "random, falling lambda": (random_case(4), {"lambda_min": 2.0, "lambda_max": 0.0}),
    "near ties": (near_ties(), {}),
    "equal models": (equal_models(), {}),
    "twenty models in equal pairs": (many_equal_models(), {}),
    "one price for all": ((random_case(5)[0], np.full(7, 0.4)), {}),
}


def sample_rows(rng: np.random.Generator) -> np.ndarray:
    axes = np.repeat(np.eye(CLUSTERS, CLUSTERS + 1), 3, axis=0)
    return axes + rng.normal(scale=0.01, size=axes.shape)


def routed_choices(router: ProfileRouter, rows: np.ndarray, bias: float) -> list[int]:
    ids = router.document.model_ids
    return [ids.index(r.selected_model) for r in router.route_prepared(rows, bias)]


@pytest.mark.parametrize("case", CASES)
def test_frontier_matches_the_router_at_every_boundary_and_on_a_dense_grid(case) -> None:
    (rates, prices), routing = CASES[case]
    router = ProfileRouter(document(rates, prices, **routing).to_profile())
    rng = np.random.default_rng(0)
    rows = router.prepare(sample_rows(rng))
    points = route_frontier(router, rows)
    assert points.low[0] == 0.0 and points.high[-1] == 1.0
    starts = np.array([bits_of(b) for b in points.low])
    assert np.array_equal(np.array([bits_of(b) for b in points.high[:-1]]) + 1, starts[1:])
    # Neighbouring points differ in some row's choice: no boundary is left where none is.
    assert np.all(np.any(points.choices[1:] != points.choices[:-1], axis=1))
    boundaries = np.concatenate([starts - 1, starts, starts + 1])
    grid = np.linspace(0, ONE_BITS, 1500).astype(np.int64)
    small = np.linspace(0, bits_of(0.05), 1500).astype(np.int64)  # where crossings crowd
    checked = np.unique(np.clip(np.concatenate([boundaries, grid, small]), 0, ONE_BITS))
    for bits in checked:
        t = np.searchsorted(starts, bits, side="right") - 1
        bias = float(biases_of(bits))
        assert routed_choices(router, rows, bias) == points.choices[t].tolist(), (case, bias)


def test_near_ties_flicker_within_float32_steps() -> None:
    """The case that needs the float32 search: some choices last only a few float32 biases."""
    (rates, prices), _ = CASES["near ties"]
    router = ProfileRouter(document(rates, prices).to_profile())
    points = route_frontier(router, router.prepare(sample_rows(np.random.default_rng(0))))
    widths = [bits_of(h) - bits_of(lo) + 1 for lo, h in zip(points.low, points.high, strict=True)]
    assert min(widths) < 256, widths


def test_the_scorer_is_the_routers_arithmetic() -> None:
    """Scores at biases whose products round differently in float64 pick what the router does."""
    (rates, prices), routing = CASES["random, negative lambda_min"]
    doc = document(rates, prices, **routing)
    router = ProfileRouter(doc.to_profile())
    rows = router.prepare(np.eye(CLUSTERS, CLUSTERS + 1))
    scorer = Scorer.of(doc)
    for bias in np.random.default_rng(7).uniform(0, 1, 200):
        expected = scorer.choices(doc.error_rates, bias).tolist()
        assert routed_choices(router, rows, bias) == expected
