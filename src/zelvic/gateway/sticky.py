"""Conversations keep their model (`[gateway] sticky_seconds` > 0): a conversation is routed
once, and its later turns go to the model that answered its first while that model stays
allowed (the client's models, the request's own list), able (its capabilities) and of the same
clusters, until the conversation has been idle `sticky_seconds`.

A conversation is recognised by its opening, the messages up to and including its first user
message, or by the client's `x-zelvic-session` header; with its client, and the cost bias the
request names (another bias asks for another routing). Only a 16-byte hash of these is kept,
never a text. The table is this process's own: an LRU of at most `sticky_max_conversations`
conversations, the least recently seen dropped first (an idle one as soon as a turn is added).

A later turn is not embedded: its decision is its conversation's, recorded with the cluster,
distance and cost bias of the first, so that refits and spend targets count it where its
conversation belongs."""

from __future__ import annotations

import time
from collections import OrderedDict
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from hashlib import blake2b
from typing import Any

import orjson

from zelvic.config.settings import ForwardSettings
from zelvic.gateway.exchange import Exchange
from zelvic.gateway.metrics import GatewayMetrics
from zelvic.routing import Decision

SESSION_HEADER = "x-zelvic-session"


@dataclass(slots=True)
class Pin:
    """A conversation's model, then the other candidates of its decision (its fallbacks), and
    what its first decision was made with."""

    ranked: tuple[str, ...]
    cluster_id: int
    cluster_distance: float
    cost_bias: float
    clusters: str  # the digest of the profile's clusters the decision was made with
    seen: float = 0.0  # when its conversation last had a turn, on the table's clock


def opening(messages: Sequence[Any]) -> list[Any]:
    """The messages up to and including the first user message."""
    for index, message in enumerate(messages):
        if isinstance(message, dict) and message.get("role") == "user":
            return list(messages[: index + 1])
    return list(messages)


def conversation_key(
    client: str, cost_bias: float | None, messages: Sequence[Any], session: str | None
) -> bytes:
    """The hash a conversation is known by: its client, the bias it names, and its session
    header or else its opening."""
    began: Any = ["session", session] if session else ["opening", opening(messages)]
    return blake2b(orjson.dumps([client, cost_bias, began]), digest_size=16).digest()


class StickyTable:
    """The pins of at most `capacity` conversations, least recently seen first; a pin idle more
    than `idle_seconds` is never found again."""

    def __init__(
        self, idle_seconds: float, capacity: int, clock: Callable[[], float] = time.monotonic
    ) -> None:
        self.idle_seconds = idle_seconds
        self.capacity = capacity
        self.clock = clock
        self.pins: OrderedDict[bytes, Pin] = OrderedDict()

    def __len__(self) -> int:
        return len(self.pins)

    def find(self, key: bytes) -> tuple[Pin | None, str]:
        """The conversation's pin, seen now, and "hit"; or None and "new" or "expired"."""
        pin = self.pins.get(key)
        if pin is None:
            return None, "new"
        now = self.clock()
        if now - pin.seen > self.idle_seconds:
            del self.pins[key]
            return None, "expired"
        pin.seen = now
        self.pins.move_to_end(key)
        return pin, "hit"

    def keep(self, key: bytes, pin: Pin) -> int:
        """Pins a conversation, seen now; drops the idle ones, then the least recently seen past
        the capacity. How many were dropped before their time (for want of room)."""
        now = self.clock()
        pin.seen = now
        pins = self.pins
        pins[key] = pin
        pins.move_to_end(key)
        while pins:
            oldest = next(iter(pins.values()))
            if now - oldest.seen <= self.idle_seconds:
                break
            pins.popitem(last=False)
        evicted = 0
        while len(pins) > self.capacity:
            pins.popitem(last=False)
            evicted += 1
        return evicted


class Conversations:
    """The gateway process's sticky conversations, with their metrics."""

    def __init__(
        self,
        settings: ForwardSettings,
        metrics: GatewayMetrics,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self.on = settings.sticky_seconds > 0
        self.table = StickyTable(settings.sticky_seconds, settings.sticky_max_conversations, clock)
        self.metrics = metrics
        metrics.sticky_conversations.set_function(self.table.__len__)

    def key(self, exchange: Exchange, session: str | None) -> bytes:
        chat = exchange.chat
        bias = chat.options.cost_bias if chat.bias_named else None
        return conversation_key(exchange.client.name, bias, chat.forward["messages"], session)

    def follow(self, key: bytes, exchange: Exchange) -> Decision | None:
        """The decision of the conversation `key` for this turn (its model first, then those of
        its fallbacks this turn may use), or None when it is routed afresh."""
        pin, outcome = self.table.find(key)
        if pin is not None:
            serving = exchange.serving
            allowed = exchange.chat.options.models or serving.router.model_ids
            if pin.ranked[0] in allowed and pin.clusters == serving.facts.clusters:
                self.metrics.sticky("hit").inc()
                ranked = [m for m in pin.ranked if m in allowed]
                return Decision(
                    ranked[0], ranked[1:], pin.cluster_id, pin.cluster_distance, pin.cost_bias
                )
            outcome = "left"
        self.metrics.sticky(outcome).inc()
        return None

    def keep(self, key: bytes, exchange: Exchange, ranked: Sequence[str]) -> None:
        """After a turn routed afresh: the model that answered it is the conversation's, the
        decision's other candidates (`ranked`) its fallbacks. Nothing is kept when no model
        answered."""
        decision, answering = exchange.decision, exchange.answering
        if decision is None or answering is None or not exchange.answered:
            return
        pin = Pin(
            (answering, *(m for m in ranked if m != answering)),
            decision.cluster_id,
            decision.cluster_distance,
            decision.cost_bias,
            exchange.serving.facts.clusters,
        )
        evicted = self.table.keep(key, pin)
        if evicted:
            self.metrics.sticky_evicted.inc(evicted)
