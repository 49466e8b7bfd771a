"""The gateway's background loops: a step repeated on an interval, off the request path, that
outlives its own faults."""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Awaitable, Callable

log = logging.getLogger("zelvic.gateway")


async def every(seconds: float, step: Callable[[], Awaitable[None]], what: str) -> None:
    """Runs `step` every `seconds` until cancelled. A fault the step does not handle is logged
    once, with its traceback, until a step succeeds again; the loop goes on, for what it keeps
    fresh (budgets' spend, the shadow cap, spend-target biases) would otherwise go stale in
    silence."""
    failing = False
    while True:
        try:
            await step()
        except Exception:
            if not failing:
                log.exception("%s failed; tried again every %g s", what, seconds)
            failing = True
        else:
            if failing:
                log.warning("%s works again", what)
            failing = False
        await asyncio.sleep(seconds)
