"""Money as integers: every amount is a whole number of nano-dollars (10^-9 USD), so that sums of
reservations and their returns come back to exactly zero however many cycles they go through,
and a model's price (USD per million tokens, as profiles give it) is a whole number of
nano-dollars per token up to three decimals of its USD figure: prices are rounded to that once,
when a profile is loaded."""

from __future__ import annotations

import math
from collections.abc import Mapping
from dataclasses import dataclass

from zelvic.calling.usage import Usage

NANOS_PER_USD = 10**9
# USD per million tokens to nano-dollars per token.
NANOS_PER_TOKEN_PER_USD_PER_MILLION = 1_000


@dataclass(frozen=True)
class Price:
    """A model's price in nano-dollars per input and per output token."""

    input: int
    output: int

    @classmethod
    def per_million(cls, input_usd: float, output_usd: float) -> Price:
        """From USD per million tokens (a profile's or a models file's prices)."""
        return cls(per_token(input_usd), per_token(output_usd))

    def cost(self, usage: Usage) -> int:
        """What `usage` costs, in nano-dollars: the one cost formula."""
        return usage.prompt_tokens * self.input + usage.completion_tokens * self.output

    @staticmethod
    def dearest(prices: list[Price]) -> Price:
        """The highest input and output prices of `prices` (each may be another model's)."""
        return Price(max(p.input for p in prices), max(p.output for p in prices))


FREE = Price(0, 0)
Prices = Mapping[str, Price]  # by model id


def per_token(usd_per_million: float) -> int:
    if not math.isfinite(usd_per_million) or usd_per_million < 0:
        raise ValueError(f"a price must be a finite number >= 0, got {usd_per_million}")
    return round(usd_per_million * NANOS_PER_TOKEN_PER_USD_PER_MILLION)


def usd(nanos: int) -> float:
    return nanos / NANOS_PER_USD


def nanos(amount_usd: float) -> int:
    """A USD amount (a budget, a cap) in nano-dollars, rounded down: a cap never grows."""
    return math.floor(amount_usd * NANOS_PER_USD)
