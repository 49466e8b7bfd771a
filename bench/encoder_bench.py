"""`make bench-encoder`: the prompt encoder on onnxruntime beside its NumPy reference, in one run.

Measures, end to end through `TextEmbedder.embed` (tokenising included):
- one short prompt: p50 and p99 latency at 1 and 2 threads, fp32 and int8, the static encoder
  (zelvic/minilm-static-256, one thread), and the NumPy reference at 1 and 2 BLAS threads;
- the first N real prompts of the shared data (default 256): prompts per second for each, at
  the default thread count (the cores the process may use) and at one thread;
- the same short prompt while a busy-loop process keeps the last core loaded, against the quiet
  figure.
Configurations are interleaved round by round so that the machine's noise falls on all alike.
Prints the table and the targets with the measured values.

    python bench/encoder_bench.py --data ../shared/data/llm-routing-scores/prompts.jsonl
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from contextlib import contextmanager
from pathlib import Path

import numpy as np
from threadpoolctl import threadpool_limits

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))
from encoder.numpy_reference import BertEncoder, EncoderConfig  # noqa: E402

from zelvic.embed import MINILM_STATIC_256, load_embedder  # noqa: E402
from zelvic.encoder.session import default_threads  # noqa: E402
from zelvic.encoder.tokenizer import padded_batch  # noqa: E402
from zelvic.encoder.weights import MINILM_FILES, find_folder, verified  # noqa: E402
from zelvic.toolkit.data import prompt_texts, read_prompts  # noqa: E402

SHORT = "How do I sort a list in Python quickly?"
TIMES = "\u00d7"


class NumpyEmbedder:
    """The reference forward pass behind the engine's tokenizer and batching."""

    def __init__(self, tokenizer, threads: int) -> None:
        from safetensors.numpy import load_file

        weights = verified(find_folder(MINILM_FILES), MINILM_FILES, "model.safetensors")
        self.encoder = BertEncoder(load_file(str(weights)), EncoderConfig(6, 12))
        self.tokenizer = tokenizer
        self.threads = threads

    def embed(self, texts: list[str], batch_size: int = 32) -> np.ndarray:
        tokens = [self.tokenizer.ids(t) for t in texts]
        order = sorted(range(len(texts)), key=lambda i: len(tokens[i]))
        out = np.zeros((len(texts), 384), np.float32)
        with threadpool_limits(self.threads):
            for start in range(0, len(texts), batch_size):
                chosen = order[start : start + batch_size]
                out[chosen] = self.encoder.encode_ids(*padded_batch([tokens[i] for i in chosen]))
        return out


CPU_TIME: dict[str, list[float]] = {}  # process CPU seconds per call, all threads, by engine


def latencies(embed: Callable[[list[str]], np.ndarray], runs: int, name: str = "") -> list[float]:
    out = []
    for _ in range(runs):
        start, cpu = time.perf_counter(), time.process_time()
        embed([SHORT])
        out.append(time.perf_counter() - start)
        CPU_TIME.setdefault(name, []).append(time.process_time() - cpu)
    return out


