"""Stopping with a deadline: on the first SIGTERM or SIGINT the server stops taking connections
and lets the requests in flight finish for at most `drain_seconds`; at that deadline every
stream still open ends with an error event (and is logged as cut), and what else is left is
cancelled. A second signal stops at once. A process that drained exits with status 0."""

from __future__ import annotations

import asyncio
import logging
import math
import signal
from collections.abc import AsyncIterator, Callable
from types import FrameType

import uvicorn

log = logging.getLogger("zelvic.gateway")

# Past the drain deadline, the time the cut streams have to send their error event before the
# server cancels what is left.
CUT_GRACE_SECONDS = 1.0
# The status a stream cut at the deadline is logged and counted with.
CUT_STATUS = 503


class StreamCut(Exception):
    """A stream reached the drain deadline."""


class Drain:
    """The drain deadline, shared by the server (which sets it) and the streams (which end at
    it). Before a drain begins there is no deadline and a stream waits as long as its upstream
    allows."""

    def __init__(self, seconds: float) -> None:
        self.seconds = seconds
        self.deadline: float | None = None  # on the event loop's clock
        self.waiting: set[asyncio.Timeout] = set()  # streams waiting for their next chunk
        self.open_streams = 0

    def begin(self) -> None:
        """Called on the event loop when the first signal arrives."""
        loop = asyncio.get_running_loop()
        self.deadline = loop.time() + self.seconds
        for timeout in self.waiting:
            timeout.reschedule(self.deadline)
        loop.call_at(self.deadline, self.report)

    def report(self) -> None:
        if self.open_streams:
            log.warning(
                "drain deadline of %gs reached: %d open streams cut with an error event",
                self.seconds,
                self.open_streams,
            )

    async def until_deadline(self, chunks: AsyncIterator[bytes]) -> AsyncIterator[bytes]:
        """`chunks` as they come, until the drain deadline: then StreamCut."""
        self.open_streams += 1
        try:
            while True:
                timeout = asyncio.timeout_at(self.deadline)
                self.waiting.add(timeout)
                try:
                    async with timeout:
                        chunk = await anext(chunks, None)
                except TimeoutError:
                    if not timeout.expired():
                        raise  # not ours
                    raise StreamCut from None
                finally:
                    self.waiting.discard(timeout)
                if chunk is None:
                    return
                yield chunk
        finally:
            self.open_streams -= 1


class DrainingServer(uvicorn.Server):
    """uvicorn's server with the gateway's way to stop: the drain deadline, a second signal
    that stops at once, and no signal raised again at the end (so that a process that drained
    exits with status 0, not by the signal)."""

    def __init__(self, config: uvicorn.Config, drain: Drain) -> None:
        # uvicorn cancels what is left a little after the streams were cut (whole seconds).
        config.timeout_graceful_shutdown = math.ceil(drain.seconds + CUT_GRACE_SECONDS)
        super().__init__(config)
        self.drain = drain
        self.loop: asyncio.AbstractEventLoop | None = None
        self.forced = False

    async def startup(self, sockets: list[object] | None = None) -> None:  # type: ignore[override]
        self.loop = asyncio.get_running_loop()
        await super().startup(sockets)  # type: ignore[arg-type]

    def handle_exit(self, sig: int, frame: FrameType | None) -> None:
        """A signal handler: it runs between two steps of the loop, so it only sets flags and
        leaves the rest (logging included) to the loop."""
        name = signal.Signals(sig).name
        if self.should_exit:
            self.forced = self.force_exit = True
            self.on_loop(log.warning, "%s again: stopping at once, without draining", name)
            return
        self.should_exit = True
        self.on_loop(
            log.warning,
            "%s: stopping; requests in flight have %gs to finish (a second signal stops at once)",
            name,
            self.drain.seconds,
        )
        self.on_loop(self.drain.begin)

    def on_loop(self, call: Callable[..., object], *args: object) -> None:
        if self.loop is not None:
            self.loop.call_soon_threadsafe(call, *args)
