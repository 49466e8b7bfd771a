"""Retried calls, for work off any client's path (grading a team's prompts, shadow grading):
chat completions to the models' upstreams and POSTs to a user's grader, each under its
upstream's concurrency limit, retried with backoff on what `verdicts` calls unavailable (429,
5xx) and on timeouts and broken connections. A call that still fails after its tries is a
`RetriesExhausted`; any other refusal is the call's answer."""

from __future__ import annotations

import asyncio
import time
from collections import defaultdict
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from typing import Any

import aiohttp
import orjson

from zelvic.calling.client import UpstreamClient, UpstreamError, upstream_error
from zelvic.calling.endpoints import Target
from zelvic.calling.retries import RetryPolicy, retry_after_seconds
from zelvic.calling.usage import Usage, usage_of
from zelvic.calling.verdicts import worth_retrying

GRADER_TIMEOUT_SECONDS = 60.0


class RetriesExhausted(RuntimeError):
    """A call failed with a passing fault (429, 5xx, timeout, connection) on every try."""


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
    """A completion's first choice's text (None when it has none) and the usage its upstream
    reported (None when it reported none)."""

    content: str | None
    usage: Usage | None

    @property
    def prompt_tokens(self) -> int | None:
        return None if self.usage is None else self.usage.prompt_tokens

    @property
    def completion_tokens(self) -> int | None:
        return None if self.usage is None else self.usage.completion_tokens


def chat_answer(body: Any) -> ChatAnswer | None:
    """The first choice's text and the usage; None when the body is no completion."""
    try:
        content = body["choices"][0]["message"]["content"]
    except (KeyError, IndexError, TypeError):
        return None
    text = content if isinstance(content, str) else None
    return ChatAnswer(text, usage_of(body.get("usage")))


def parse_body(data: bytes) -> Any:
    try:
        return orjson.loads(data)
    except orjson.JSONDecodeError:
        return None


Attempt = Callable[[], Awaitable[tuple[Reply, str | None]]]


class Caller:
    """Made inside the running event loop; `limit` calls at a time to each upstream (and to
    the grader's URL). It calls through `client` when given (one its owner closes), else
    through a client of its own."""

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
        payload = orjson.dumps({**request, "model": target.upstream_model})

        async def once() -> tuple[Reply, str | None]:
            response = await self.client.open(target, payload)
            try:
                body = await response.read()
            finally:
                await response.aclose()
            return Reply(response.status, parse_body(body)), response.headers.get("retry-after")

        return await self.retried(f"upstream {target.endpoint.name}", once)

    async def post(self, url: str, document: dict[str, Any]) -> Reply:
        async def once() -> tuple[Reply, str | None]:
            try:
                async with self.client.session.post(
                    url,
                    data=orjson.dumps(document),
                    headers={"content-type": "application/json"},
                    timeout=aiohttp.ClientTimeout(total=GRADER_TIMEOUT_SECONDS),
                ) as response:
                    body = await response.read()
                    reply = Reply(response.status, parse_body(body))
                    return reply, response.headers.get("retry-after")
            except (aiohttp.ClientError, TimeoutError) as error:
                raise upstream_error(error) from None

        return await self.retried(url, once)

    async def retried(self, where: str, once: Attempt) -> Reply:
        problem = ""
        for attempt in range(self.policy.tries):
            retry_after = None
            async with self.slots[where]:
                try:
                    reply, header = await once()
                    if not worth_retrying(reply.status):
                        return reply
                    problem = f"status {reply.status}"
                    retry_after = retry_after_seconds(header, time.time())
                except UpstreamError as error:
                    problem = str(error)
            if attempt + 1 < self.policy.tries:
                await asyncio.sleep(self.policy.delay(attempt, retry_after))
        tries = "its only try" if self.policy.tries == 1 else f"all {self.policy.tries} tries"
        raise RetriesExhausted(f"{where}: {problem} on {tries}")

    async def close(self) -> None:
        if self.owns_client:
            await self.client.close()
