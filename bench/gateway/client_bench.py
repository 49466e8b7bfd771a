"""The gateway's forwarding client alone: CPU time per forwarded call (open, read the answer,
hand the connection back) for the gateway's client (aiohttp) and for the reference client on
httpx it replaced, in alternating rounds in one process on uvloop, against the load test's
upstream on loopback.

    python bench/gateway/client_bench.py [--calls 3000] [--rounds 4] [--concurrency 1]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import sys
import time
from pathlib import Path

import uvloop

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import start_upstream
from httpx_client import HttpxUpstreamClient

from zelvic.calling.client import UpstreamClient
from zelvic.calling.endpoints import Endpoint, Target, chat_url

PAYLOAD = b'{"model":"m","messages":[{"role":"user","content":"Tell me about prime numbers."}]}'


async def forward_calls(client, target: Target, calls: int, concurrency: int) -> float:
    """CPU seconds per call over `calls` calls, `concurrency` at a time."""

    async def worker(count: int) -> None:
        for _ in range(count):
            response = await client.open(target, PAYLOAD)
            try:
                await response.read()
            finally:
                await response.aclose()

    await worker(50)  # connections open, code warm
    started = time.process_time()
    await asyncio.gather(*(worker(calls // concurrency) for _ in range(concurrency)))
    return (time.process_time() - started) / calls


async def main(args: argparse.Namespace, url: str) -> None:
    target = Target("p/m", Endpoint("bench", chat_url(f"{url}/v1"), None, 30.0), "m")
    clients = {"httpx": HttpxUpstreamClient(), "aiohttp": UpstreamClient()}
    results: dict[str, list[float]] = {name: [] for name in clients}
    try:
        for _ in range(args.rounds):
            for name, client in clients.items():
                results[name].append(
                    await forward_calls(client, target, args.calls, args.concurrency)
                )
    finally:
        for client in clients.values():
            await client.close()
    for name, values in results.items():
        rounds = ", ".join(f"{v * 1e6:.0f}" for v in values)
        print(
            f"{name:8s} CPU per call: median {statistics.median(values) * 1e6:.0f} us "
            f"(rounds: {rounds} us)"
        )
    ratios = [a / h for a, h in zip(results["aiohttp"], results["httpx"], strict=True)]
    print(
        f"aiohttp / httpx, round by round: median {statistics.median(ratios):.2f} "
        f"(min {min(ratios):.2f}, max {max(ratios):.2f})"
    )


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=3000)
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--concurrency", type=int, default=1)
    arguments = parser.parse_args()
    upstream = start_upstream({**os.environ})
    try:
        uvloop.run(main(arguments, upstream.url))
    finally:
        upstream.stop()
