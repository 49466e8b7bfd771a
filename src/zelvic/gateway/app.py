"""The gateway as an ASGI application: its routes, middleware, error handlers and lifespan
(the shared upstream client, reload on SIGHUP)."""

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
from zelvic.gateway.budgets import Budgets
from zelvic.gateway.chat import PATH as CHAT_PATH
from zelvic.gateway.chat import ChatCompletions
from zelvic.gateway.deadlines import BodyDeadline
from zelvic.gateway.disconnect import CancelOnDisconnect
from zelvic.gateway.drain import Drain
from zelvic.gateway.endpoints import ROUTE_PATH, Endpoints
from zelvic.gateway.errors import GatewayError
from zelvic.gateway.feedback import FEEDBACK_PATH, Feedback
from zelvic.gateway.metrics import GatewayMetrics
from zelvic.gateway.periodic import every
from zelvic.gateway.recording import Recorder
from zelvic.gateway.shadow import ShadowGrading
from zelvic.gateway.state import Gateway
from zelvic.gateway.steering import Steering
from zelvic.gateway.upstream import UpstreamClient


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
    recorder = Recorder(gateway.config, metrics)
    drain = Drain(gateway.config.gateway.drain_seconds)
    settings = gateway.config.gateway
    budgets = Budgets(
        gateway.config.clients,
        metrics,
        lambda: recorder.writer,
        refresh_seconds=settings.budget_refresh_seconds,
        reserve_tokens=settings.budget_reserve_tokens,
        clock=clock,
    )
    steering = Steering(
        gateway.config.clients,
        gateway,
        metrics,
        budgets,
        window=settings.spend_target_window,
        refresh_seconds=settings.spend_target_refresh_seconds,
        clock=clock,
    )
    shadow = ShadowGrading(gateway.config, metrics, lambda: recorder.writer, clock)
    chat = ChatCompletions(
        gateway, metrics, recorder, drain, budgets, steering, shadow=shadow if shadow.on else None
    )
    endpoints = Endpoints(gateway, metrics, recorder)
    routes = [
        Route(CHAT_PATH, chat.handle, methods=["POST"]),
        Route(ROUTE_PATH, endpoints.route, methods=["POST"]),
        Route(FEEDBACK_PATH, Feedback(recorder).handle, methods=["POST"]),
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
    async def lifespan(app: Starlette) -> AsyncIterator[dict[str, UpstreamClient]]:
        """The upstream client lives as long as the server and reaches every request as its
        state (`request.state.upstream`); so does the store's writer thread."""
        upstream = UpstreamClient(gateway.config.gateway.max_response_bytes)
        recorder.start()
        await budgets.refresh()  # a budget is known before the first request is answered
        shadow.start(upstream)
        await shadow.refresh()  # the day's shadow spend is known before the first sample
        await steering.refresh()  # a spend target steers from the first request
        loop = asyncio.get_running_loop()
        loops = [
            loop.create_task(every(budgets.refresh_seconds, budgets.refresh, "budgets: refresh")),
            loop.create_task(
                every(settings.budget_refresh_seconds, shadow.refresh, "shadow grading: refresh")
            ),
            loop.create_task(
                every(steering.refresh_seconds, steering.refresh, "spend targets: recomputing")
            ),
        ]
        # A gateway made without its first set loads it now, while the server answers probes.
        loading = None if gateway.ready else loop.create_task(gateway.load_first())
        if reload_on_sighup:
            loop.add_signal_handler(signal.SIGHUP, reload_from_signal)
        try:
            yield {"upstream": upstream}
        finally:
            for task in loops:
                task.cancel()
            if loading is not None:
                loading.cancel()
            if reload_on_sighup:
                loop.remove_signal_handler(signal.SIGHUP)
            await shadow.close()  # before the client its calls go through
            await upstream.close()
            await budgets.close()  # what is left of its shares of budgets, for other gateways
            await asyncio.to_thread(recorder.close)  # writes what is queued

    app = Starlette(
        routes=routes,
        middleware=[
            Middleware(
                AccessLog,
                metrics=metrics,
                paths=frozenset(r.path for r in routes),
                sink=access_log,
            ),
            Middleware(BodyDeadline, seconds=gateway.config.gateway.body_timeout_seconds),
            Middleware(
                ClientKeys,
                keys=gateway.config.gateway.api_keys,
                admin_keys=gateway.config.gateway.admin_keys,
            ),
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
