"""The gateway's background loops go on through faults of their steps, each outage logged once
(with its end), so that budgets, the shadow cap and spend-target biases never go stale in
silence."""

from __future__ import annotations

import asyncio
import logging

import pytest

from zelvic.gateway.periodic import every


def test_a_failing_step_is_logged_once_and_the_loop_goes_on(
    caplog: pytest.LogCaptureFixture,
) -> None:
    outcomes = iter([None, "fault", "fault", "fault", None, None, "fault"])
    ran: list[object] = []
    done = asyncio.Event()

    async def step() -> None:
        outcome = next(outcomes, None)
        ran.append(outcome)
        if len(ran) == 8:
            done.set()
        if outcome == "fault":
            raise RuntimeError("the store said no")

    async def run() -> None:
        loop = asyncio.create_task(every(0.001, step, "budgets: refresh"))
        await asyncio.wait_for(done.wait(), 10)
        loop.cancel()
        with pytest.raises(asyncio.CancelledError):
            await loop

    with caplog.at_level(logging.WARNING, logger="zelvic.gateway"):
        asyncio.run(run())
    lines = [(r.levelname, r.getMessage(), r.exc_info is not None) for r in caplog.records]
    assert lines == [
        ("ERROR", "budgets: refresh failed; tried again every 0.001 s", True),
        ("WARNING", "budgets: refresh works again", False),
        ("ERROR", "budgets: refresh failed; tried again every 0.001 s", True),
        ("WARNING", "budgets: refresh works again", False),
    ]
