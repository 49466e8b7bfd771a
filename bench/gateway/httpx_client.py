"""The gateway's upstream client as it was on httpx, kept as the reference the client benchmark
and the load test (--client httpx) measure the gateway's client against: a shared
`httpx.AsyncClient`, every answer opened as a stream and read up to a limit."""

from __future__ import annotations

from collections.abc import AsyncIterator
from http.cookiejar import CookieJar, DefaultCookiePolicy

import httpx

from zelvic.calling.client import DEFAULT_MAX_RESPONSE_BYTES, USER_AGENT, UpstreamError
from zelvic.calling.endpoints import Target

# Connections kept per upstream for later requests; well above what two cores keep busy.
MAX_KEEPALIVE = 256


def upstream_error(error: httpx.HTTPError) -> UpstreamError:
    reason = "timeout" if isinstance(error, httpx.TimeoutException) else "connection"
    return UpstreamError(reason, str(error) or type(error).__name__)


class HttpxResponse:
    """An answer whose status and headers have arrived; the body is read with `chunks` or
    `read`, at most `limit` bytes of it, and `aclose` hands the connection back to the pool."""

    def __init__(self, response: httpx.Response, limit: int) -> None:
        self.response = response
        self.limit = limit
        self.status = response.status_code
        self.headers = response.headers

    @property
    def is_success(self) -> bool:
        return self.response.is_success

    async def chunks(self) -> AsyncIterator[bytes]:
        """The body as it arrives, decoded; the upstream's timeout at most between two pieces.
        The decoded size is what is counted: a small compressed answer may unpack to a big one."""
        received = 0
        try:
            async for chunk in self.response.aiter_bytes():
                received += len(chunk)
                if received > self.limit:
                    raise UpstreamError(
                        "too large", f"the answer exceeds max_response_bytes ({self.limit})"
                    )
                if chunk:
                    yield chunk
        except httpx.HTTPError as error:
            raise upstream_error(error) from None

    async def read(self) -> bytes:
        return b"".join([chunk async for chunk in self.chunks()])

    async def aclose(self) -> None:
        await self.response.aclose()


class HttpxUpstreamClient:
    """Shared by every request of the gateway; no answer is read past `max_response_bytes`."""

    def __init__(self, max_response_bytes: int = DEFAULT_MAX_RESPONSE_BYTES) -> None:
        self.max_response_bytes = max_response_bytes
        self.client = httpx.AsyncClient(
            limits=httpx.Limits(max_connections=None, max_keepalive_connections=MAX_KEEPALIVE),
            headers={"user-agent": USER_AGENT},
            follow_redirects=False,  # an upstream's 3xx is relayed as it is
            # No cookie an upstream sets may travel with another client's request.
            cookies=CookieJar(policy=DefaultCookiePolicy(allowed_domains=[])),
        )

    async def open(self, target: Target, payload: bytes) -> HttpxResponse:
        """Sends one chat request and waits for the answer's status and headers. Raises
        `UpstreamError` on connection errors and timeouts. The caller closes the response."""
        endpoint = target.endpoint
        request = self.client.build_request(
            "POST",
            endpoint.chat_url,
            content=payload,
            headers=endpoint.headers,
            timeout=httpx.Timeout(endpoint.timeout_seconds),
        )
        try:
            try:
                response = await self.client.send(request, stream=True)
            except httpx.RemoteProtocolError:
                # The upstream closed a kept-alive connection as the request went out, without
                # a word: the one failure a fresh connection answers, so it gets one more try.
                response = await self.client.send(request, stream=True)
        except httpx.HTTPError as error:
            raise upstream_error(error) from None
        return HttpxResponse(response, self.max_response_bytes)

    async def close(self) -> None:
        await self.client.aclose()
