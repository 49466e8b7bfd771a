"""The calls a grading run makes: chat completions to the models' upstreams (through the
gateway's own upstream client) and POSTs to a user's grader, each under its upstream's
concurrency limit, retried with exponential backoff on 429, 5xx, timeouts and broken
connections. A call that still fails after its tries is a `RetriesExhausted`: the run stops
there (a rerun picks the prompt up again); any other refusal is the call's answer."""

from __future__ import annotations

import asyncio
import json
from collections import defaultdict
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from typing import Any

import aiohttp

from zelvic.gateway.config import Target
from zelvic.gateway.upstream import UpstreamClient, UpstreamError


class RetriesExhausted(RuntimeError):
    """A call failed with a passing fault (429, 5xx, timeout, connection) on every try."""


@dataclass(frozen=True)
class RetryPolicy:
    tries: int = 6
    backoff_seconds: float = 0.5  # before the second try; doubled before each next one
    max_backoff_seconds: float = 30.0

    def delay(self, attempt: int, retry_after: str | None) -> float:
        """Seconds to wait after failed try `attempt` (0-based): the upstream's Retry-After
        when it gives one in seconds, else the doubling backoff, capped either way."""
        try:
            if retry_after is not None:
                return min(max(float(retry_after), 0.0), self.max_backoff_seconds)
        except ValueError:
            pass
        return min(self.backoff_seconds * 2.0**attempt, self.max_backoff_seconds)


def passing(status: int) -> bool:
    """An answer worth another try: rate limited or the upstream's own failure."""
    return status == 429 or status >= 500


@dataclass(frozen=True)
class Reply:
    """An answer to a call: its status and its body as JSON (None when it is not JSON)."""

    status: int
    body: Any

    @property
    def ok(self) -> bool:
        return 200 <= self.status < 300


@dataclass(frozen=True)
class ChatAnswer:
    content: str | None
    prompt_tokens: int | None
    completion_tokens: int | None


def chat_answer(body: Any) -> ChatAnswer | None:
    """The first choice's text and the usage's token counts; None when the body is no
    completion."""
    try:
        content = body["choices"][0]["message"]["content"]
    except (KeyError, IndexError, TypeError):
        return None
    usage = body.get("usage") if isinstance(body.get("usage"), dict) else {}

    def count(key: str) -> int | None:
        value = usage.get(key)
        return value if isinstance(value, int) and not isinstance(value, bool) else None

    text = content if isinstance(content, str) else None
    return ChatAnswer(text, count("prompt_tokens"), count("completion_tokens"))


def parse_body(data: bytes) -> Any:
    try:
        return json.loads(data)
    except ValueError:
        return None


class Caller:
    """Made inside the running event loop; `limit` calls at a time to each upstream (and to
    the grader's URL). It calls through `client` when given (the gateway's own, which the
    gateway closes), else through a client of its own."""

    def __init__(
        self, limit: int, policy: RetryPolicy, client: UpstreamClient | None = None
    ) -> None:
        self.owns_client = client is None
        self.client = UpstreamClient() if client is None else client
        self.policy = policy
        self.slots: defaultdict[str, asyncio.Semaphore] = defaultdict(
            lambda: asyncio.Semaphore(limit)
        )

    async def chat(self, target: Target, request: dict[str, Any]) -> Reply:
        payload = json.dumps({**request, "model": target.upstream_model}).encode()

        async def once() -> tuple[Reply, str | None]:
            response = await self.client.open(target, payload)
            try:
                body = await response.read()
            finally:
                await response.aclose()
            return Reply(response.status, parse_body(body)), response.headers.get("retry-after")

        return await self.retried(f"upstream {target.upstream.name}", once)

    async def post(self, url: str, document: dict[str, Any]) -> Reply:
        async def once() -> tuple[Reply, str | None]:
            try:
                async with self.client.session.post(
                    url, json=document, timeout=aiohttp.ClientTimeout(total=60)
                ) as response:
                    body = await response.read()
                    reply = Reply(response.status, parse_body(body))
                    return reply, response.headers.get("retry-after")
            except (aiohttp.ClientError, TimeoutError) as error:
                raise UpstreamError("connection", str(error) or type(error).__name__) from None

        return await self.retried(url, once)

    async def retried(
        self, where: str, once: Callable[[], Awaitable[tuple[Reply, str | None]]]
    ) -> Reply:
        problem = ""
        for attempt in range(self.policy.tries):
            retry_after = None
            async with self.slots[where]:
                try:
                    reply, retry_after = await once()
                    if not passing(reply.status):
                        return reply
                    problem = f"status {reply.status}"
                except UpstreamError as error:
                    problem = str(error)
            if attempt + 1 < self.policy.tries:
                await asyncio.sleep(self.policy.delay(attempt, retry_after))
        tries = "its only try" if self.policy.tries == 1 else f"all {self.policy.tries} tries"
        raise RetriesExhausted(f"{where}: {problem} on {tries}")

    async def close(self) -> None:
        if self.owns_client:
            await self.client.close()
