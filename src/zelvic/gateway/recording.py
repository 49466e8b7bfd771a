"""Every routed request's decision: a sortable, unguessable id for the client (the
`x-zelvic-decision-id` header, `decision_id` in /v1/route's answer) and, with a `[store]`, a
record of the decision and its answer handed to the store's writer thread. Recording never
waits on the database and never fails a request; the prompt's text is never recorded."""

from __future__ import annotations

import time

from zelvic.calling.money import usd
from zelvic.config.settings import Client
from zelvic.gateway.exchange import Exchange
from zelvic.gateway.state import Serving
from zelvic.gateway.storelink import StoreLink
from zelvic.routing import Decision
from zelvic.store import DecisionIds, DecisionRecord


class Recorder:
    def __init__(self, link: StoreLink, encoder_precision: str) -> None:
        self.ids = DecisionIds()
        self.link = link
        self.encoder_precision = encoder_precision

    def new_id(self) -> str:
        return self.ids.new()

    def chat(self, exchange: Exchange) -> None:
        """Queues the record of a routed chat completion, from its exchange."""
        decision, decision_id = exchange.decision, exchange.decision_id
        if decision is None or decision_id is None:
            return  # a pinned model: nothing was decided
        answered = exchange.answered and exchange.usage is not None
        usage = exchange.usage if answered else None
        started = exchange.arrived
        ended = exchange.head_at or time.perf_counter()
        self.put(
            decision_id, exchange.serving, decision, exchange.client,
            kind="chat", encoded=True, latency=ended - started,
            answering=exchange.answering, fallbacks=exchange.fallbacks, status=exchange.status,
            prompt_tokens=None if usage is None else usage.prompt_tokens,
            completion_tokens=None if usage is None else usage.completion_tokens,
            cost=None if not answered or exchange.cost is None else usd(exchange.cost),
        )  # fmt: skip

    def route(
        self,
        decision_id: str,
        serving: Serving,
        decision: Decision,
        client: Client,
        encoded: bool,
        latency: float,
    ) -> None:
        """Queues the record of a /v1/route decision (no upstream was called)."""
        self.put(decision_id, serving, decision, client, "route", encoded, latency)

    def put(
        self,
        decision_id: str,
        serving: Serving,
        decision: Decision,
        client: Client,
        kind: str,
        encoded: bool,
        latency: float,
        answering: str | None = None,
        fallbacks: int = 0,
        status: int | None = None,
        prompt_tokens: int | None = None,
        completion_tokens: int | None = None,
        cost: float | None = None,
    ) -> None:
        if not self.link.on:
            return
        facts = serving.facts
        self.link.put(
            DecisionRecord(
                id=decision_id,
                created_ms=time.time_ns() // 1_000_000,
                kind=kind,
                profile_digest=facts.digest,
                clusters_digest=facts.clusters,
                encoder=f"{serving.embedding_model} ({self.encoder_precision})"
                if encoded
                else None,
                cluster_id=decision.cluster_id,
                cluster_distance=decision.cluster_distance,
                cost_bias=decision.cost_bias,
                candidates=(decision.selected_model, *decision.alternatives),
                chosen_model=decision.selected_model,
                answering_model=answering,
                fallbacks=fallbacks,
                status=status,
                client=client.record_name,
                prompt_tokens=prompt_tokens,
                completion_tokens=completion_tokens,
                cost_usd=cost,
                latency_ms=latency * 1000,
            )
        )
