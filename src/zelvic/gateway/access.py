"""One log line per request (method, path, status, the model that answered, latency) and the
request counter. Headers are never logged: they may carry keys."""

from __future__ import annotations

import logging
import sys
import threading
import time
from collections import deque
from collections.abc import Callable
from time import perf_counter
from typing import TextIO

from starlette.types import ASGIApp, Message, Receive, Scope, Send

from zelvic.gateway.disconnect import CLIENT_LEFT, CLIENT_LEFT_KEY
from zelvic.gateway.metrics import GatewayMetrics

MODEL_HEADER = b"x-zelvic-model"

LineSink = Callable[[str], None]


def log_line(line: str) -> None:
    """The default sink: the `zelvic.gateway.access` logger (as in-process tests see it)."""
    logging.getLogger("zelvic.gateway.access").info("%s", line)


class BatchedWriter:
    """The server's sink: the loop only appends the line; a thread writes what gathered every
    `interval` seconds in one write. Going through `logging` for every request cost a fifth
    of the gateway's time at a few thousand requests per second."""

    def __init__(self, stream: TextIO = sys.stderr, interval: float = 0.05) -> None:
        self.stream = stream
        self.interval = interval
        self.lines: deque[str] = deque()
        self.stamp = (0, "")  # the current second and its text, made once a second
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, name="zelvic-access-log", daemon=True)
        self.thread.start()

    def __call__(self, line: str) -> None:
        now = int(time.time())
        if now != self.stamp[0]:
            self.stamp = (now, time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now)))
        self.lines.append(f"{self.stamp[1]} {line}\n")

    def run(self) -> None:
        while not self.stopping.wait(self.interval):
            self.flush()
        self.flush()

    def flush(self) -> None:
        batch = []
        while self.lines:
            batch.append(self.lines.popleft())
        if batch:
            self.stream.write("".join(batch))
            self.stream.flush()

    def close(self) -> None:
        self.stopping.set()
        self.thread.join(5)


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
            path = scope["path"]
            self.metrics.requests(path if path in self.paths else "other", str(status)).inc()
            elapsed = (perf_counter() - started) * 1000
            self.sink(f"{scope['method']} {path} {status} {model} {elapsed:.1f}ms")
