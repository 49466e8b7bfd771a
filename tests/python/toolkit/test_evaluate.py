"""Cost-quality curves: the hull and AIQ on hand-checked curves, and an evaluation whose
router, oracle and baselines can be worked out by hand."""

from __future__ import annotations

import numpy as np
import pytest
from routing_data import MODELS, TRUE_ERRORS, synthetic_set

from zelvic.toolkit.curves import aiq, nondecreasing_hull
from zelvic.toolkit.evaluate import evaluate_profile, matching_bias
from zelvic.toolkit.train import TrainingSettings, train_profile

# (costs, qualities, c_min, c_max, hull corners, AIQ worked out by hand)
CURVES = [
    # (2, .6) lies under the chord from (1, .5) to (3, .9); (4, .8) is dominated.
    ([1, 2, 3, 4], [0.5, 0.6, 0.9, 0.8], 1, 5, [(1, 0.5), (3, 0.9)], (2 * 0.7 + 2 * 0.9) / 4),
    # A single point: nothing below its price, flat after it.
    ([2], [0.6], 0, 4, [(2, 0.6)], 0.6 * 2 / 4),
    # Equal prices keep the better point; a concave curve keeps every corner.
    ([0, 0, 1, 2], [0.2, 0.4, 0.7, 0.8], 0, 2, [(0, 0.4), (1, 0.7), (2, 0.8)], (0.55 + 0.75) / 2),
    # The range may end inside the hull.
    ([0, 2], [0.0, 1.0], 0, 1, [(0, 0.0), (2, 1.0)], 0.25),
]


@pytest.mark.parametrize(("costs", "qualities", "low", "high", "corners", "area"), CURVES)
def test_hull_and_aiq_on_hand_checked_curves(costs, qualities, low, high, corners, area) -> None:
    hc, hq = nondecreasing_hull(costs, qualities)
    assert list(zip(hc.tolist(), hq.tolist(), strict=True)) == corners
    assert aiq(costs, qualities, low, high) == pytest.approx(area)


def test_aiq_refuses_an_empty_range_or_curve() -> None:
    with pytest.raises(ValueError, match="positive width"):
        aiq([1], [0.5], 2, 2)
    with pytest.raises(ValueError, match="at least one point"):
        aiq([], [], 0, 1)


def test_evaluation_of_a_router_that_knows_the_topics() -> None:
    embeddings, scores, _ = synthetic_set()
    profile = train_profile(embeddings, scores, MODELS, TrainingSettings(3, shrinkage=0.0))
    test_emb, test_scores, _ = synthetic_set(seed=1)
    result = evaluate_profile(
        profile,
        test_emb,
        test_scores,
        biases=np.linspace(0, 1, 11),
        train_embeddings=embeddings,
        train_scores=scores,
    )
    prices = np.array([m.price for m in MODELS])
    singles = result.single_models()
    for j, model in enumerate(result.model_ids):
        assert singles[model].qualities[0] == pytest.approx(1 - TRUE_ERRORS[:, j].mean())
        assert singles[model].costs[0] == pytest.approx(prices[j])
    router = result.curves["trained router"]
    # Bias 0: the most accurate model of every topic, the cheapest among equals (profile order).
    assert router.qualities[0] == pytest.approx(1 - TRUE_ERRORS.min(axis=1).mean())
    assert router.costs[0] == pytest.approx((prices[0] + prices[2] + prices[2]) / 3)
    assert router.shares[0] == pytest.approx({"p/cheap": 1 / 3, "q/best": 2 / 3})
    # Bias 1, lambda 2: "mid" costs 2 * 0.5 / 3.9 more than "cheap" but errs less in topics 1, 2.
    assert router.shares[-1] == pytest.approx({"p/cheap": 1 / 3, "p/mid": 2 / 3})
    assert router.qualities[-1] == pytest.approx(1 - (0.0 + 0.2 + 0.6) / 3)
    assert np.all(np.diff(router.costs) <= 1e-12)  # a higher bias never costs more
    oracle = result.curves["oracle"]
    assert oracle.qualities[0] == pytest.approx(test_scores.max(axis=1).mean())
    assert oracle.qualities[0] > router.qualities[0]
    for name in ("trained router", "20-NN router", "random", "mix of single models"):
        assert result.curves[name].aiq <= oracle.aiq + 1e-12, name
    assert result.curves["trained router"].aiq > result.curves["mix of single models"].aiq
    bias, quality, price, model = matching_bias(result)
    # Up to bias 0.1 the router keeps "best" where it matters; at 0.2 topic 1 goes to "mid".
    assert (model, bias) == ("q/best", pytest.approx(0.1))
    assert quality == pytest.approx(singles["q/best"].qualities[0])
    assert price < singles["q/best"].costs[0]


def test_evaluation_refuses_mismatched_scores() -> None:
    embeddings, scores, _ = synthetic_set()
    profile = train_profile(embeddings, scores, MODELS, TrainingSettings(3))
    with pytest.raises(ValueError, match="embeddings have 90 rows but the scores has 89 prompts"):
        evaluate_profile(profile, embeddings, scores[1:])
    with pytest.raises(ValueError, match="scores have 2 columns but the profile has 3 models"):
        evaluate_profile(profile, embeddings, scores[:, :2])


def test_exact_frontiers_hold_every_grid_point() -> None:
    embeddings, scores, _ = synthetic_set()
    profile = train_profile(embeddings, scores, MODELS, TrainingSettings(3, shrinkage=4.0))
    test_emb, test_scores, _ = synthetic_set(seed=1)
    knn = {"train_embeddings": embeddings, "train_scores": scores}
    exact = evaluate_profile(profile, test_emb, test_scores, **knn)
    grid = evaluate_profile(profile, test_emb, test_scores, biases=np.linspace(0, 1, 301), **knn)
    assert exact.exact and not grid.exact
    for name in ("trained router", "oracle", "20-NN router"):
        frontier, sampled = exact.curves[name], grid.curves[name]
        assert frontier.biases[0] == 0.0 and frontier.bias_ends[-1] == 1.0
        assert np.all(frontier.biases[1:] > frontier.bias_ends[:-1])
        for bias, cost, quality in zip(
            sampled.biases, sampled.costs, sampled.qualities, strict=True
        ):
            t = np.searchsorted(frontier.biases, bias, side="right") - 1
            assert frontier.biases[t] <= bias <= frontier.bias_ends[t]
            assert (frontier.costs[t], frontier.qualities[t]) == pytest.approx((cost, quality))
        assert frontier.aiq >= sampled.aiq - 1e-12
