"""POST /v1/chat/completions: route the last user prompt, forward the request to the chosen
model's upstream, move on to the route's alternatives when an upstream fails before anything
reached the client, and relay the answer (whole, or as a stream chunk by chunk) under the id
of the model that answered."""

from __future__ import annotations

from collections.abc import AsyncIterator, Mapping
from time import perf_counter
from typing import Any

import orjson
from starlette.requests import Request
from starlette.responses import Response, StreamingResponse
from starlette.types import Receive, Scope, Send

from zelvic.gateway.access import ENDED_KEY
from zelvic.gateway.auth import client_index
from zelvic.gateway.budgets import Budgets, max_tokens_of
from zelvic.gateway.config import Client, Target
from zelvic.gateway.drain import CUT_STATUS, Drain, StreamCut
from zelvic.gateway.errors import GatewayError
from zelvic.gateway.metrics import GatewayMetrics
from zelvic.gateway.outcome import (
    FailedTry,
    Verdict,
    every_try_failed,
    is_failed_try,
    relayed_headers,
    verdict,
)
from zelvic.gateway.parsing import ChatRequest, parse_chat, read_json
from zelvic.gateway.recording import DECISION_HEADER, Recorder
from zelvic.gateway.shadow import ShadowGrading, ShadowJob
from zelvic.gateway.spending import Bill, SpendMeter, answer_chars, prompt_chars
from zelvic.gateway.sse import ModelRewriter, error_event
from zelvic.gateway.state import Gateway, Serving
from zelvic.gateway.steering import Steering
from zelvic.gateway.upstream import UpstreamClient, UpstreamError, UpstreamResponse

PATH = "/v1/chat/completions"


class Clock:
    """Splits a request's time into the gateway's own and the time spent waiting on upstreams."""

    def __init__(self) -> None:
        self.started = perf_counter()
        self.upstream = 0.0

    def overhead(self) -> float:
        return perf_counter() - self.started - self.upstream


class UpstreamBroke(Exception):
    """An upstream failed after answering with a success status, before anything was relayed."""

    def __init__(self, reason: str) -> None:
        super().__init__(reason)
        self.reason = reason


class StreamEnd:
    """How a relayed stream ended when not as its status said: the status it is recorded with
    (502: its upstream failed after the first bytes reached the client)."""

    status: int | None = None


class RelayedStream(StreamingResponse):
    """A stream that leaves its ending in the request's scope for the access log and the
    metrics: a stream cut by its upstream is not recorded as the 200 its header said."""

    def __init__(
        self, content: AsyncIterator[bytes], end: StreamEnd, bill: Bill, **kwargs: Any
    ) -> None:
        super().__init__(content, **kwargs)
        self.end = end
        self.bill = bill

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        try:
            await super().__call__(scope, receive, send)
        finally:
            if self.end.status is not None:
                scope[ENDED_KEY] = self.end.status
            self.bill.reservation.settle(0.0)  # a stream never started holds nothing


def with_usage_asked(forward: dict[str, Any]) -> tuple[dict[str, Any], bool]:
    """The body to send upstream, a stream asking for its usage (what it costs is counted);
    and whether the client asked for usage itself (if not, it does not see it)."""
    if forward.get("stream") is not True:
        return forward, True
    options = forward.get("stream_options")
    options = options if isinstance(options, dict) else {}
    if options.get("include_usage") is True:
        return forward, True
    return {**forward, "stream_options": {**options, "include_usage": True}}, False


def milliseconds(seconds: float) -> str:
    return f"{seconds * 1000:.3f}"


