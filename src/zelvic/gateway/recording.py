"""Every routed request's decision: a sortable id for the client (the `x-zelvic-decision-id`
header, `decision_id` in /v1/route's answer) and, with a `[store]` configured, a record of the
decision and its answer handed to the store's writer thread. Recording never waits on the
database and never fails a request; the prompt's text is never recorded."""

from __future__ import annotations

import asyncio
import logging
import time
from collections.abc import Iterator
from dataclasses import dataclass

from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, Metric
from prometheus_client.registry import Collector
from starlette.requests import Request
from starlette.responses import Response

from zelvic.gateway.auth import client_index
from zelvic.gateway.config import GatewayConfig, StoreSettings
from zelvic.gateway.errors import GatewayError
from zelvic.gateway.metrics import GatewayMetrics
from zelvic.gateway.spending import Usage
from zelvic.gateway.state import Serving
from zelvic.routing import Decision
from zelvic.store import (
    DecisionEnd,
    DecisionIds,
    DecisionRecord,
    Outcome,
    Store,
    StoreUnavailable,
)
from zelvic.store.writer import StoreWriter
from zelvic.toolkit.estimates import clusters_digest, profile_digest

log = logging.getLogger("zelvic.gateway")

DECISION_HEADER = "x-zelvic-decision-id"


@dataclass(frozen=True)
class ProfileFacts:
    """What a record needs of the profile in service, worked out once per profile."""

    digest: str
    clusters: str
    prices: dict[str, tuple[float, float]]  # USD per million input and output tokens

    @classmethod
    def of(cls, serving: Serving) -> ProfileFacts:
        document = serving.router.document
        prices = {
            m.model_id: (m.cost_per_1m_input_tokens, m.cost_per_1m_output_tokens)
            for m in document.models
        }
        return cls(profile_digest(document), clusters_digest(document), prices)


def check_store(settings: StoreSettings) -> None:
    """At start-up: the store's schema is current (migrated first if the configuration says
    so). A store that cannot be reached now only logs: the writer reaches it later."""
    try:
        with Store.open(settings.url, migrate=settings.migrate) as store:
            if store.migrated:
                log.info("store %s migrated to schema version %d", store.url, store.migrated[-1])
    except StoreUnavailable as error:
        log.warning("%s; the gateway serves and records once it is reachable", error)


class Recorder:
    def __init__(self, config: GatewayConfig, metrics: GatewayMetrics) -> None:
        self.ids = DecisionIds()
        self.settings = config.store
        self.config = config
        self.encoder_precision = config.gateway.embed_precision
        self.writer: StoreWriter | None = None
        self.facts: tuple[Serving | None, ProfileFacts | None] = (None, None)
        if self.settings is not None:
            check_store(self.settings)
            metrics.registry.register(WriterMetrics(self))

    def start(self) -> None:
        if self.settings is not None and self.writer is None:
            self.writer = StoreWriter(self.settings.url, self.settings.writer)

    def close(self) -> None:
        if self.writer is not None:
            self.writer.close()
            self.writer = None

    def new_id(self) -> str:
        return self.ids.new()

    def profile_facts(self, serving: Serving) -> ProfileFacts:
        last, facts = self.facts
        if last is not serving or facts is None:
            facts = ProfileFacts.of(serving)
            self.facts = (serving, facts)
        return facts

    def client(self, request: Request) -> str | None:
        client = self.config.client(client_index(request.scope))
        return None if client is None else client.name

    def record(
        self,
        decision_id: str,
        request: Request,
        serving: Serving,
        decision: Decision,
        started: float,
        *,
        kind: str,
        encoded: bool = True,
        answer: Response | GatewayError | None = None,
        reported: tuple[Usage, float] | None = None,
    ) -> None:
        """Queues the record of a decision (nothing without a store). `answer` is the chat
        completion's response, or the error it ended with, and `reported` the usage its upstream
        reported with its cost; `started` a perf_counter time."""
        writer = self.writer
        if writer is None:
            return
        facts = self.profile_facts(serving)
        answering = fallbacks = status = prompt_tokens = completion_tokens = cost = None
        if isinstance(answer, GatewayError):
            status = answer.status
            fallbacks = answer.headers.get("x-zelvic-fallbacks")
        elif answer is not None:
            status = answer.status_code
            answering = answer.headers.get("x-zelvic-model")
            fallbacks = answer.headers.get("x-zelvic-fallbacks")
            if answering is not None and 200 <= status < 300 and reported is not None:
                usage, cost = reported
                prompt_tokens, completion_tokens = usage.prompt_tokens, usage.completion_tokens
        writer.put(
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
                fallbacks=int(fallbacks or 0),
                status=status,
                client=self.client(request),
                prompt_tokens=prompt_tokens,
                completion_tokens=completion_tokens,
                cost_usd=cost,
                latency_ms=(time.perf_counter() - started) * 1000,
            )
        )

    def ended(
        self, decision_id: str, status: int | None, reported: tuple[Usage, float] | None
    ) -> None:
        """Queues what became known of a decision's answer after its record was queued (a
        stream's final status when it was cut, its usage with its last chunk and their cost),
        to be set on its record once written."""
        writer = self.writer
        if writer is None or (status is None and reported is None):
            return
        if reported is None:
            writer.put(DecisionEnd(decision_id, status))
        else:
            usage, usd = reported
            writer.put(
                DecisionEnd(decision_id, status, usage.prompt_tokens, usage.completion_tokens, usd)
            )

    async def outcome(self, decision_id: str, score: float, request: Request) -> bool:
        """Records a client's outcome of a decision; False when the store knows no such
        decision. StoreUnavailable when there is no store or it cannot take it now."""
        writer = self.writer
        if writer is None:
            raise StoreUnavailable("the gateway has no [store] to record outcomes in")
        future = writer.put_outcome(Outcome(decision_id, score, "feedback", self.client(request)))
        return await asyncio.wrap_future(future)


class WriterMetrics(Collector):
    """The writer's counters, read when /metrics is rendered (the writer thread only adds)."""

    def __init__(self, recorder: Recorder) -> None:
        self.recorder = recorder

    def collect(self) -> Iterator[Metric]:
        writer = self.recorder.writer
        counts = (0, 0, 0, 0, 0, 0, 0, 0) if writer is None else (
            writer.written, writer.dropped, writer.failed, writer.spends_written,
            writer.spends_failed, writer.graded_written, writer.graded_failed, writer.pending,
        )  # fmt: skip
        for name, text, value in zip(
            ("rows_written", "rows_dropped", "rows_failed", "spend_rows_written",
             "spend_rows_failed", "graded_rows_written", "graded_rows_failed"),
            (
                "Decision rows written to the store",
                "Rows (decisions, how streams ended, spend, graded prompts) dropped because the "
                "store's write queue was full",
                "Decision rows (or how a stream ended, set later) whose write to the store failed",
                "Spend rows (one per answered request) added to the store's counters",
                "Spend rows whose write to the store failed: that spend is not in the store",
                "Graded prompts (shadow grading's) written to the store",
                "Graded prompts whose write to the store failed: they are lost",
            ),
            counts,
            strict=False,
        ):  # fmt: skip
            yield CounterMetricFamily(f"zelvic_gateway_store_{name}", text, value=value)
        yield GaugeMetricFamily(
            "zelvic_gateway_store_queue", "Rows waiting for the store's writer", value=counts[-1]
        )
