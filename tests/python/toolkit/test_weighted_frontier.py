"""The frontier of traffic given as counts per cluster against brute force: the router itself
routes one row per cluster at every float32 bias near each boundary and on a dense grid, and the
counts weigh its choices into the mean price and error each point claims; the smallest bias
that fits a price is the first whose routed mean price does."""

from __future__ import annotations

import numpy as np
import pytest

from zelvic.profiles import ModelEntry, ProfileDocument
from zelvic.routing import ProfileRouter
from zelvic.toolkit.frontier import ONE_BITS, biases_of, bits_of, weighted_frontier

CLUSTERS = 6


def document(seed: int) -> ProfileDocument:
    """Clusters along the axes; seven models with prices that repeat (equal scores happen)."""
    rng = np.random.default_rng(seed)
    rates = rng.uniform(0.05, 0.6, (CLUSTERS, 7))
    prices = rng.choice([0.1, 0.2, 0.2, 0.5, 0.9, 3.0], 7)
    return ProfileDocument(
        centres=np.eye(CLUSTERS, CLUSTERS + 1),
        models=tuple(
            ModelEntry("m", f"model{j}", float(p), float(p), tuple(rates[:, j].tolist()))
            for j, p in enumerate(prices)
        ),
    )


def routed_mean(
    router: ProfileRouter, weights: np.ndarray, bias: float, models: tuple[str, ...]
) -> tuple[float, float]:
    """Mean price and error of the traffic at one bias, as the router routes each cluster."""
    doc = router.document
    rows = router.prepare(np.eye(CLUSTERS, CLUSTERS + 1))
    chosen = [
        doc.model_ids.index(r.selected_model) for r in router.route_prepared(rows, bias, models)
    ]
    share = weights / weights.sum()
    price = float(doc.prices[chosen] @ share)
    error = float(doc.error_rates[np.arange(CLUSTERS), chosen].astype(np.float64) @ share)
    return price, error


CASES = {
    "every model, uneven counts": (1, [5, 0, 1, 30, 2, 0], ()),
    "one cluster only": (2, [0, 0, 7, 0, 0, 0], ()),
    "allowed models": (3, [1, 1, 1, 1, 1, 1], ("m/model1", "m/model4", "m/model6")),
    "one allowed model": (4, [3, 1, 4, 1, 5, 9], ("m/model2",)),
}


@pytest.mark.parametrize("case", CASES)
def test_weighted_frontier_matches_the_router_bias_by_bias(case: str) -> None:
    seed, counts, models = CASES[case]
    doc = document(seed)
    router = ProfileRouter(doc.to_profile())
    weights = np.array(counts, dtype=np.float64)
    points = weighted_frontier(doc, weights, models)
    assert points.low[0] == 0.0 and points.high[-1] == 1.0
    absent = weights == 0
    assert np.all(points.choices[:, absent] == -1)
    starts = np.array([bits_of(b) for b in points.low])
    near = np.concatenate([starts - 1, starts, starts + 1])
    grid = np.linspace(0, ONE_BITS, 400).astype(np.int64)
    for bits in np.unique(np.clip(np.concatenate([near, grid]), 0, ONE_BITS)):
        t = np.searchsorted(starts, bits, side="right") - 1
        price, error = routed_mean(router, weights, float(biases_of(bits)), models)
        assert points.prices[t] == pytest.approx(price, abs=1e-12), (case, bits)
        assert points.errors[t] == pytest.approx(error, abs=1e-7), (case, bits)


@pytest.mark.parametrize("case", CASES)
def test_the_smallest_bias_within_a_price_is_the_first_that_fits(case: str) -> None:
    seed, counts, models = CASES[case]
    doc = document(seed)
    router = ProfileRouter(doc.to_profile())
    weights = np.array(counts, dtype=np.float64)
    points = weighted_frontier(doc, weights, models)
    for max_price in np.unique(points.prices):
        t = points.within(float(max_price))
        assert t is not None
        bits = bits_of(float(points.low[t]))
        assert routed_mean(router, weights, float(biases_of(bits)), models)[0] <= max_price + 1e-12
        if bits > 0:  # one float32 step smaller routes dearer than the price allows
            assert (
                routed_mean(router, weights, float(biases_of(bits - 1)), models)[0]
                > max_price + 1e-12
            )
    assert points.within(float(points.prices.min()) - 1e-9) is None


@pytest.mark.parametrize(
    ("weights", "models", "message"),
    [
        ([1, 2, 3], (), "6 non-negative counts"),
        ([0, 0, 0, 0, 0, 0], (), "not all zero"),
        ([1, -1, 1, 1, 1, 1], (), "non-negative"),
        ([1, 1, 1, 1, 1, 1], ("m/nope",), "unknown model ids: m/nope"),
    ],
)
def test_weights_and_models_are_checked(
    weights: list[int], models: tuple[str, ...], message: str
) -> None:
    with pytest.raises(ValueError, match=message):
        weighted_frontier(document(1), weights, models)
