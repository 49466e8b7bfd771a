"""The gateway's endpoints as one plain ASGI app: exact paths to endpoints (the gateway has no
patterns), a GatewayError turned into its answer, an unexpected error into a 500 that is
logged, and the ASGI lifespan (the services that live as long as the server).

Starlette's application, router and exception middlewares did the same through six layers of
wrappers made for every request: a fifth of the gateway's own time per request on the static
encoder (bench/gateway/loadtest.py --floor). Endpoints are still Starlette's: a `Request` in, a
`Response` out."""

from __future__ import annotations

import logging
from collections.abc import Awaitable, Callable, Mapping
from contextlib import AbstractAsyncContextManager
from types import SimpleNamespace
from typing import Any

from starlette.requests import Request
from starlette.responses import Response
from starlette.types import Receive, Scope, Send

from zelvic.gateway.errors import GatewayError

log = logging.getLogger("zelvic.gateway")

Endpoint = Callable[[Request], Awaitable[Response]]
Lifespan = Callable[[Any], AbstractAsyncContextManager[Mapping[str, Any]]]


def not_found(method: str, path: str) -> GatewayError:
    return GatewayError(404, f"{method} {path}: Not Found", code="not_found")


def wrong_method(method: str, path: str, allowed: list[str]) -> GatewayError:
    return GatewayError(
        405,
        f"{method} {path}: Method Not Allowed",
        headers={"allow": ", ".join(allowed)},
    )


def server_error() -> GatewayError:
    return GatewayError(500, "internal error in the gateway", type="server_error")


class Routes:
    """`routes`: path to method to endpoint. `state` holds what the server reads of the app
    (its drain, its metrics)."""

    def __init__(self, routes: Mapping[str, Mapping[str, Endpoint]], lifespan: Lifespan) -> None:
        self.routes = routes
        self.lifespan_context = lifespan
        self.state = SimpleNamespace()

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] == "lifespan":
            await self.lifespan(scope, receive, send)
            return
        if scope["type"] != "http":
            return
        response = await self.answer(scope, receive, send)
        await response(scope, receive, send)

    async def answer(self, scope: Scope, receive: Receive, send: Send) -> Response:
        method, path = scope["method"], scope["path"]
        endpoints = self.routes.get(path)
        try:
            if endpoints is None:
                raise not_found(method, path)
            endpoint = endpoints.get(method)
            if endpoint is None:
                raise wrong_method(method, path, list(endpoints))
            return await endpoint(Request(scope, receive, send))
        except GatewayError as error:
            return error.response()
        except Exception:
            log.exception("%s %s failed in the gateway", method, path)
            return server_error().response()

    async def lifespan(self, scope: Scope, receive: Receive, send: Send) -> None:
        """Starts the services at the server's start, into the lifespan's state (which the
        server copies into every request's scope), and stops them at its end."""
        await receive()  # lifespan.startup
        context = self.lifespan_context(self)
        try:
            state = await context.__aenter__()
        except BaseException as error:
            await send({"type": "lifespan.startup.failed", "message": str(error)})
            raise
        scope.setdefault("state", {}).update(state)
        await send({"type": "lifespan.startup.complete"})
        await receive()  # lifespan.shutdown
        try:
            await context.__aexit__(None, None, None)
        except BaseException as error:
            await send({"type": "lifespan.shutdown.failed", "message": str(error)})
            raise
        await send({"type": "lifespan.shutdown.complete"})
