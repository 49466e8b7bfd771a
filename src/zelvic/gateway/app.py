"""The gateway as an ASGI application: its routes, middleware, error handlers and lifespan (the
services that live as long as the server, `services`; reload on SIGHUP)."""

from __future__ import annotations

import asyncio
import signal
import time
from collections.abc import AsyncIterator, Callable
from contextlib import asynccontextmanager

from starlette.applications import Starlette
from starlette.exceptions import HTTPException
from starlette.middleware import Middleware
from starlette.requests import Request
from starlette.responses import Response
from starlette.routing import Route

from zelvic.gateway.access import AccessLog, LineSink, log_line
from zelvic.gateway.auth import ClientKeys
from zelvic.gateway.chat import PATH as CHAT_PATH
from zelvic.gateway.chat import ChatCompletions
from zelvic.gateway.deadlines import BodyDeadline
from zelvic.gateway.disconnect import CancelOnDisconnect
from zelvic.gateway.drain import Drain
from zelvic.gateway.endpoints import ROUTE_PATH, Endpoints
from zelvic.gateway.errors import GatewayError
from zelvic.gateway.feedback import FEEDBACK_PATH, feedback
from zelvic.gateway.metrics import GatewayMetrics
from zelvic.gateway.services import STATE_KEY, Services
from zelvic.gateway.state import Gateway


async def gateway_error(request: Request, error: Exception) -> Response:
    assert isinstance(error, GatewayError)
    return error.response()


async def http_error(request: Request, error: Exception) -> Response:
    """Starlette's own 404 and 405 in the OpenAI error layout."""
    assert isinstance(error, HTTPException)
    code = "not_found" if error.status_code == 404 else None
    return GatewayError(
        error.status_code, f"{request.method} {request.url.path}: {error.detail}", code=code
    ).response()


async def server_error(request: Request, error: Exception) -> Response:
    return GatewayError(500, "internal error in the gateway", type="server_error").response()


def create_app(
    gateway: Gateway,
    *,
    metrics: GatewayMetrics | None = None,
    access_log: LineSink = log_line,
    reload_on_sighup: bool = False,
    clock: Callable[[], float] = time.time,
) -> Starlette:
    """The app over a loaded gateway. `access_log` takes one line per request.
    `reload_on_sighup` installs the signal handler, which only the process's main thread may
    do (the server does; in-process tests do not). `clock` is the wall clock budget periods
    and spend days are read from (tests set it)."""
    metrics = metrics or GatewayMetrics()
    config = gateway.config
    drain = Drain(config.server.drain_seconds)
    endpoints = Endpoints(gateway, metrics)
    routes = [
        Route(CHAT_PATH, ChatCompletions(gateway).handle, methods=["POST"]),
        Route(ROUTE_PATH, endpoints.route, methods=["POST"]),
        Route(FEEDBACK_PATH, feedback, methods=["POST"]),
        Route("/v1/models", endpoints.models, methods=["GET"]),
        Route("/healthz", endpoints.healthz, methods=["GET"]),
        Route("/readyz", endpoints.readyz, methods=["GET"]),
        Route("/metrics", endpoints.metrics_text, methods=["GET"]),
        Route("/admin/reload", endpoints.reload, methods=["POST"]),
    ]
    signal_tasks: set[asyncio.Task[None]] = set()

    def reload_from_signal() -> None:
        task = asyncio.get_running_loop().create_task(endpoints.reload_on_signal())
        signal_tasks.add(task)
        task.add_done_callback(signal_tasks.discard)

    @asynccontextmanager
    async def lifespan(app: Starlette) -> AsyncIterator[dict[str, Services]]:
        """The services start before the first request and reach every request as its state;
        a gateway made without its first set loads it now, while the server answers probes."""
        services = await Services.start(gateway, metrics, drain, clock)
        loop = asyncio.get_running_loop()
        loading = None if gateway.ready else loop.create_task(gateway.load_first())
        if reload_on_sighup:
            loop.add_signal_handler(signal.SIGHUP, reload_from_signal)
        try:
            yield {STATE_KEY: services}
        finally:
            if loading is not None:
                loading.cancel()
            if reload_on_sighup:
                loop.remove_signal_handler(signal.SIGHUP)
            await services.stop()

    app = Starlette(
        routes=routes,
        middleware=[
            Middleware(
                AccessLog,
                metrics=metrics,
                paths=frozenset(r.path for r in routes),
                sink=access_log,
            ),
            Middleware(BodyDeadline, seconds=config.server.body_timeout_seconds),
            Middleware(ClientKeys, clients=config.clients, admin_keys=config.admin_keys),
            Middleware(CancelOnDisconnect, paths=frozenset({CHAT_PATH})),
        ],
        exception_handlers={
            GatewayError: gateway_error,
            HTTPException: http_error,
            Exception: server_error,
        },
        lifespan=lifespan,
    )
    app.state.gateway = gateway
    app.state.drain = drain  # the server sets its deadline when it is told to stop
    app.state.metrics = metrics
    return app
