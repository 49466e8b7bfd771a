"""The one client the gateway forwards with: HTTP/1.1 on asyncio, responses read by httptools
(the C parser uvicorn reads requests with), keep-alive connections pooled per upstream, and
every response opened as a stream so that nothing is buffered before the gateway decides what
to do with it.

Why not a general-purpose client: forwarding is one POST to a few known endpoints, and a client
whose HTTP layer is pure Python spends about ten times the CPU per call of this one
(bench/gateway/upstream_clients.py), which on two cores is most of the gateway's own time.
What this client leaves out: HTTP/2, proxies, redirects (an upstream's 3xx is relayed as is).
"""

from __future__ import annotations

import asyncio
import ssl
import zlib
from collections import deque
from collections.abc import AsyncIterator
from dataclasses import dataclass
from typing import cast
from urllib.parse import urlsplit

import httptools

from zelvic.gateway.config import Target, Upstream

# Upstream statuses worth trying the next model for: rate limits and server faults. Any other
# 4xx says the request itself is wrong, and another model would refuse it too.
RETRYABLE_STATUS = 429
# Reading pauses while this much of a response waits for a slow client.
HIGH_WATER = 1 << 20
MAX_IDLE_PER_UPSTREAM = 256
USER_AGENT = "zelvic-gateway"


def is_retryable(status: int) -> bool:
    return status == RETRYABLE_STATUS or status >= 500


class UpstreamError(Exception):
    """An upstream could not be reached or did not answer in time; `reason` is "timeout" or
    "connection" (metrics label it so)."""

    def __init__(self, reason: str, detail: str) -> None:
        super().__init__(f"{reason}: {detail}")
        self.reason = reason


@dataclass(frozen=True)
class Endpoint:
    """Where an upstream's chat completions are posted, parsed once."""

    host: str
    port: int
    tls: bool
    request_line: bytes  # "POST /v1/chat/completions?query HTTP/1.1"
    host_header: bytes

    @classmethod
    def of(cls, upstream: Upstream) -> Endpoint:
        url = urlsplit(upstream.chat_url)
        tls = url.scheme == "https"
        host = url.hostname or ""
        port = url.port or (443 if tls else 80)
        target = url.path + (f"?{url.query}" if url.query else "")
        default_port = port == (443 if tls else 80)
        named = f"[{host}]" if ":" in host else host
        return cls(
            host=host,
            port=port,
            tls=tls,
            request_line=f"POST {target} HTTP/1.1".encode(),
            host_header=(named if default_port else f"{named}:{port}").encode("idna"),
        )


class Connection(asyncio.Protocol):
    """One keep-alive connection and the response being read on it."""

    def __init__(self) -> None:
        self.transport: asyncio.Transport | None = None
        self.closed = False
        self.error: str | None = None
        self.waiter: asyncio.Future[None] | None = None
        self.start_response()

    def start_response(self) -> None:
        self.parser = httptools.HttpResponseParser(self)
        self.received = False
        self.headers_done = False
        self.keep_alive = False
        self.complete = False
        self.status = 0
        self.headers: dict[str, str] = {}
        self.body: deque[bytes] = deque()
        self.buffered = 0

    # ---- asyncio.Protocol

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self.transport = cast(asyncio.Transport, transport)  # uvloop's is not a subclass

    def data_received(self, data: bytes) -> None:
        self.received = True
        try:
            self.parser.feed_data(data)
        except httptools.HttpParserError as error:
            self.fail(f"invalid HTTP response: {error}")
        self.wake()

    def eof_received(self) -> bool:
        if self.headers_done and not self.complete and self.delimited_by_close():
            self.complete = True
        self.closed = True
        self.wake()
        return False

    def connection_lost(self, exc: Exception | None) -> None:
        self.closed = True
        if exc is not None and self.error is None:
            self.error = str(exc) or type(exc).__name__
        self.wake()

    # ---- httptools callbacks

    def on_header(self, name: bytes, value: bytes) -> None:
        self.headers[name.decode("latin-1").lower()] = value.decode("latin-1")

    def on_headers_complete(self) -> None:
        self.status = self.parser.get_status_code()
        if 100 <= self.status < 200:  # an interim answer: the real one follows
            self.headers.clear()
            return
        self.headers_done = True
        # Read here: once the message is complete the parser has moved on and forgotten it.
        self.keep_alive = self.parser.should_keep_alive()

    def on_body(self, body: bytes) -> None:
        self.body.append(body)
        self.buffered += len(body)
        if self.buffered > HIGH_WATER and self.transport is not None:
            self.transport.pause_reading()

    def on_message_complete(self) -> None:
        if self.headers_done:
            self.complete = True

    # ---- used by the client

    def delimited_by_close(self) -> bool:
        return "content-length" not in self.headers and "chunked" not in self.headers.get(
            "transfer-encoding", ""
        )

    def fail(self, message: str) -> None:
        self.error = message
        self.close()

    def wake(self) -> None:
        if self.waiter is not None and not self.waiter.done():
            self.waiter.set_result(None)

    async def wait(self, timeout: float) -> None:
        """Until something arrives or the connection ends; `timeout` seconds at most."""
        self.waiter = asyncio.get_running_loop().create_future()
        try:
            async with asyncio.timeout(timeout):
                await self.waiter
        except TimeoutError:
            raise UpstreamError("timeout", f"no answer within {timeout:g} s") from None
        finally:
            self.waiter = None

    def broken(self) -> UpstreamError:
        return UpstreamError("connection", self.error or "the upstream closed the connection")

    def take_body(self) -> bytes:
        data = b"".join(self.body)
        self.body.clear()
        self.buffered = 0
        if self.transport is not None and not self.closed:
            self.transport.resume_reading()
        return data

    def reusable(self) -> bool:
        return self.complete and not self.closed and self.keep_alive

    def close(self) -> None:
        self.closed = True
        if self.transport is not None:
            self.transport.close()


