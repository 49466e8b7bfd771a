"""Where the gateway embeds a prompt: on the event loop, or through its thread pool. For each
encoder, one short prompt at a time from a running event loop, the two ways side by side:
wall time per prompt and the process's CPU time per prompt (the thread's and the loop's), and
the CPU of an empty call through the pool that gateway/embedding.py weighs an encoder's call
against when a profile is loaded.

    python bench/gateway/handoff_bench.py [--calls N]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

import uvloop

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import PROMPTS

from zelvic.embed import MINILM, MINILM_STATIC_256, load_embedder
from zelvic.encoder.protocol import embed_one
from zelvic.gateway.embedding import EmbeddingPool, median_seconds


async def per_prompt(pool: EmbeddingPool, embedder: object, inline: bool, calls: int):
    """Wall and CPU microseconds per prompt, embedded `calls` times in turn."""
    for text in PROMPTS[:10]:  # warm up
        await pool.embed_one(embedder, text, inline)  # type: ignore[arg-type]
    wall, cpu = time.perf_counter(), time.process_time()
    for i in range(calls):
        await pool.embed_one(embedder, PROMPTS[i % len(PROMPTS)], inline)  # type: ignore[arg-type]
    return (
        (time.perf_counter() - wall) / calls * 1e6,
        (time.process_time() - cpu) / calls * 1e6,
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=3000)
    args = parser.parse_args()
    pool = EmbeddingPool(1)
    handoff = pool.handoff_cpu_seconds() * 1e6
    print(f"load average {os.getloadavg()[0]:.2f}; the CPU of an empty call through the pool "
          f"from an event loop: {handoff:.1f} us")  # fmt: skip
    print("| encoder | one call | inline: wall, CPU | through the pool: wall, CPU |")
    print("|---|---|---|---|")
    for name, calls in ((MINILM_STATIC_256, args.calls), (MINILM, max(args.calls // 20, 50))):
        embedder = load_embedder(name, threads=1)
        calls_one = [median_seconds(lambda e=embedder, t=text: embed_one(e, t), 5)
                     for text in PROMPTS]  # fmt: skip
        one = statistics.median(calls_one) * 1e6
        inline = uvloop.run(per_prompt(pool, embedder, True, calls))
        pooled = uvloop.run(per_prompt(pool, embedder, False, calls))
        print(f"| {name} | {one:.1f} us | {inline[0]:.1f} us, {inline[1]:.1f} us "
              f"| {pooled[0]:.1f} us, {pooled[1]:.1f} us |")  # fmt: skip
    pool.close()


if __name__ == "__main__":
    main()
