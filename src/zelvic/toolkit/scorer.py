"""The core's model scores in numpy, to the bit (docs/scoring.md).

Every value is a 32-bit float and every operation rounds on its own, as the core computes them
(no fused multiply-add): normalised price = (price - cheapest) / (dearest - cheapest), 0 when all
models cost the same; lambda = (lambda_max - lambda_min) * bias + lambda_min; score = error rate
+ lambda * normalised price. The lowest score wins; among equal scores the model listed first,
as the core orders them.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike

from zelvic.profiles import ProfileDocument

F32 = np.float32


@dataclass(frozen=True)
class Scorer:
    """The scorer of one profile: its models' normalised prices and its lambda range."""

    normalised: np.ndarray  # float32, one per model in profile order
    lambda_min: np.float32
    lambda_max: np.float32

    @classmethod
    def of(cls, document: ProfileDocument) -> Scorer:
        prices = document.prices.astype(F32)  # blended prices are float32 values already
        if not np.all(np.isfinite(prices)):
            raise ValueError("model prices must be finite numbers")
        low, high = prices.min(), prices.max()
        spread = F32(high - low)
        normalised = (prices - low) / spread if spread > 0 else np.zeros_like(prices)
        routing = document.routing
        return cls(normalised, F32(routing.lambda_min), F32(routing.lambda_max))

    def reordered(self, order: ArrayLike) -> Scorer:
        """The same scorer over the models taken in `order` (indices into profile order)."""
        return Scorer(self.normalised[np.asarray(order)], self.lambda_min, self.lambda_max)

    def lambdas(self, biases: ArrayLike) -> np.ndarray:
        """Lambda at each cost bias, the bias first rounded to float32 as the core receives it."""
        span = F32(self.lambda_max - self.lambda_min)
        return span * np.asarray(biases, dtype=F32) + self.lambda_min

    def scores(self, rates: ArrayLike, biases: ArrayLike) -> np.ndarray:
        """Scores of error `rates` (..., models) at `biases` (broadcast against rates[..., 0])."""
        products = self.lambdas(biases)[..., np.newaxis] * self.normalised
        scores: np.ndarray = np.asarray(rates, dtype=F32) + products
        return scores

    def choices(self, rates: ArrayLike, biases: ArrayLike) -> np.ndarray:
        """Index of the winning model: lowest score, the first listed among equals."""
        return np.argmin(self.scores(rates, biases), axis=-1)
