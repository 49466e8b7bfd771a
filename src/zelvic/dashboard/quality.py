"""Expected quality of routed traffic, as the toolkit estimates it (`zelvic.toolkit.estimates`):
with the profile's cross-fitted estimates, a chosen model's error rate plus the out-of-fold
optimism of the choice at its cost bias; without them, the profile's own rates (in-sample,
optimistic). One model serves the frontier and the clients' operating points alike, so that a
client's point and the curve are measured with the same ruler.

The frontier is the toolkit's exact one (`zelvic.toolkit.frontier`): every cluster's choice as
a step function of the bias. Those steps and the optimism at each of their operating points do
not depend on the traffic, only on the profile, so they are computed once per profile (about
60 ms for 40 clusters and nine models) and kept: a page then weighs them by the window's
traffic per cluster in well under a millisecond."""

from __future__ import annotations

import math
import threading
from collections import OrderedDict
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from zelvic.dashboard.model import Frontier, FrontierPoint, ModelPoint, OperatingPoint
from zelvic.profiles import ProfileDocument, RoutingSettings, profile_digest
from zelvic.toolkit.estimates import CrossFitted
from zelvic.toolkit.frontier import choice_steps, operating_points
from zelvic.toolkit.scorer import Scorer

# The optimism of at most this many distinct biases is kept per profile.
OPTIMISM_CACHE = 4096
PROFILES_KEPT = 4  # profiles whose steps are kept (a reload keeps the old one a while)


@dataclass(frozen=True)
class ProfileSteps:
    """Every operating point of the profile over all its clusters: point t holds from bias
    `low[t]` to `high[t]` and chooses `choices[t, c]` for cluster c, whose expected error is
    `errors[t, c]` (NaN where the model has no graded evidence)."""

    low: np.ndarray
    high: np.ndarray
    choices: np.ndarray
    errors: np.ndarray


class QualityModel:
    def __init__(self, document: ProfileDocument, estimates: CrossFitted | None) -> None:
        self.document = document
        self.rates = document.error_rates.astype(np.float64)
        self.prices = document.prices
        self.index = {model: j for j, model in enumerate(document.model_ids)}
        self.estimates = estimates
        self.scorer = Scorer.of(document)
        self.unknown = np.array(
            [estimates is not None and m in estimates.unknown for m in document.model_ids]
        )
        self.optimisms: dict[float, np.ndarray] = {}
        self.lock = threading.RLock()  # a kept model may serve two pages at once
        self._steps: ProfileSteps | None = None
        if estimates is None:
            self.description = "in-sample: the profile's own error rates (optimistic)"
        else:
            self.description = (
                f"cross-fitted: the profile's error rates corrected by their out-of-fold "
                f"optimism ({estimates.folds} folds)"
            )

    def optimism(self, bias: float) -> np.ndarray:
        """Per cluster, the out-of-fold optimism of the choice at `bias` (0 without
        estimates)."""
        if self.estimates is None:
            return np.zeros(self.document.n_clusters)
        key = float(np.float32(min(max(bias, 0.0), 1.0)))  # as the router receives it
        found = self.optimisms.get(key)
        if found is None:
            found = self.estimates.optimism(self.scorer, key)
            with self.lock:
                if len(self.optimisms) < OPTIMISM_CACHE:
                    self.optimisms[key] = found
        return found

    def errors(self, bias: float, chosen: np.ndarray, clusters: np.ndarray) -> np.ndarray:
        """The expected error of each row routed at `bias` to models `chosen` (indices in
        profile order) in `clusters`; NaN where the model has no graded evidence."""
        errors = np.clip(self.rates[clusters, chosen] + self.optimism(bias)[clusters], 0.0, 1.0)
        expected: np.ndarray = np.where(self.unknown[chosen], np.nan, errors)
        return expected

    def operating_point(
        self, decisions: Sequence[tuple[int, str, float, int]]
    ) -> OperatingPoint | None:
        """The mean price and expected quality of decisions given as (cluster, chosen model,
        cost bias, how many); those of a model or cluster the profile lacks are left out."""
        kept = [
            (cluster, self.index[model], bias, count)
            for cluster, model, bias, count in decisions
            if model in self.index and 0 <= cluster < self.document.n_clusters and count > 0
        ]
        if not kept:
            return None
        clusters, chosen, biases, counts = (np.array(column) for column in zip(*kept, strict=True))
        errors = np.empty(len(kept))
        for bias in np.unique(biases):
            rows = biases == bias
            errors[rows] = self.errors(float(bias), chosen[rows], clusters[rows])
        total = int(counts.sum())
        price = float(self.prices[chosen] @ counts / total)
        return OperatingPoint(price, float(1.0 - errors @ counts / total), total)

    @property
    def steps(self) -> ProfileSteps:
        with self.lock:
            if self._steps is None:
                points = operating_points(choice_steps(self.scorer, self.document.error_rates))
                clusters = np.arange(self.document.n_clusters)
                errors = np.stack(
                    [self.errors(float(low), choice, clusters)
                     for low, choice in zip(points.low, points.choices, strict=True)]
                )  # fmt: skip
                self._steps = ProfileSteps(points.low, points.high, points.choices, errors)
            return self._steps

    def frontier(self, weights: np.ndarray, mix: str) -> Frontier:
        """The profile's exact frontier over traffic with `weights` per cluster (as
        `zelvic.toolkit.frontier.weighted_frontier` computes it): each operating point's mean
        price and expected quality, and each model's alone."""
        steps = self.steps
        present = np.flatnonzero(weights > 0)
        share = weights[present] / weights[present].sum()
        choices = steps.choices[:, present]
        # Points that differ only in clusters without traffic are one point for this traffic.
        first = np.ones(len(choices), dtype=bool)
        first[1:] = (choices[1:] != choices[:-1]).any(axis=1)
        starts = np.flatnonzero(first)
        ends = np.append(starts[1:] - 1, len(choices) - 1)
        prices = self.prices[choices[starts]] @ share
        qualities = 1.0 - steps.errors[starts][:, present] @ share
        points = tuple(
            FrontierPoint(float(steps.low[s]), float(steps.high[e]), float(p), float(q))
            for s, e, p, q in zip(starts, ends, prices, qualities, strict=True)
        )
        models = []
        for j, model in enumerate(self.document.model_ids):
            alone = math.nan if self.unknown[j] else float((1.0 - self.rates[present, j]) @ share)
            models.append(ModelPoint(model, float(self.prices[j]), alone))
        return Frontier(points, tuple(models), self.description, mix)


_kept: OrderedDict[tuple[str, RoutingSettings, int], tuple[QualityModel, CrossFitted | None]] = (
    OrderedDict()
)
_kept_lock = threading.Lock()


def quality_model(document: ProfileDocument, estimates: CrossFitted | None) -> QualityModel:
    """The quality model of a profile with its estimates, kept for the next page: a served
    profile is drawn again and again."""
    # The digest covers the clusters, models, prices and rates; the routing settings (the
    # lambda range) change the choices too. The entry holds `estimates`, so its id stays its.
    key = (profile_digest(document), document.routing, id(estimates))
    with _kept_lock:
        found = _kept.get(key)
        if found is not None:
            _kept.move_to_end(key)
            return found[0]
        model = QualityModel(document, estimates)
        _kept[key] = (model, estimates)
        while len(_kept) > PROFILES_KEPT:
            _kept.popitem(last=False)
        return model
