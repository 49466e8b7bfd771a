"""Choosing the cost bias for a budget or a quality floor on a sample of traffic.

No grades are needed: the expected quality of a prompt is 1 minus the profile's error rate of
the chosen model in the prompt's cluster, and its price is the chosen model's blended price.
As the bias grows every prompt's choice moves to a model that is no dearer and no better, so
the sample's mean price falls and its expected quality falls with it; bisection over the bias
therefore finds the boundary of the budget or of the floor.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from zelvic_core_ext import RouterProfile

from zelvic.routing import ProfileRouter

BISECTION_STEPS = 30


@dataclass(frozen=True)
class Calibration:
    cost_bias: float
    expected_price: float
    expected_quality: float
    shares: dict[str, float]


class Sample:
    """A traffic sample routed by one profile, measured at any cost bias."""

    def __init__(self, profile: RouterProfile, embeddings: np.ndarray) -> None:
        self.router = ProfileRouter(profile)
        document = self.router.document
        self.ids = document.model_ids
        self.prices = {m.model_id: m.price for m in document.models}
        self.errors = {m.model_id: m.error_rates for m in document.models}
        self.features = self.router.prepare(embeddings)
        if len(self.features) == 0:
            raise ValueError("the traffic sample is empty")

    def measure(self, bias: float) -> Calibration:
        bias = float(np.float32(bias))
        routed = self.router.route_prepared(self.features, bias)
        chosen = [r.selected_model for r in routed]
        price = float(np.mean([self.prices[m] for m in chosen]))
        quality = float(
            np.mean(
                [1.0 - self.errors[m][r.cluster_id] for m, r in zip(chosen, routed, strict=True)]
            )
        )
        shares = {m: chosen.count(m) / len(chosen) for m in self.ids if m in chosen}
        return Calibration(bias, price, quality, shares)


def calibrate(
    profile: RouterProfile,
    embeddings: np.ndarray,
    *,
    max_cost: float | None = None,
    min_quality: float | None = None,
) -> Calibration:
    """The smallest bias whose expected mean price is at most `max_cost`, or the largest bias
    whose expected quality is at least `min_quality` (exactly one of the two)."""
    if (max_cost is None) == (min_quality is None):
        raise ValueError("give exactly one of max_cost and min_quality")
    sample = Sample(profile, embeddings)
    if max_cost is not None:
        cheapest = sample.measure(1.0)
        if cheapest.expected_price > max_cost:
            raise ValueError(
                f"no cost bias meets a mean price of {max_cost:g}: "
                f"the cheapest routing costs {cheapest.expected_price:.6g}"
            )
        if sample.measure(0.0).expected_price <= max_cost:
            return sample.measure(0.0)
        return bisect(sample, lambda c: c.expected_price <= max_cost, feasible_high=True)
    best = sample.measure(0.0)
    if best.expected_quality < min_quality:
        raise ValueError(
            f"no cost bias meets a quality of {min_quality:g}: "
            f"the most accurate routing expects {best.expected_quality:.6g}"
        )
    if sample.measure(1.0).expected_quality >= min_quality:
        return sample.measure(1.0)
    return bisect(sample, lambda c: c.expected_quality >= min_quality, feasible_high=False)


def bisect(sample: Sample, ok, feasible_high: bool) -> Calibration:
    """Bisects [0, 1] for the edge of the feasible side (high biases when `feasible_high`)."""
    low, high = 0.0, 1.0
    for _ in range(BISECTION_STEPS):
        mid = float(np.float32((low + high) / 2))
        if mid in (low, high):
            break
        if ok(sample.measure(mid)) == feasible_high:
            high = mid
        else:
            low = mid
    return sample.measure(high if feasible_high else low)
