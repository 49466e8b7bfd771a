"""Read deadlines: a connection's next request must begin within `keep_alive_seconds` (of the
connection, or of its last answer), its headers must arrive within `header_timeout_seconds` of
its first byte, its body within `body_timeout_seconds` of its headers. A client that is late is
answered 408 where an answer can still be sent, and its connection closed; one that sent
nothing is simply closed. Without them a connection that trickles, or sends nothing, holds its
socket and memory for ever.

The HTTP server has no such deadlines of its own (its keep-alive timeout starts only after a
response), so the headers' deadline is kept by the connection's protocol; the body's by the app,
which is the one waiting for it and can still answer, with the protocol closing the connection
a moment later when nobody read the body (a request refused before it was read).
"""

from __future__ import annotations

import asyncio
from time import perf_counter

import orjson
from starlette.types import ASGIApp, Message, Receive, Scope, Send
from uvicorn.protocols.http.httptools_impl import HttpToolsProtocol

from zelvic.config.settings import ServerSettings
from zelvic.gateway.access import ARRIVED_KEY
from zelvic.gateway.errors import GatewayError

# After the body's deadline, the time the app has to answer 408 before the protocol closes.
CLOSE_GRACE_SECONDS = 1.0


def late(what: str, seconds: float) -> GatewayError:
    return GatewayError(
        408,
        f"the request's {what} did not arrive within {seconds:g} s",
        code="request_timeout",
        headers={"connection": "close"},
    )


def deadline_protocol(settings: ServerSettings) -> type[HttpToolsProtocol]:
    """The HTTP protocol class with these deadlines (uvicorn's `http=`). It also notes when each
    request's first byte arrived, in its scope (`ARRIVED_KEY`): the start of the gateway's own
    time for that request."""
    idle_seconds = settings.keep_alive_seconds
    header_seconds = settings.header_timeout_seconds
    body_seconds = settings.body_timeout_seconds

    class DeadlineProtocol(HttpToolsProtocol):
        timer: asyncio.TimerHandle | None = None
        began = False  # whether a request's first byte arrived

        def arm(self, seconds: float, callback: object) -> None:
            self.disarm()
            self.timer = self.loop.call_later(seconds, callback)  # type: ignore[arg-type]

        def disarm(self) -> None:
            if self.timer is not None:
                self.timer.cancel()
                self.timer = None

        def connection_made(self, transport: asyncio.Transport) -> None:  # type: ignore[override]
            super().connection_made(transport)
            # A connection that sends nothing is idle: closed as a kept-alive one would be.
            self.arm(idle_seconds, self.headers_late)

        def on_message_begin(self) -> None:
            super().on_message_begin()
            self.began = True
            self.scope[ARRIVED_KEY] = perf_counter()  # type: ignore[literal-required]
            self.arm(header_seconds, self.headers_late)

        def on_headers_complete(self) -> None:
            self.began = False
            self.arm(body_seconds + CLOSE_GRACE_SECONDS, self.body_late)
            super().on_headers_complete()

        def on_message_complete(self) -> None:
            self.disarm()
            super().on_message_complete()

        def connection_lost(self, exc: Exception | None) -> None:
            self.disarm()
            super().connection_lost(exc)

        def headers_late(self) -> None:
            self.timer = None
            if self.transport.is_closing():
                return
            if self.began:  # part of a request came: say why it is refused
                error = late("headers", header_seconds)
                body = orjson.dumps(error.body())
                self.transport.write(
                    b"HTTP/1.1 408 Request Timeout\r\ncontent-type: application/json\r\n"
                    b"connection: close\r\ncontent-length: %d\r\n\r\n%s" % (len(body), body)
                )
            self.transport.close()

        def body_late(self) -> None:
            self.timer = None
            if not self.transport.is_closing():
                self.transport.close()

    return DeadlineProtocol


class BodyDeadline:
    """ASGI middleware: reading the body past its deadline is a 408 (and the connection is
    closed after it). What is read after the body (a disconnect) has no deadline."""

    def __init__(self, app: ASGIApp, seconds: float) -> None:
        self.app = app
        self.seconds = seconds

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        deadline = asyncio.get_running_loop().time() + self.seconds
        complete = False

        async def receive_in_time() -> Message:
            nonlocal complete
            if complete:
                return await receive()
            try:
                async with asyncio.timeout_at(deadline):
                    message = await receive()
            except TimeoutError:
                raise late("body", self.seconds) from None
            complete = message["type"] != "http.request" or not message.get("more_body", False)
            return message

        await self.app(scope, receive_in_time, send)
