"""The one HTTP client the gateway forwards with: a shared `httpx.AsyncClient` whose pooled
connections serve every upstream, responses opened as streams so that nothing is buffered
before the gateway decides what to do with them."""

from __future__ import annotations

import httpx

from zelvic.gateway.config import Target

# Upstream statuses worth trying the next model for: rate limits and server faults. Any other
# 4xx says the request itself is wrong, and another model would refuse it too.
RETRYABLE_STATUS = 429


def is_retryable(status: int) -> bool:
    return status == RETRYABLE_STATUS or status >= 500


def failure_reason(error: httpx.TransportError) -> str:
    """A short label for metrics and error messages: "timeout" or "connection"."""
    return "timeout" if isinstance(error, httpx.TimeoutException) else "connection"


class UpstreamClient:
    def __init__(self, max_connections: int = 512) -> None:
        self.client = httpx.AsyncClient(
            limits=httpx.Limits(
                max_connections=max_connections, max_keepalive_connections=max_connections
            ),
            follow_redirects=False,
        )

    async def open(self, target: Target, payload: bytes) -> httpx.Response:
        """Sends one chat request; the response is open (status and headers read, body not).
        The caller closes it. Raises `httpx.TransportError` on connection errors and timeouts."""
        upstream = target.upstream
        headers = {"content-type": "application/json"}
        if upstream.api_key:
            headers["authorization"] = f"Bearer {upstream.api_key}"
        request = self.client.build_request(
            "POST",
            upstream.chat_url,
            content=payload,
            headers=headers,
            timeout=httpx.Timeout(upstream.timeout_seconds),
        )
        return await self.client.send(request, stream=True)

    async def close(self) -> None:
        await self.client.aclose()