class UpstreamResponse:
    """An answer whose status and headers have arrived; the body is read with `chunks` or
    `read`, and `aclose` returns the connection to the pool when the body was read whole."""

    def __init__(
        self, client: UpstreamClient, endpoint: Endpoint, connection: Connection, timeout: float
    ) -> None:
        self.client = client
        self.endpoint = endpoint
        self.connection = connection
        self.timeout = timeout
        self.status = connection.status
        self.headers = connection.headers
        encoding = self.headers.get("content-encoding", "identity").lower()
        self.decoder = (
            zlib.decompressobj(zlib.MAX_WBITS | 32) if encoding in ("gzip", "deflate") else None
        )
        self.released = False

    @property
    def is_success(self) -> bool:
        return 200 <= self.status < 300

    async def chunks(self) -> AsyncIterator[bytes]:
        """The body as it arrives, decoded; `timeout` seconds at most between two pieces."""
        connection = self.connection
        while True:
            data = connection.take_body()
            if data:
                yield self.decode(data)
            if connection.complete:
                break
            if connection.closed:
                raise connection.broken()
            await connection.wait(self.timeout)
        if self.decoder is not None:
            tail = self.decoder.flush()
            if tail:
                yield tail

    async def read(self) -> bytes:
        return b"".join([chunk async for chunk in self.chunks()])

    def decode(self, data: bytes) -> bytes:
        if self.decoder is None:
            return data
        try:
            return self.decoder.decompress(data)
        except zlib.error as error:
            raise UpstreamError("connection", f"undecodable body: {error}") from None

    async def aclose(self) -> None:
        if not self.released:
            self.released = True
            self.client.release(self.endpoint, self.connection)


class UpstreamClient:
    """Shared by every request of the gateway; keeps idle connections per upstream endpoint."""

    def __init__(self) -> None:
        self.idle: dict[Endpoint, list[Connection]] = {}
        self.endpoints: dict[Upstream, Endpoint] = {}
        self.tls = ssl.create_default_context()

    async def open(self, target: Target, payload: bytes) -> UpstreamResponse:
        """Sends one chat request and waits for the answer's status and headers. Raises
        `UpstreamError` on connection errors and timeouts. The caller closes the response."""
        upstream = target.upstream
        endpoint = self.endpoints.get(upstream)
        if endpoint is None:
            endpoint = self.endpoints[upstream] = Endpoint.of(upstream)
        head = request_head(endpoint, upstream, len(payload))
        timeout = upstream.timeout_seconds
        while True:
            connection, reused = await self.acquire(endpoint, timeout)
            try:
                assert connection.transport is not None
                connection.transport.write(head + payload)
                while not connection.headers_done:
                    if connection.closed:
                        raise connection.broken()
                    await connection.wait(timeout)
            except UpstreamError:
                connection.close()
                if reused and not connection.received:
                    continue  # a kept-alive connection the upstream had closed: a fresh one
                raise
            except BaseException:
                connection.close()
                raise
            return UpstreamResponse(self, endpoint, connection, timeout)

    async def acquire(self, endpoint: Endpoint, timeout: float) -> tuple[Connection, bool]:
        idle = self.idle.get(endpoint)
        while idle:
            connection = idle.pop()
            if not connection.closed:
                connection.start_response()
                return connection, True
        loop = asyncio.get_running_loop()
        try:
            async with asyncio.timeout(timeout):
                _, connection = await loop.create_connection(
                    Connection,
                    endpoint.host,
                    endpoint.port,
                    ssl=self.tls if endpoint.tls else None,
                    server_hostname=endpoint.host if endpoint.tls else None,
                )
        except TimeoutError:
            raise UpstreamError("timeout", f"no connection within {timeout:g} s") from None
        except OSError as error:
            raise UpstreamError("connection", str(error) or type(error).__name__) from None
        return connection, False

    def release(self, endpoint: Endpoint, connection: Connection) -> None:
        idle = self.idle.setdefault(endpoint, [])
        if connection.reusable() and len(idle) < MAX_IDLE_PER_UPSTREAM:
            idle.append(connection)
        else:
            connection.close()

    async def close(self) -> None:
        for idle in self.idle.values():
            for connection in idle:
                connection.close()
        self.idle.clear()


def request_head(endpoint: Endpoint, upstream: Upstream, length: int) -> bytes:
    lines = [
        endpoint.request_line,
        b"host: " + endpoint.host_header,
        b"content-type: application/json",
        b"content-length: " + str(length).encode(),
        b"accept-encoding: gzip, deflate",
        b"user-agent: " + USER_AGENT.encode(),
    ]
    if upstream.api_key:
        lines.append(b"authorization: Bearer " + upstream.api_key.encode("latin-1"))
    return b"\r\n".join(lines) + b"\r\n\r\n"