def interleaved_latencies(
    engines: dict, runs: int, rounds: int, tag: str
) -> dict[str, list[float]]:
    """Each engine's short-prompt latencies, `rounds` blocks of `runs // rounds`, interleaved.
    CPU time per call is kept under `tag` + name."""
    samples: dict[str, list[float]] = {name: [] for name in engines}
    for engine in engines.values():
        latencies(engine.embed, 5)  # warm-up: first runs allocate
    for _ in range(rounds):
        for name, engine in engines.items():
            samples[name] += latencies(engine.embed, max(1, runs // rounds), tag + name)
    return samples


@contextmanager
def busy_neighbour():
    """Another process spinning on the last usable core for as long as the block runs."""
    core = max(os.sched_getaffinity(0))
    loop = subprocess.Popen(
        [sys.executable, "-c", "while True: pass"],
        preexec_fn=lambda: os.sched_setaffinity(0, {core}),
    )
    try:
        time.sleep(0.5)  # let it reach the run queue
        yield
    finally:
        loop.kill()
        loop.wait()


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:.3f}"


def p(samples: list[float], q: float) -> float:
    return float(np.percentile(samples, q))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=Path, required=True, help="prompts.jsonl of the data set")
    parser.add_argument("--prompts", type=int, default=256, help="real prompts for prompts/s")
    parser.add_argument("--runs", type=int, default=400, help="short-prompt runs per engine")
    parser.add_argument("--quick", action="store_true", help="fewer runs and prompts")
    args = parser.parse_args(argv)
    if args.quick:
        args.prompts, args.runs = min(args.prompts, 32), min(args.runs, 60)

    if not args.data.is_file():
        raise SystemExit(f"no prompts file at {args.data} (set DATA to the shared data folder)")
    cores = default_threads()
    print(f"encoder benchmark: {cores} usable cores, short prompt {SHORT!r}")
    # Other work on the machine moves every figure: the load average says how much there was.
    print("load average at start: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))
    engines = {}
    for precision in ("fp32", "int8"):
        for threads in sorted({1, 2, cores}):
            engines[f"{precision} {threads}T"] = load_embedder(precision=precision, threads=threads)
    # Loaded (or first derived: a few tens of seconds, once) before anything is timed.
    engines["static 1T"] = load_embedder(MINILM_STATIC_256, threads=1)
    tokenizer = engines["fp32 1T"].tokenizer
    print(f"short prompt: {len(tokenizer.ids(SHORT))} tokens")
    numpy_engines = {f"NumPy {t}T": NumpyEmbedder(tokenizer, t) for t in sorted({1, 2, cores})}

    # ==== One short prompt
    quiet = interleaved_latencies({**engines, **numpy_engines}, args.runs, 4, "quiet ")
    print(f"\n{'engine':12} {'p50 ms':>8} {'p99 ms':>8}")
    for name, samples in quiet.items():
        print(f"{name:12} {ms(p(samples, 50)):>8} {ms(p(samples, 99)):>8}")

    # ==== Real prompts
    texts = prompt_texts(read_prompts(args.data), args.data)[: args.prompts]
    lengths = [len(tokenizer.ids(t)) for t in texts]
    print(f"\n{len(texts)} real prompts, median {statistics.median(lengths):.0f} tokens")
    throughput_engines = {
        "NumPy": numpy_engines[f"NumPy {cores}T"],
        "fp32": engines[f"fp32 {cores}T"],
        "int8": engines[f"int8 {cores}T"],
        "fp32 1T": engines["fp32 1T"],
        "int8 1T": engines["int8 1T"],
        "static 1T": engines["static 1T"],
    }
    best: dict[str, float] = {}
    for _ in range(2):  # the better of two interleaved passes
        for name, engine in throughput_engines.items():
            start = time.perf_counter()
            engine.embed(texts)
            rate = len(texts) / (time.perf_counter() - start)
            best[name] = max(best.get(name, 0.0), rate)
    print(f"{'engine':12} {'prompts/s':>10} {'vs NumPy':>9}  ({cores} threads unless nT)")
    for name, rate in best.items():
        print(f"{name:12} {rate:>10.1f} {rate / best['NumPy']:>8.2f}{TIMES}")
    static_rate = best["static 1T"]
    print(
        f"static 1T against MiniLM fp32: {static_rate / best['fp32 1T']:.0f}{TIMES} (1T), "
        f"{static_rate / best['fp32']:.0f}{TIMES} ({cores}T); against int8: "
        f"{static_rate / best['int8 1T']:.0f}{TIMES} (1T), "
        f"{static_rate / best['int8']:.0f}{TIMES} ({cores}T)"
    )

    # ==== A busy neighbour on one core
    loaded_names = ["fp32 1T", f"fp32 {cores}T", "int8 1T", f"int8 {cores}T"]
    loaded_engines = {name: engines[name] for name in dict.fromkeys(loaded_names)}
    with busy_neighbour():
        loaded = interleaved_latencies(loaded_engines, args.runs, 4, "loaded ")
    # Wall time also counts other tenants taking the core; CPU time per call (all threads) shows
    # whether the engine itself does more work, as threads spinning against each other would.
    print("\nshort prompt with a busy-loop neighbour on the last core (p50 ms; cpu = process CPU)")
    header = ("engine", "quiet", "loaded", "slowdown", "cpu quiet", "cpu loaded")
    print("{:12} {:>7} {:>7} {:>9} {:>10} {:>11}".format(*header))
    slowdown = {}
    for name in loaded_engines:
        slowdown[name] = p(loaded[name], 50) / p(quiet[name], 50)
        cpu_quiet, cpu_loaded = p(CPU_TIME["quiet " + name], 50), p(CPU_TIME["loaded " + name], 50)
        print(
            f"{name:12} {ms(p(quiet[name], 50)):>7} {ms(p(loaded[name], 50)):>7} "
            f"{slowdown[name]:>8.2f}{TIMES} {ms(cpu_quiet):>10} {ms(cpu_loaded):>11}"
        )
    print("load average at end: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))

    # ==== Targets
    def line(label: str, value: str, met: bool) -> None:
        print(f"  {'met ' if met else 'MISS'}  {label}: {value}")

    print("\ntargets")
    short_fp32 = p(quiet["fp32 1T"], 50)
    line("short prompt fp32 1 thread p50 <= 2.5 ms", f"{ms(short_fp32)} ms", short_fp32 <= 2.5e-3)
    fp32_ratio = best["fp32"] / best["NumPy"]
    int8_ratio = best["int8"] / best["NumPy"]
    line("real prompts fp32 >= 3x NumPy", f"{fp32_ratio:.2f}{TIMES}", fp32_ratio >= 3)
    line("real prompts int8 >= 5x NumPy", f"{int8_ratio:.2f}{TIMES}", int8_ratio >= 5)
    short_static = p(quiet["static 1T"], 50)
    line("short prompt static p50 <= 0.1 ms", f"{ms(short_static)} ms", short_static <= 1e-4)
    for fp32_name in ("fp32 1T", "fp32"):
        ratio = static_rate / best[fp32_name]
        label = f"real prompts static >= 50x MiniLM {fp32_name}"
        line(label, f"{ratio:.0f}{TIMES}", ratio >= 50)
    for name, factor in slowdown.items():
        line(
            f"{name} slowdown with a busy neighbour <= 1.5x", f"{factor:.2f}{TIMES}", factor <= 1.5
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
