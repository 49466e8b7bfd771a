"""The one client models are called through: a shared `aiohttp.ClientSession` (keep-alive pools
per upstream, TLS, each endpoint's proxy), every answer opened as a stream so that
nothing is buffered before the gateway decides what to do with it and none is read past
`max_response_bytes`, and the ways a try can fail without an answer told apart as fallback and
metrics know them: "timeout", "connection" and "too large".

aiohttp, not httpx: measured side by side (bench/gateway/client_bench.py), a forwarded call
costs about the same CPU through either one request at a time (0.7-1.0x httpx's 0.8 ms), and
a fifth of httpx's at 32 concurrent calls (0.28-0.31 ms against 1.4-1.8 ms), where the gateway
spends most of its time; docs/serving.md has the load test's figures."""

from __future__ import annotations

from collections.abc import AsyncIterator

import aiohttp

from zelvic.calling.endpoints import Target

USER_AGENT = "zelvic-gateway"
# An upstream's answer larger than this fails its try: far above any chat answer, well below
# what would crowd the process's memory.
DEFAULT_MAX_RESPONSE_BYTES = 32 * 1024 * 1024


class UpstreamError(Exception):
    """An upstream could not be reached, did not answer in time or answered more than the
    gateway reads; `reason` is "timeout", "connection" or "too large" (metrics label it so)."""

    def __init__(self, reason: str, detail: str) -> None:
        super().__init__(f"{reason}: {detail}")
        self.reason = reason


def upstream_error(error: Exception) -> UpstreamError:
    """aiohttp's timeouts (connecting, or waiting for the next piece) are TimeoutErrors; every
    other failure of the connection or of the answer's framing is a ClientError."""
    reason = "timeout" if isinstance(error, TimeoutError) else "connection"
    return UpstreamError(reason, str(error) or type(error).__name__)


class UpstreamResponse:
    """An answer whose status and headers have arrived; the body is read with `chunks` or
    `read`, at most `limit` bytes of it, and `aclose` hands the connection back to the pool (or
    closes it, when the body was not read to its end)."""

    def __init__(self, response: aiohttp.ClientResponse, limit: int) -> None:
        self.response = response
        self.limit = limit
        self.status = response.status
        self.headers = response.headers

    @property
    def is_success(self) -> bool:
        return 200 <= self.status < 300

    async def chunks(self) -> AsyncIterator[bytes]:
        """The body as it arrives, decoded; the upstream's timeout at most between two pieces.
        The decoded size is what is counted: a small compressed answer may unpack to a big one."""
        received = 0
        try:
            async for chunk in self.response.content.iter_any():
                received += len(chunk)
                if received > self.limit:
                    raise UpstreamError(
                        "too large", f"the answer exceeds max_response_bytes ({self.limit})"
                    )
                if chunk:
                    yield chunk
        except (aiohttp.ClientError, TimeoutError) as error:
            raise upstream_error(error) from None

    async def read(self) -> bytes:
        return b"".join([chunk async for chunk in self.chunks()])

    async def aclose(self) -> None:
        self.response.release()


class UpstreamClient:
    """Shared by every request of the gateway; made inside the running event loop (the app's
    lifespan); no answer is read past `max_response_bytes`."""

    def __init__(self, max_response_bytes: int = DEFAULT_MAX_RESPONSE_BYTES) -> None:
        self.max_response_bytes = max_response_bytes
        self.session = aiohttp.ClientSession(
            connector=aiohttp.TCPConnector(limit=0, limit_per_host=0),  # no cap on connections
            headers={"user-agent": USER_AGENT},
            # No cookie an upstream sets may travel with another client's request.
            cookie_jar=aiohttp.DummyCookieJar(),
            # Each endpoint's proxy was resolved from the environment once (Endpoint.proxy):
            # trusting the environment here made aiohttp look up proxies and netrc again on
            # every request, two thread-pool round trips each (0.5 ms a request).
            trust_env=False,
        )

    async def open(self, target: Target, payload: bytes) -> UpstreamResponse:
        """Sends one chat request and waits for the answer's status and headers. Raises
        `UpstreamError` on connection errors and timeouts. The caller closes the response."""
        endpoint = target.endpoint
        seconds = endpoint.timeout_seconds
        timeout = aiohttp.ClientTimeout(total=None, sock_connect=seconds, sock_read=seconds)

        async def send() -> aiohttp.ClientResponse:
            return await self.session.post(
                endpoint.chat_url,
                data=payload,
                headers=endpoint.headers,
                timeout=timeout,
                proxy=endpoint.proxy,
                allow_redirects=False,  # an upstream's 3xx is relayed as it is
            )

        try:
            try:
                response = await send()
            except aiohttp.ServerDisconnectedError:
                # The upstream closed a kept-alive connection as the request went out, without
                # a word: the one failure a fresh connection answers, so it gets one more try.
                response = await send()
        except (aiohttp.ClientError, TimeoutError) as error:
            raise upstream_error(error) from None
        return UpstreamResponse(response, self.max_response_bytes)

    async def close(self) -> None:
        await self.session.close()