class ChatCompletions:
    def __init__(
        self,
        gateway: Gateway,
        metrics: GatewayMetrics,
        recorder: Recorder,
        drain: Drain,
        budgets: Budgets,
        steering: Steering,
        shadow: ShadowGrading | None = None,
    ) -> None:
        self.gateway = gateway
        self.shadow = shadow  # None when shadow grading is off
        self.metrics = metrics
        self.recorder = recorder
        self.drain = drain
        self.budgets = budgets
        self.steering = steering
        self.spending = SpendMeter(metrics, lambda: recorder.writer, budgets.clock)

    async def handle(self, request: Request) -> Response:
        clock = Clock()
        upstream: UpstreamClient = request.state.upstream  # the app's lifespan opens it
        serving = self.gateway.current()
        body = await read_json(request, self.gateway.config.gateway.max_body_bytes)
        client = self.gateway.config.client(client_index(request.scope))
        chat = parse_chat(body, serving.router, None if client is None else client.settings.models)
        prices = self.recorder.profile_facts(serving).prices
        chars = prompt_chars(chat.forward)
        models = chat.options.models if chat.pinned_model is None else (chat.pinned_model,)
        # Refused here when its budget is spent: before anything is embedded or forwarded.
        reservation = await self.budgets.admit(
            client, chars, max_tokens_of(chat.forward), prices, models
        )
        bill = Bill(
            self.spending, None if client is None else client.name, prices, chars, reservation
        )
        response: Response | None = None
        try:
            response = await self.answer(request, upstream, serving, chat, client, bill, clock)
            return response
        finally:
            if not isinstance(response, RelayedStream):  # a stream settles when it ends
                reservation.settle(0.0)  # no answer (an answer settled it already)

    async def answer(
        self,
        request: Request,
        upstream: UpstreamClient,
        serving: Serving,
        chat: ChatRequest,
        client: Client | None,
        bill: Bill,
        clock: Clock,
    ) -> Response:
        if chat.pinned_model is not None:
            return await self.forward(
                upstream, chat, [chat.pinned_model], serving.targets, {}, clock, bill
            )
        row = await self.gateway.embed(serving, chat.prompt)
        # A client with a spend target routes at the bias in force, unless it named one.
        steered = None if chat.bias_named else self.steering.bias(client)
        bias = chat.options.cost_bias if steered is None else steered
        decision = serving.router.decide(row, bias, chat.options.models)
        if steered is not None:
            self.steering.observe(client, serving, decision.cluster_id)
        self.metrics.routed(decision.selected_model).inc()
        candidates = [decision.selected_model, *decision.alternatives]
        decision_id = self.recorder.new_id()
        headers = {
            "x-zelvic-cluster": str(decision.cluster_id),
            "x-zelvic-cost-bias": str(decision.cost_bias),
            DECISION_HEADER: decision_id,
        }
        tries = candidates[: self.gateway.config.gateway.max_fallbacks + 1]
        answer: Response | GatewayError | None = None
        try:
            answer = await self.forward(
                upstream, chat, tries, serving.targets, headers, clock, bill
            )
            # Only an answer is graded: an upstream's refusal relayed as sent (a 400) is none.
            if self.shadow is not None and answer.status_code < 300 and self.shadow.sampled():
                # Every model the decision could have chosen, not only those it ranked: a
                # prompt graded for all of them is one refit can hold out to compare profiles.
                eligible = chat.options.models or serving.router.model_ids
                job = ShadowJob(
                    decision_id,
                    chat.prompt,
                    row,
                    serving.router.document.embedding_model,
                    tuple(dict.fromkeys([*candidates, *eligible])),
                    serving.targets,
                    bill.prices,
                )
                self.shadow.after(answer, job)
            return answer
        except GatewayError as error:
            answer = error
            raise
        finally:
            self.recorder.record(
                decision_id, request, serving, decision, clock.started,
                kind="chat", answer=answer, reported=bill.reported,
            )  # fmt: skip

    async def forward(
        self,
        upstream: UpstreamClient,
        chat: ChatRequest,
        candidates: list[str],
        targets: Mapping[str, Target],
        headers: dict[str, str],
        clock: Clock,
        bill: Bill,
    ) -> Response:
        """Tries the candidates in order until one answers; what each answer means (relayed,
        or a failed try that moves on) and the answer when all failed are `outcome`'s."""
        failures: list[FailedTry] = []
        has_alternatives = len(candidates) > 1
        forward, usage_asked = with_usage_asked(chat.forward)
        for model_id in candidates:
            if failures:
                self.metrics.fallbacks.inc()
            target = targets[model_id]
            payload = orjson.dumps({**forward, "model": target.upstream_model})
            sent = perf_counter()
            try:
                response = await upstream.open(target, payload)
            except UpstreamError as error:
                clock.upstream += perf_counter() - sent
                failures.append(self.failed(FailedTry(model_id, error.reason)))
                continue
            if verdict(response.status) is not Verdict.ANSWER:
                failure = self.failed(
                    FailedTry.of_status(model_id, response.status, response.headers)
                )
                if is_failed_try(response.status, has_alternatives):
                    await response.aclose()
                    clock.upstream += perf_counter() - sent
                    failures.append(failure)
                    continue
            answered = {
                **relayed_headers(response.headers.items()),
                **headers,
                "x-zelvic-model": model_id,
                "x-zelvic-fallbacks": str(len(failures)),
            }
            try:
                if response.is_success and response.headers.get("content-type", "").startswith(
                    "text/event-stream"
                ):
                    rewriter = ModelRewriter(model_id, drop_usage=not usage_asked)
                    return await self.relay_stream(response, rewriter, answered, clock, sent, bill)
                return await self.relay_whole(response, model_id, answered, clock, sent, bill)
            except UpstreamBroke as broke:
                failures.append(self.failed(FailedTry(model_id, broke.reason)))
        raise every_try_failed(failures, headers)

    def failed(self, failure: FailedTry) -> FailedTry:
        self.metrics.upstream_errors(failure.model_id, failure.reason).inc()
        return failure

    async def relay_whole(
        self,
        response: UpstreamResponse,
        model_id: str,
        headers: dict[str, str],
        clock: Clock,
        sent: float,
        bill: Bill,
    ) -> Response:
        try:
            data = await response.read()
        except UpstreamError as error:
            raise UpstreamBroke(error.reason) from None
        finally:
            await response.aclose()
            waited = perf_counter() - sent
            clock.upstream += waited
            self.metrics.upstream_latency(model_id).observe(waited)
        if response.is_success:
            try:
                answer = orjson.loads(data)
            except orjson.JSONDecodeError:
                raise UpstreamBroke("invalid response") from None
            if not isinstance(answer, dict):
                raise UpstreamBroke("invalid response")
            answer["model"] = model_id
            data = orjson.dumps(answer)
            self.metrics.answered(model_id).inc()
            bill.settle(model_id, answer.get("usage"), answer_chars(answer))
        overhead = clock.overhead()
        self.metrics.overhead(PATH).observe(overhead)
        return Response(
            data,
            status_code=response.status,
            media_type=response.headers.get("content-type", "application/json"),
            headers={**headers, "x-zelvic-overhead-ms": milliseconds(overhead)},
        )

    async def relay_stream(
        self,
        response: UpstreamResponse,
        rewriter: ModelRewriter,
        headers: dict[str, str],
        clock: Clock,
        sent: float,
        bill: Bill,
    ) -> Response:
        """Waits for the first complete line before answering, so that an upstream that
        stalls, breaks or answers too much before it is still a fallback; after that, each
        chunk is relayed as it arrives."""
        chunks = response.chunks()
        head = b""
        try:
            while not head:
                chunk = await anext(chunks, None)
                if chunk is None:
                    head = rewriter.flush()
                    break
                head = rewriter.feed(chunk)
        except UpstreamError as error:
            await response.aclose()
            raise UpstreamBroke(error.reason) from None
        finally:
            clock.upstream += perf_counter() - sent
        overhead = clock.overhead()
        end = StreamEnd()
        decision_id = headers.get(DECISION_HEADER)
        return RelayedStream(
            self.relay_events(
                response, chunks, rewriter, head, overhead, sent, end, bill, decision_id
            ),
            end,
            bill,
            status_code=response.status,
            media_type=response.headers.get("content-type", "text/event-stream"),
            headers={
                **headers,
                "cache-control": "no-cache",
                "x-zelvic-overhead-ms": milliseconds(overhead),
            },
        )

    async def relay_events(
        self,
        response: UpstreamResponse,
        chunks: AsyncIterator[bytes],
        rewriter: ModelRewriter,
        head: bytes,
        overhead: float,
        sent: float,
        end: StreamEnd,
        bill: Bill,
        decision_id: str | None,
    ) -> AsyncIterator[bytes]:
        """The stream's body. The gateway's time here is the rewriting of each chunk only: the
        waits on the upstream and on the client are not its own. What was answered is paid for
        however the stream ended; how it ended (cut mid-way, the usage its upstream reported) is
        set on its decision, recorded at its first chunk."""
        model_id = rewriter.model_id
        rewriting = 0.0
        try:
            if head:
                yield head
            async for chunk in self.drain.until_deadline(chunks):
                started = perf_counter()
                out = rewriter.feed(chunk)
                rewriting += perf_counter() - started
                if out:
                    yield out
            tail = rewriter.flush()
            if tail:
                yield tail
            self.metrics.answered(model_id).inc()
        except StreamCut:
            end.status = CUT_STATUS
            yield error_event("the gateway is stopping: the stream was cut at its drain deadline")
        except UpstreamError as error:
            self.metrics.upstream_errors(model_id, error.reason).inc()
            end.status = 502
            yield error_event(f"the upstream of {model_id} failed mid-stream ({error.reason})")
        finally:
            await response.aclose()  # never suspends: a client that left still frees it
            bill.settle(model_id, rewriter.usage, rewriter.text_chars)
            if decision_id is not None:
                self.recorder.ended(decision_id, end.status, bill.reported)
            self.metrics.upstream_latency(model_id).observe(perf_counter() - sent)
            self.metrics.overhead(PATH).observe(overhead + rewriting)
