"""Why the gateway forwards with its own small HTTP/1.1 client: the same sequential POSTs to an
upstream that answers at once, sent by the gateway's client and by httpx.AsyncClient, on
uvloop as the gateway runs; wall time and CPU time per call. `make loadtest` reports it.

    python bench/gateway/upstream_clients.py [--calls 2000]
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections.abc import Awaitable, Callable
from pathlib import Path

import httpx
import uvloop

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import chat_bodies, start_upstream

from zelvic.gateway.config import Target, Upstream
from zelvic.gateway.upstream import UpstreamClient


async def per_call(send: Callable[[], Awaitable[None]], calls: int) -> tuple[float, float]:
    for _ in range(calls // 10):
        await send()
    wall, cpu = time.perf_counter(), time.process_time()
    for _ in range(calls):
        await send()
    return (time.perf_counter() - wall) / calls * 1e3, (time.process_time() - cpu) / calls * 1e3


async def compare_clients(url: str, calls: int) -> list[str]:
    """Markdown table rows: per-call wall and CPU time of each client, twice, alternated."""
    body = chat_bodies("upstream-model")[0]
    target = Target("p/m", Upstream("load", f"{url}/v1"), "m")
    ours = UpstreamClient()

    async def with_ours() -> None:
        response = await ours.open(target, body)
        await response.read()
        await response.aclose()

    rows = ["| client | wall per call | CPU per call |", "|---|---|---|"]
    async with httpx.AsyncClient() as theirs:
        headers = {"content-type": "application/json"}

        async def with_httpx() -> None:
            request = theirs.build_request(
                "POST", target.upstream.chat_url, content=body, headers=headers
            )
            response = await theirs.send(request, stream=True)
            await response.aread()
            await response.aclose()

        for _ in range(2):  # alternated, so that a busy moment of the machine hits both
            for name, send in (("gateway client", with_ours), ("httpx.AsyncClient", with_httpx)):
                wall, cpu = await per_call(send, calls)
                rows.append(f"| {name} | {wall:.3f} ms | {cpu:.3f} ms |")
    await ours.close()
    return rows


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=2000)
    args = parser.parse_args()
    upstream = start_upstream(dict(os.environ))
    try:
        rows = uvloop.run(compare_clients(upstream.url, args.calls))
    finally:
        upstream.stop()
    print("\n".join(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
