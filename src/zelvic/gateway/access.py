"""One log line per request on standard error (method, path, status, the model that answered,
latency) and the request counter. Headers are never logged: they may carry keys."""

from __future__ import annotations

import logging
from time import perf_counter

from starlette.types import ASGIApp, Message, Receive, Scope, Send

from zelvic.gateway.metrics import GatewayMetrics

log = logging.getLogger("zelvic.gateway.access")

MODEL_HEADER = b"x-zelvic-model"


class AccessLog:
    def __init__(self, app: ASGIApp, metrics: GatewayMetrics, paths: frozenset[str]) -> None:
        self.app = app
        self.metrics = metrics
        self.paths = paths  # the paths counted by name; any other is counted as "other"

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        started = perf_counter()
        status = 500
        model = "-"

        async def noting_send(message: Message) -> None:
            nonlocal status, model
            if message["type"] == "http.response.start":
                status = message["status"]
                for name, value in message.get("headers", ()):
                    if name == MODEL_HEADER:
                        model = value.decode("latin-1")
            await send(message)

        try:
            await self.app(scope, receive, noting_send)
        finally:
            path = scope["path"]
            self.metrics.requests(path if path in self.paths else "other", str(status)).inc()
            log.info(
                "%s %s %d %s %.1fms",
                scope["method"],
                path,
                status,
                model,
                (perf_counter() - started) * 1000,
            )
