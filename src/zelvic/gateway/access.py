"""One log line per request (method, path, status, the model that answered, latency), each field
escaped (gateway/logs.py), and the request counter. Headers are never logged: they may carry
keys. A request is recorded with the status it ended with: a stream cut after its header said
200 is recorded with the status its end set in the scope (ENDED_KEY)."""

from __future__ import annotations

import logging
from collections.abc import Callable
from time import perf_counter

from starlette.types import ASGIApp, Message, Receive, Scope, Send

from zelvic.gateway.disconnect import CLIENT_LEFT, CLIENT_LEFT_KEY
from zelvic.gateway.logs import escaped
from zelvic.gateway.metrics import GatewayMetrics

MODEL_HEADER = b"x-zelvic-model"
# Set in a request's scope by an answer that ended otherwise than its status said (a stream
# whose upstream failed after its first bytes): the status the request is recorded with.
ENDED_KEY = "zelvic.ended"

LineSink = Callable[[str], None]


def log_line(line: str) -> None:
    """The default sink: the `zelvic.gateway.access` logger (as in-process tests see it)."""
    logging.getLogger("zelvic.gateway.access").info("%s", line)


class AccessLog:
    def __init__(
        self,
        app: ASGIApp,
        metrics: GatewayMetrics,
        paths: frozenset[str],
        sink: LineSink = log_line,
    ) -> None:
        self.app = app
        self.metrics = metrics
        self.paths = paths  # the paths counted by name; any other is counted as "other"
        self.sink = sink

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
            if scope.get(CLIENT_LEFT_KEY):
                status = CLIENT_LEFT
            else:
                status = scope.get(ENDED_KEY, status)
            path = scope["path"]
            self.metrics.requests(path if path in self.paths else "other", str(status)).inc()
            elapsed = (perf_counter() - started) * 1000
            fields = (escaped(scope["method"]), escaped(path), str(status), escaped(model))
            self.sink(f"{' '.join(fields)} {elapsed:.1f}ms")
