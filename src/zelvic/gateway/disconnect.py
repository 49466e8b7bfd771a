"""Noticing a client that leaves. Once a request's body has been read, the only message the
server can still send is the one saying that the client left; a watcher waits for it and, if
it comes before the answer ended, cancels the request's work at once: the upstream call in
flight, the fallbacks not yet tried, a stream waiting for its next chunk. The request is then
logged and counted as 499, the status that says the client closed the connection."""

from __future__ import annotations

import asyncio

from starlette.types import ASGIApp, Message, Receive, Scope, Send

CLIENT_LEFT = 499
# Set in the request's scope when its client left before the answer ended; the access log
# records the request under CLIENT_LEFT whatever the status it had begun to send.
CLIENT_LEFT_KEY = "zelvic.client_left"


class CancelOnDisconnect:
    """ASGI middleware for the paths whose work is worth stopping (calls to upstreams)."""

    def __init__(self, app: ASGIApp, paths: frozenset[str]) -> None:
        self.app = app
        self.paths = paths

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http" or scope["path"] not in self.paths:
            await self.app(scope, receive, send)
            return
        task = asyncio.current_task()
        assert task is not None
        body_read = asyncio.Event()
        left = asyncio.Event()
        answered = False

        async def app_receive() -> Message:
            """The body as it arrives; after it, what the watcher hears (only the watcher
            reads from the server then: two readers would take each other's messages)."""
            if body_read.is_set():
                await left.wait()
                return {"type": "http.disconnect"}
            message = await receive()
            if message["type"] == "http.request" and not message.get("more_body", False):
                body_read.set()
            return message

        async def app_send(message: Message) -> None:
            nonlocal answered
            if message["type"] == "http.response.body" and not message.get("more_body", False):
                answered = True  # before sending: the server then reports a disconnect
            await send(message)

        async def watch() -> None:
            await body_read.wait()
            message = await receive()
            if message["type"] == "http.disconnect" and not answered:
                scope[CLIENT_LEFT_KEY] = True
                left.set()
                task.cancel()

        watcher = asyncio.create_task(watch())
        try:
            await self.app(scope, app_receive, app_send)
        except asyncio.CancelledError:
            # Our own cancellation ends the request here; any other (shutdown) goes on.
            if not scope.get(CLIENT_LEFT_KEY) or task.uncancel() > 0:
                raise
        finally:
            watcher.cancel()
