"""Prompt embedding off the event loop: a small pool of worker threads, `embed_threads` wide, so
that a slow encoder call never stalls the requests the loop is serving meanwhile."""

from __future__ import annotations

import asyncio
from collections.abc import Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import Protocol

import numpy as np


class Embedder(Protocol):
    """What the gateway needs of an encoder: texts in, one row per text out."""

    def embed(self, texts: Sequence[str]) -> np.ndarray: ...


def load_default_embedder(name: str, precision: str = "fp32") -> Embedder:
    """The local encoder a profile names in `embedding_model`, loaded once per process; one
    intra-op thread per call, since the pool already runs `embed_threads` calls side by side."""
    from zelvic.embed import load_embedder

    return load_embedder(name, precision=precision, threads=1)


class EmbeddingPool:
    """At most `threads` embeddings run at once; further requests wait their turn in the pool's
    queue without holding the loop."""

    def __init__(self, threads: int) -> None:
        self.executor = ThreadPoolExecutor(max_workers=threads, thread_name_prefix="zelvic-embed")

    async def embed_one(self, embedder: Embedder, text: str) -> np.ndarray:
        loop = asyncio.get_running_loop()
        rows = await loop.run_in_executor(self.executor, embedder.embed, [text])
        row: np.ndarray = rows[0]
        return row

    def close(self) -> None:
        self.executor.shutdown(wait=False, cancel_futures=True)
