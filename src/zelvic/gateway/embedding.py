"""Prompt embedding without stalling the event loop: an encoder whose one-prompt call costs less
than handing the call to a thread and back embeds on the loop itself; a slower one (MiniLM:
milliseconds) embeds in a small pool of worker threads, `embed_threads` wide, so that a request
waiting for it holds only itself.

Which one is decided by measurement, per encoder, when a profile is loaded: its median call on
a short prompt against what an empty call through the pool costs the process in CPU (the
thread's wake-up, then the loop's, and the future's callbacks), measured then and there on a
loop of its own. Embedding inline spares every request that cost and the hand-off's latency;
it holds the loop for the call, so only an encoder faster than `INLINE_HANDOFFS` hand-offs
embeds inline. bench/gateway/handoff_bench.py measures the two ways side by side: the static
encoder embeds a short prompt in less than a hand-off's CPU (about 80 us against 100 us on two
busy cores) and costs less than half the CPU and time inline; MiniLM takes about seventy."""

from __future__ import annotations

import asyncio
import statistics
import threading
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from time import perf_counter, process_time

import numpy as np

from zelvic.encoder.protocol import Embedder, embed_one


def load_default_embedder(name: str, precision: str = "fp32") -> Embedder:
    """The local encoder a profile names in `embedding_model`, loaded once per process; one
    intra-op thread per call, since the pool already runs `embed_threads` calls side by side."""
    from zelvic.embed import load_embedder

    return load_embedder(name, precision=precision, threads=1)


# An encoder whose call is faster than this many hand-offs' CPU embeds on the loop.
INLINE_HANDOFFS = 2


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
        """Whether `embedder` embeds `text` faster than `INLINE_HANDOFFS` hand-offs to the pool
        cost the process: then it embeds on the event loop."""
        handoff = self.handoff_cpu_seconds()
        return median_seconds(lambda: embed_one(embedder, text)) < INLINE_HANDOFFS * handoff

    def handoff_cpu_seconds(self, calls: int = 200) -> float:
        """The process's CPU time per empty call through the pool from an event loop: measured
        on a loop of its own, in a thread of its own (the caller may be running a loop)."""
        measured: list[float] = []

        async def handoffs() -> None:
            loop = asyncio.get_running_loop()
            for _ in range(20):
                await loop.run_in_executor(self.executor, int)
            started = process_time()
            for _ in range(calls):
                await loop.run_in_executor(self.executor, int)
            measured.append((process_time() - started) / calls)

        thread = threading.Thread(target=asyncio.run, args=(handoffs(),), name="zelvic-measure")
        thread.start()
        thread.join()
        return measured[0]

    async def embed_one(self, embedder: Embedder, text: str, inline: bool) -> np.ndarray:
        if inline:
            return embed_one(embedder, text)
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self.executor, embed_one, embedder, text)

    def close(self) -> None:
        self.executor.shutdown(wait=False, cancel_futures=True)
