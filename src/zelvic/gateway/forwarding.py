"""Forwarding a chat request: its candidates tried in order until one answers (what each answer
means is `outcome`'s), and the answer relayed, whole or as a stream chunk by chunk, under the id
of the model that answered. Everything that happens is written into the request's exchange;
a stream finishes its exchange when it ends, however it ends."""

from __future__ import annotations

from collections.abc import AsyncGenerator, AsyncIterator, Sequence
from time import perf_counter
from typing import Any

import orjson
from starlette.responses import Response, StreamingResponse
from starlette.types import Receive, Scope, Send

from zelvic.calling.client import UpstreamClient, UpstreamError, UpstreamResponse
from zelvic.calling.usage import text_tokens, usage_of
from zelvic.calling.verdicts import Verdict, verdict
from zelvic.gateway.drain import CUT_STATUS, Drain, StreamCut
from zelvic.gateway.exchange import Exchange
from zelvic.gateway.metrics import GatewayMetrics
from zelvic.gateway.outcome import FailedTry, every_try_failed, is_failed_try, relayed_headers
from zelvic.gateway.sse import ModelRewriter, error_event

PATH = "/v1/chat/completions"


class UpstreamBroke(Exception):
    """An upstream failed after answering with a success status, before anything was relayed."""

    def __init__(self, reason: str) -> None:
        super().__init__(reason)
        self.reason = reason


class RelayedStream(StreamingResponse):
    """A stream that finishes its exchange when it ends, however it ends (a stream that never
    started, because its client left first, too)."""

    def __init__(self, content: AsyncIterator[bytes], exchange: Exchange, **kwargs: Any) -> None:
        super().__init__(content, **kwargs)
        self.exchange = exchange

    async def stream_response(self, send: Send) -> None:
        await send(
            {"type": "http.response.start", "status": self.status_code, "headers": self.raw_headers}
        )
        async for chunk in self.body_iterator:
            await send({"type": "http.response.body", "body": chunk, "more_body": True})
        # Settled before the client sees the end: whoever reads the spend once the answer has
        # ended finds it counted.
        self.exchange.finish()
        await send({"type": "http.response.body", "body": b"", "more_body": False})

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        try:
            await super().__call__(scope, receive, send)
        finally:
            # A stream cut while its body waited at a `yield` (the client left as a chunk was
            # sent) is closed here, so that its end is known before the exchange is finished.
            body = self.body_iterator
            if isinstance(body, AsyncGenerator):
                await body.aclose()
            self.exchange.finish()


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


def answer_tokens(answer: dict[str, Any]) -> int:
    """The estimate of a whole answer's text, over its choices."""
    total = 0
    for choice in answer.get("choices") or ():
        message = choice.get("message") if isinstance(choice, dict) else None
        content = message.get("content") if isinstance(message, dict) else None
        if isinstance(content, str):
            total += text_tokens(content)
    return total


