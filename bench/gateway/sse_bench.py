"""The stream rewriter on one long `data:` line, fed in the pieces an upstream's answer arrives
in: seconds per MiB at growing line lengths, which stay level when rewriting is linear.

    python bench/gateway/sse_bench.py [--mib 1 4 16] [--chunk 4096]
"""

from __future__ import annotations

import argparse
import time

import orjson

from zelvic.gateway.sse import ModelRewriter


def one_line_event(size: int) -> bytes:
    """An event of about `size` bytes on one line, whose `model` the rewriter replaces."""
    content = "x" * size
    return b"data: " + orjson.dumps({"model": "upstream", "content": content}) + b"\n\n"


def rewrite_seconds(event: bytes, chunk: int) -> float:
    rewriter = ModelRewriter("gateway/model")
    started = time.perf_counter()
    out = [rewriter.feed(event[i : i + chunk]) for i in range(0, len(event), chunk)]
    out.append(rewriter.flush())
    elapsed = time.perf_counter() - started
    assert b"gateway/model" in b"".join(out)
    return elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--mib", type=int, nargs="+", default=[1, 4, 16])
    parser.add_argument("--chunk", type=int, default=4096, help="bytes per upstream piece")
    args = parser.parse_args()
    for mib in args.mib:
        seconds = rewrite_seconds(one_line_event(mib << 20), args.chunk)
        print(
            f"{mib:4d} MiB line in {args.chunk}-byte pieces: {seconds:8.3f} s, "
            f"{seconds / mib * 1000:8.2f} ms per MiB"
        )


if __name__ == "__main__":
    main()
