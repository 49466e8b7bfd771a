"""Prompt embedding without stalling the event loop: an encoder whose one-prompt call costs less
than handing the call to a thread and back embeds on the loop itself; a slower one (MiniLM:
milliseconds) embeds in a small pool of worker threads, `embed_threads` wide, so that a request
waiting for it holds only itself.

Which one is decided by measurement, per encoder, when a profile is loaded: its median call on
a short prompt against the median round trip of an empty call through the pool, measured then
and there. A call through the pool costs the process about three such round trips in all
(waking the thread, then the loop, and scheduling the future's callbacks on it), so an encoder
faster than that embeds on the loop (`INLINE_ROUND_TRIPS`). bench/gateway/handoff_bench.py
measures the two ways side by side: the static encoder embeds a short prompt in about two
round trips and costs less CPU and time inline; MiniLM takes about a hundred."""

from __future__ import annotations

import asyncio
import statistics
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from time import perf_counter

import numpy as np

from zelvic.encoder.protocol import Embedder, embed_one


def load_default_embedder(name: str, precision: str = "fp32") -> Embedder:
    """The local encoder a profile names in `embedding_model`, loaded once per process; one
    intra-op thread per call, since the pool already runs `embed_threads` calls side by side."""
    from zelvic.embed import load_embedder

    return load_embedder(name, precision=precision, threads=1)


# An encoder whose call is faster than this many round trips through the pool embeds inline.
INLINE_ROUND_TRIPS = 3


def median_seconds(call: Callable[[], object], calls: int = 21) -> float:
    times = []
    for _ in range(calls):
        started = perf_counter()
        call()
        times.append(perf_counter() - started)
    return statistics.median(times)


class EmbeddingPool:
    """At most `threads` embeddings run at once in the pool; further requests wait their turn
    in its queue without holding the loop."""

    def __init__(self, threads: int) -> None:
        self.executor = ThreadPoolExecutor(max_workers=threads, thread_name_prefix="zelvic-embed")

    def runs_inline(self, embedder: Embedder, text: str) -> bool:
        """Whether `embedder` embeds `text` faster than an empty call's round trip through the
        pool: then it embeds on the event loop."""
        round_trip = median_seconds(lambda: self.executor.submit(int).result())
        return median_seconds(lambda: embed_one(embedder, text)) < INLINE_ROUND_TRIPS * round_trip

    async def embed_one(self, embedder: Embedder, text: str, inline: bool) -> np.ndarray:
        if inline:
            return embed_one(embedder, text)
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self.executor, embed_one, embedder, text)

    def close(self) -> None:
        self.executor.shutdown(wait=False, cancel_futures=True)