class Forwarder:
    def __init__(self, upstream: UpstreamClient, metrics: GatewayMetrics, drain: Drain) -> None:
        self.upstream = upstream
        self.metrics = metrics
        self.drain = drain

    async def forward(self, exchange: Exchange, candidates: Sequence[str]) -> Response:
        """Tries the candidates in order until one answers; raises the answer when all failed."""
        has_alternatives = len(candidates) > 1
        forward, usage_asked = with_usage_asked(exchange.chat.forward)
        targets = exchange.serving.targets
        for model_id in candidates:
            if exchange.failures:
                self.metrics.fallbacks.inc()
            target = targets[model_id]
            payload = orjson.dumps({**forward, "model": target.upstream_model})
            sent = perf_counter()
            try:
                response = await self.upstream.open(target, payload)
            except UpstreamError as error:
                exchange.waited(sent)
                self.failed(exchange, FailedTry(model_id, error.reason))
                continue
            if verdict(response.status) is not Verdict.ANSWER:
                failure = FailedTry.of_status(model_id, response.status, response.headers)
                self.metrics.upstream_errors(model_id, failure.reason).inc()
                if is_failed_try(response.status, has_alternatives):
                    await response.aclose()
                    exchange.waited(sent)
                    exchange.failures.append(failure)
                    continue
            try:
                if response.is_success and response.headers.get("content-type", "").startswith(
                    "text/event-stream"
                ):
                    rewriter = ModelRewriter(model_id, drop_usage=not usage_asked)
                    return await self.relay_stream(exchange, response, rewriter, sent)
                return await self.relay_whole(exchange, response, model_id, sent)
            except UpstreamBroke as broke:
                self.failed(exchange, FailedTry(model_id, broke.reason))
        raise every_try_failed(exchange.failures, exchange.headers())

    def failed(self, exchange: Exchange, failure: FailedTry) -> None:
        self.metrics.upstream_errors(failure.model_id, failure.reason).inc()
        exchange.failures.append(failure)

    def answered(self, exchange: Exchange, model_id: str, response: UpstreamResponse) -> None:
        exchange.answering = model_id
        exchange.head_status = exchange.status = response.status
        exchange.head_at = perf_counter()

    async def relay_whole(
        self, exchange: Exchange, response: UpstreamResponse, model_id: str, sent: float
    ) -> Response:
        try:
            data = await response.read()
        except UpstreamError as error:
            raise UpstreamBroke(error.reason) from None
        finally:
            await response.aclose()
            self.metrics.upstream_latency(model_id).observe(exchange.waited(sent))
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
            exchange.reported = usage_of(answer.get("usage"))
            exchange.answer_tokens = answer_tokens(answer)
        self.answered(exchange, model_id, response)
        overhead = exchange.overhead()
        self.metrics.overhead(PATH).observe(overhead)
        return Response(
            data,
            status_code=response.status,
            media_type=response.headers.get("content-type", "application/json"),
            headers={
                **relayed_headers(response.headers.items()),
                **exchange.headers(),
                "x-zelvic-overhead-ms": milliseconds(overhead),
            },
        )

    async def relay_stream(
        self,
        exchange: Exchange,
        response: UpstreamResponse,
        rewriter: ModelRewriter,
        sent: float,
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
            exchange.waited(sent)
        self.answered(exchange, rewriter.model_id, response)
        overhead = exchange.overhead()
        return RelayedStream(
            self.relay_events(exchange, response, chunks, rewriter, head, overhead, sent),
            exchange,
            status_code=response.status,
            media_type=response.headers.get("content-type", "text/event-stream"),
            headers={
                **relayed_headers(response.headers.items()),
                **exchange.headers(),
                "cache-control": "no-cache",
                "x-zelvic-overhead-ms": milliseconds(overhead),
            },
        )

    async def relay_events(
        self,
        exchange: Exchange,
        response: UpstreamResponse,
        chunks: AsyncIterator[bytes],
        rewriter: ModelRewriter,
        head: bytes,
        overhead: float,
        sent: float,
    ) -> AsyncIterator[bytes]:
        """The stream's body. The gateway's time here is the rewriting of each chunk only: the
        waits on the upstream and on the client are not its own. What was answered is paid for
        however the stream ended, and how it ended is its exchange's status."""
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
            exchange.status = CUT_STATUS
            yield error_event("the gateway is stopping: the stream was cut at its drain deadline")
        except UpstreamError as error:
            self.metrics.upstream_errors(model_id, error.reason).inc()
            exchange.status = 502
            yield error_event(f"the upstream of {model_id} failed mid-stream ({error.reason})")
        finally:
            await response.aclose()  # never suspends: a client that left still frees it
            exchange.reported = usage_of(rewriter.usage)
            exchange.answer_tokens = rewriter.answer_tokens
            self.metrics.upstream_latency(model_id).observe(perf_counter() - sent)
            self.metrics.overhead(PATH).observe(overhead + rewriting)
