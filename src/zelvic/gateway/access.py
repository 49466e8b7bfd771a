"""One log line per request (method, path, status, the model that answered, latency), each field
escaped (gateway/logs.py), and the request counter. Headers are never logged: they may carry
keys. A chat request is logged with how its exchange ended (a stream cut after its header said
200 is logged with the status its end set), and a request whose client left as 499."""

from __future__ import annotations

import logging
from collections.abc import Callable
from time import perf_counter

from starlette.types import ASGIApp, Message, Receive, Scope, Send

from zelvic.gateway.disconnect import CLIENT_LEFT, CLIENT_LEFT_KEY
from zelvic.gateway.logs import escaped
from zelvic.gateway.metrics import GatewayMetrics

# When the request reached the gateway (perf_counter): set by the connection's protocol at the
# request's first byte where it can, else here, by the outermost middleware.
ARRIVED_KEY = "zelvic.arrived"
# Where a chat request's scope holds its exchange (`gateway.exchange`).
EXCHANGE_KEY = "zelvic.exchange"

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
        started = scope.setdefault(ARRIVED_KEY, perf_counter())
        sent = [500]

        async def noting_send(message: Message) -> None:
            if message["type"] == "http.response.start":
                sent[0] = message["status"]
            await send(message)

        try:
            await self.app(scope, receive, noting_send)
        finally:
            status, model = sent[0], "-"
            exchange = scope.get(EXCHANGE_KEY)
            if exchange is not None:
                status = exchange.status or status
                model = exchange.answering or "-"
            if scope.get(CLIENT_LEFT_KEY):
                status = CLIENT_LEFT
            path = scope["path"]
            self.metrics.requests(path if path in self.paths else "other", str(status)).inc()
            elapsed = (perf_counter() - started) * 1000
            fields = (escaped(scope["method"]), escaped(path), str(status), escaped(model))
            self.sink(f"{' '.join(fields)} {elapsed:.1f}ms")
