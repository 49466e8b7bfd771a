"""The gateway as an ASGI application: its routes (`routes`), its middleware and its lifespan
(the services that live as long as the server, `services`; reload on SIGHUP)."""

from __future__ import annotations

import asyncio
import signal
import time
from collections.abc import AsyncIterator, Callable
from contextlib import asynccontextmanager
from types import SimpleNamespace

from starlette.types import ASGIApp, Receive, Scope, Send

from zelvic.gateway.access import AccessLog, LineSink, log_line
from zelvic.gateway.auth import ClientKeys
from zelvic.gateway.chat import PATH as CHAT_PATH
from zelvic.gateway.chat import ChatCompletions
from zelvic.gateway.deadlines import BodyDeadline
from zelvic.gateway.disconnect import CancelOnDisconnect
from zelvic.gateway.drain import Drain
from zelvic.gateway.endpoints import ROUTE_PATH, Endpoints
from zelvic.gateway.feedback import FEEDBACK_PATH, feedback
from zelvic.gateway.metrics import GatewayMetrics
from zelvic.gateway.routes import Endpoint, Routes
from zelvic.gateway.services import STATE_KEY, Services
from zelvic.gateway.state import Gateway


def create_app(
    gateway: Gateway,
    *,
    metrics: GatewayMetrics | None = None,
    access_log: LineSink = log_line,
    reload_on_sighup: bool = False,
    clock: Callable[[], float] = time.time,
) -> GatewayApp:
    """The app over a loaded gateway. `access_log` takes one line per request.
    `reload_on_sighup` installs the signal handler, which only the process's main thread may
    do (the server does; in-process tests do not). `clock` is the wall clock budget periods
    and spend days are read from (tests set it)."""
    metrics = metrics or GatewayMetrics()
    config = gateway.config
    drain = Drain(config.server.drain_seconds)
    endpoints = Endpoints(gateway, metrics)
    routes: dict[str, dict[str, Endpoint]] = {
        CHAT_PATH: {"POST": ChatCompletions(gateway).handle},
        ROUTE_PATH: {"POST": endpoints.route},
        FEEDBACK_PATH: {"POST": feedback},
        "/v1/models": {"GET": endpoints.models},
        "/healthz": {"GET": endpoints.healthz},
        "/readyz": {"GET": endpoints.readyz},
        "/metrics": {"GET": endpoints.metrics_text},
        "/admin/reload": {"POST": endpoints.reload},
    }
    signal_tasks: set[asyncio.Task[None]] = set()

    def reload_from_signal() -> None:
        task = asyncio.get_running_loop().create_task(endpoints.reload_on_signal())
        signal_tasks.add(task)
        task.add_done_callback(signal_tasks.discard)

    @asynccontextmanager
    async def lifespan(app: Routes) -> AsyncIterator[dict[str, Services]]:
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

    app = Routes(routes, lifespan)
    # Plain ASGI middleware, outermost first: each is one call per request.
    stack: ASGIApp = CancelOnDisconnect(app, paths=frozenset({CHAT_PATH}))
    stack = ClientKeys(stack, clients=config.clients, admin_keys=config.admin_keys)
    stack = BodyDeadline(stack, seconds=config.server.body_timeout_seconds)
    stack = AccessLog(stack, metrics=metrics, paths=frozenset(routes), sink=access_log)
    gateway_app = GatewayApp(stack, app.state)
    gateway_app.state.gateway = gateway
    gateway_app.state.drain = drain  # the server sets its deadline when it is told to stop
    gateway_app.state.metrics = metrics
    return gateway_app


class GatewayApp:
    """The gateway's ASGI app: its middleware over its routes, and what the server reads of it
    (`state`: its drain, its metrics)."""

    def __init__(self, stack: ASGIApp, state: SimpleNamespace) -> None:
        self.stack = stack
        self.state = state

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        await self.stack(scope, receive, send)
