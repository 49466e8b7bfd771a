"""Choosing the cost bias for a budget or a quality floor on a sample of traffic.

The sample is routed once per operating point of its exact frontier (`zelvic.toolkit.frontier`):
the ranges of cost biases over which no choice changes. Each point's mean price is exact (the
chosen models' blended prices); its quality is expected, by one of the estimates of
`zelvic.toolkit.estimates`, and every result names the estimate it used. A budget takes the
smallest bias whose mean price fits it, the most accurate routing that does; a floor takes the
largest bias before the expected quality first falls below it. Where the estimate knows no
quality (models nobody has graded yet) the quality is NaN, and a floor cannot be met.

The estimates beside a profile are described by what they hold (`sidecar_estimate`): a
profile `zelvic init` started holds no graded evidence, and its figure is then no cross-fitted,
optimism-corrected quality but none at all; a model without held-out prompts is corrected by
nothing, and the description says so.
"""

from __future__ import annotations

from dataclasses import dataclass, replace

import numpy as np
from zelvic_core_ext import RouterProfile

from zelvic.profiles import ProfileDocument
from zelvic.routing import ProfileRouter
from zelvic.toolkit.estimates import CrossFitted, InSample, OutOfFold, QualityEstimate
from zelvic.toolkit.frontier import bits_of, first_within, route_frontier


@dataclass(frozen=True)
class Calibration:
    cost_bias: float
    bias_range: tuple[float, float]  # every bias in it routes the sample alike
    expected_price: float
    expected_quality: float
    shares: dict[str, float]
    estimate: str  # which estimate the quality is
    unknown: tuple[str, ...] = ()  # chosen models whose quality the estimate does not know


class Sample:
    """A traffic sample routed by one profile at every operating point of its frontier."""

    def __init__(
        self,
        profile: RouterProfile,
        embeddings: np.ndarray,
        estimate: QualityEstimate | None = None,
    ) -> None:
        router = ProfileRouter(profile)
        document = router.document
        self.ids = document.model_ids
        self.estimate = estimate or InSample(document.error_rates)
        features = router.prepare(embeddings)
        if len(features) == 0:
            raise ValueError("the traffic sample is empty")
        self.points = route_frontier(router, features)
        self.prices = document.prices[self.points.choices].mean(axis=1)

    def point_of(self, bias: float) -> int:
        """The operating point that holds at a cost bias in [0, 1]."""
        bits_of(bias)  # refuses a bias outside [0, 1]
        return int(np.searchsorted(self.points.low, float(np.float32(bias)), side="right") - 1)

    def at_point(self, t: int, bias: float) -> Calibration:
        chosen = self.points.choices[t]
        counts = np.bincount(chosen, minlength=len(self.ids))
        unknown = self.estimate.unknown if isinstance(self.estimate, OutOfFold) else None
        return Calibration(
            cost_bias=float(np.float32(bias)),
            bias_range=(float(self.points.low[t]), float(self.points.high[t])),
            expected_price=float(self.prices[t]),
            expected_quality=self.estimate.quality(bias, chosen, self.points.clusters),
            shares={m: n / len(chosen) for m, n in zip(self.ids, counts, strict=True) if n},
            estimate=self.estimate.description,
            unknown=tuple(
                m
                for j, m in enumerate(self.ids)
                if counts[j] and unknown is not None and unknown[j]
            ),
        )

    def measure(self, bias: float) -> Calibration:
        """The sample at one cost bias in [0, 1]."""
        return self.at_point(self.point_of(bias), bias)

    def lowest(self, t: int) -> Calibration:
        return self.at_point(t, float(self.points.low[t]))

    def highest(self, t: int) -> Calibration:
        return self.at_point(t, float(self.points.high[t]))


def calibrate(
    profile: RouterProfile,
    embeddings: np.ndarray,
    *,
    max_cost: float | None = None,
    min_quality: float | None = None,
    estimate: QualityEstimate | None = None,
) -> Calibration:
    """The smallest bias whose mean price is at most `max_cost`, or the largest bias before the
    expected quality first falls below `min_quality` (exactly one of the two)."""
    if (max_cost is None) == (min_quality is None):
        raise ValueError("give exactly one of max_cost and min_quality")
    sample = Sample(profile, embeddings, estimate)
    if max_cost is not None:
        fits = first_within(sample.prices, max_cost)
        if fits is None:
            raise ValueError(
                f"no cost bias meets a mean price of {max_cost:g}: "
                f"the cheapest routing costs {sample.prices.min():.6g}"
            )
        return sample.lowest(fits)
    assert min_quality is not None  # exactly one of the two was given
    qualities = [sample.highest(t) for t in range(len(sample.points))]
    if any(np.isnan(q.expected_quality) for q in qualities):
        raise ValueError(
            f"no quality floor can be met while the expected quality is unknown: "
            f"{sample.estimate.description}"
        )
    meets = np.array([q.expected_quality >= min_quality for q in qualities])
    if not meets.any():
        best = max(q.expected_quality for q in qualities)
        raise ValueError(
            f"no cost bias meets a quality of {min_quality:g}: "
            f"the most accurate routing expects {best:.6g}"
        )
    first = int(np.argmax(meets))
    misses = np.flatnonzero(~meets[first:])
    return qualities[first + int(misses[0]) - 1 if len(misses) else len(meets) - 1]


def sidecar_estimate(estimates: CrossFitted, document: ProfileDocument, source: str) -> OutOfFold:
    """The cross-fitted estimate of `estimates` (read from the file `source` names), described
    by what it can estimate: the models with held-out evidence are corrected for their
    optimism; those marked unknown (a prior, no graded evidence) get no quality; others without
    held-out prompts keep their own rates, uncorrected."""
    estimate = OutOfFold.of(estimates, document, source)
    held_out = estimates.counts.sum(axis=(0, 1))
    ids = document.model_ids
    unknown = [m for m in ids if m in estimates.unknown]
    uncorrected = [m for j, m in enumerate(ids) if not held_out[j] and m not in unknown]
    if not unknown and not uncorrected:
        return estimate
    corrected = [m for m in ids if m not in unknown and m not in uncorrected]
    parts = []
    if corrected:
        parts.append(
            f"cross-fitted for {', '.join(corrected)}: the profile's rates corrected by their "
            f"out-of-fold optimism ({estimates.folds} folds, {source})"
        )
    if uncorrected:
        parts.append(
            f"in-sample for {', '.join(uncorrected)}: {source} holds no held-out prompts to "
            "correct the profile's rates, optimistic for new prompts"
        )
    if unknown:
        parts.append(
            f"unknown for {', '.join(unknown)}: no graded evidence yet, the rates are zelvic "
            "init's prior"
        )
    if not corrected and not uncorrected:
        parts.insert(0, f"none: {source} holds no graded evidence")
    advice = "grade the sample and pass --scores, or grade prompts and refit"
    return replace(estimate, description=f"{'; '.join(parts)} ({advice})")
