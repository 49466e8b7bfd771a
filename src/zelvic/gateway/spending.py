"""What each answered chat completion cost: the upstream's `usage` (prompt and completion
tokens) at the answering model's prices in the profile, counted in /metrics by model and client
and, with a `[store]`, added to the client's spend of the day in the store (off the request
path, through the store's writer). An answer without usage is counted with an estimate of its
tokens from the text's length, and flagged so (in /metrics and in the store)."""

from __future__ import annotations

import time
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from datetime import UTC, datetime
from typing import Any, Protocol

from zelvic.gateway.metrics import GatewayMetrics
from zelvic.store import Spend
from zelvic.store.writer import StoreWriter

# A rough mean over English text and chat markup, for answers whose upstream gave no usage.
CHARS_PER_TOKEN = 4
# The label of requests made without a key (no client keys configured).
ANONYMOUS = ""

Prices = Mapping[str, tuple[float, float]]  # USD per million input and output tokens, by model


@dataclass(frozen=True)
class Usage:
    prompt_tokens: int
    completion_tokens: int
    estimated: bool = False  # the upstream gave none: worked out from the text's length

    def cost(self, prices: tuple[float, float]) -> float:
        price_in, price_out = prices
        return (self.prompt_tokens * price_in + self.completion_tokens * price_out) / 1e6


def usage_of(value: Any) -> Usage | None:
    """An upstream's `usage` object as Usage, or None when it is missing or malformed."""
    if not isinstance(value, dict):
        return None
    prompt, completion = value.get("prompt_tokens"), value.get("completion_tokens")
    if isinstance(prompt, int) and isinstance(completion, int):
        if prompt >= 0 and completion >= 0 and bool not in (type(prompt), type(completion)):
            return Usage(prompt, completion)
    return None


def estimated_usage(prompt_chars: int, completion_chars: int) -> Usage:
    """Tokens guessed from lengths in characters, rounded up: spend is never guessed at 0 for
    an answer that said something."""
    return Usage(-(-prompt_chars // CHARS_PER_TOKEN), -(-completion_chars // CHARS_PER_TOKEN), True)


def prompt_chars(forward: Mapping[str, Any]) -> int:
    """The length of every message's text content, as sent upstream."""
    total = 0
    for message in forward.get("messages") or ():
        content = message.get("content") if isinstance(message, dict) else None
        if isinstance(content, str):
            total += len(content)
        elif isinstance(content, list):
            total += sum(
                len(part.get("text", ""))
                for part in content
                if isinstance(part, dict) and isinstance(part.get("text"), str)
            )
    return total


def utc_day(seconds: float) -> str:
    return datetime.fromtimestamp(seconds, UTC).strftime("%Y-%m-%d")


class SpendMeter:
    """Counts every answered request's spend; `writer` is the store's writer, if any, when the
    spend is settled (it is started after the app is made)."""

    def __init__(
        self,
        metrics: GatewayMetrics,
        writer: Callable[[], StoreWriter | None],
        clock: Callable[[], float] = time.time,
    ) -> None:
        self.metrics = metrics
        self.writer = writer
        self.clock = clock

    def settle(self, client: str | None, model: str, usage: Usage, prices: Prices) -> float:
        """Counts `usage` of `model` by `client`; its cost in USD."""
        name = ANONYMOUS if client is None else client
        usd = usage.cost(prices[model])
        self.metrics.spend_usd(model, name).inc(usd)
        self.metrics.tokens(model, name, "prompt").inc(usage.prompt_tokens)
        self.metrics.tokens(model, name, "completion").inc(usage.completion_tokens)
        if usage.estimated:
            self.metrics.usage_estimated(model, name).inc()
        writer = self.writer()
        if writer is not None:
            writer.put(
                Spend(
                    name, model, utc_day(self.clock()), usd, usage.prompt_tokens,
                    usage.completion_tokens, 1, int(usage.estimated),
                )
            )  # fmt: skip
        return usd


def answer_chars(answer: Mapping[str, Any]) -> int:
    """The length of a whole answer's text, over its choices."""
    total = 0
    for choice in answer.get("choices") or ():
        message = choice.get("message") if isinstance(choice, dict) else None
        content = message.get("content") if isinstance(message, dict) else None
        if isinstance(content, str):
            total += len(content)
    return total


class Settles(Protocol):
    def settle(self, usd: float) -> None: ...


@dataclass
class Bill:
    """Who pays for one chat completion, at which prices, and the length of what it sent (for
    an estimate when the answer has no usage). Once settled, `reported` holds the usage the
    upstream reported and its cost (None when there was none and the spend is an estimate):
    what the decision's record keeps."""

    meter: SpendMeter
    client: str | None
    prices: Prices
    prompt_chars: int
    reservation: Settles  # the request's hold on its client's budget
    reported: tuple[Usage, float] | None = field(default=None, init=False)

    def settle(self, model: str, usage: Any, answer_chars: int) -> float:
        """Counts the answer of `model` from its `usage`, estimated when that is missing."""
        reported = usage_of(usage)
        counted = reported or estimated_usage(self.prompt_chars, answer_chars)
        usd = self.meter.settle(self.client, model, counted, self.prices)
        self.reservation.settle(usd)
        self.reported = None if reported is None else (reported, usd)
        return usd
