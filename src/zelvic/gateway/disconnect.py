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
        watch = Watch(scope, receive, send)
        try:
            await self.app(scope, watch.receive, watch.send)
        except asyncio.CancelledError:
            # Our own cancellation ends the request here; any other (shutdown) goes on.
            if not scope.get(CLIENT_LEFT_KEY) or watch.task.uncancel() > 0:
                raise
        finally:
            watch.stop()


class Watch:
    """One request's watch for its client leaving: started once its body is read (before, the
    app itself reads from the server), by then the only reader of what the server says."""

    __slots__ = ("answered", "left", "scope", "server_receive", "server_send", "task", "watcher")

    def __init__(self, scope: Scope, receive: Receive, send: Send) -> None:
        self.scope = scope
        self.server_receive = receive
        self.server_send = send
        task = asyncio.current_task()
        assert task is not None
        self.task = task
        self.watcher: asyncio.Task[None] | None = None
        self.left: asyncio.Future[None] | None = None
        self.answered = False

    async def receive(self) -> Message:
        """The body as it arrives; after it, a disconnect once the client has left (only the
        watcher reads from the server then: two readers would take each other's messages)."""
        if self.watcher is not None:
            if self.left is None:
                self.left = asyncio.get_running_loop().create_future()
            await self.left
            return {"type": "http.disconnect"}
        message = await self.server_receive()
        if message["type"] == "http.request" and not message.get("more_body", False):
            self.watcher = asyncio.get_running_loop().create_task(self.watch())
        return message

    async def send(self, message: Message) -> None:
        if message["type"] == "http.response.body" and not message.get("more_body", False):
            self.answered = True  # before sending: the server then reports a disconnect
        await self.server_send(message)

    async def watch(self) -> None:
        message = await self.server_receive()
        if message["type"] == "http.disconnect" and not self.answered:
            self.scope[CLIENT_LEFT_KEY] = True
            if self.left is not None and not self.left.done():
                self.left.set_result(None)
            self.task.cancel()

    def stop(self) -> None:
        if self.watcher is not None:
            self.watcher.cancel()
