"""Chooses the static encoder's recipe by measurement on the shared routing data.

For each candidate (dimensions 128, 256 and 384; weights log(1 + piece id) or uniform; mean
pooling) and for MiniLM fp32 and int8, routers are trained as `zelvic train --clusters auto`
trains them on 6 seeded 80/20 splits and measured by AIQ on the held-out fifth; latency is a
short prompt's p50 and the shared data's first 256 prompts per second, one thread, side by side.
Then the table's reproducibility: built with 1 and 2 onnxruntime threads and two batch sizes,
how many float16 entries differ and how many routing decisions on the shared data change.

Run: `make static-recipes DATA=/work/shared/data/llm-routing-scores` (about 20 minutes on one
core). MiniLM's fp32 vectors come from data/ (examples/shared_data.py); the int8 vectors and
the pieces' graph vectors are kept in build/static-recipes/ between runs.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import sys
import time
from dataclasses import dataclass, replace

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))

from shared_data import DEFAULT_DATA_DIR, SharedData  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

from zelvic.embed import load_embedder  # noqa: E402
from zelvic.encoder.cache import cache_folder  # noqa: E402
from zelvic.encoder.graph import MINILM_SHAPE  # noqa: E402
from zelvic.encoder.precision import encoder_graph  # noqa: E402
from zelvic.encoder.session import EncoderSession  # noqa: E402
from zelvic.encoder.static import StaticEmbedder  # noqa: E402
from zelvic.encoder.static_table import (  # noqa: E402
    CLS_ID,
    SEP_ID,
    emitted_pieces,
    piece_vectors,
    piece_weights,
    reduced_table,
    stderr_progress,
)
from zelvic.encoder.tokenizer import Tokenizer  # noqa: E402
from zelvic.encoder.weights import MINILM_FILES, find_folder, verified  # noqa: E402
from zelvic.routing import ProfileRouter  # noqa: E402
from zelvic.toolkit.data import prompt_texts, split_indices  # noqa: E402
from zelvic.toolkit.evaluate import evaluate_profile  # noqa: E402
from zelvic.toolkit.train import TrainingSettings, choose_n_clusters, train  # noqa: E402

SEEDS = range(6)
TEST_FRACTION = 0.2
# (dimensions, weighting): each dimension with log(1 + id) weights, and uniform weights once.
RECIPES = ((128, "log-id"), (256, "log-id"), (384, "log-id"), (256, "uniform"))
SHORT_PROMPT = "How do I sort a list in Python?"
OUT = ROOT / "build" / "static-recipes"
TIMES = "\u00d7"


@dataclass
class Candidate:
    name: str
    embeddings: np.ndarray
    short_p50_us: float = 0.0
    prompts_per_s: float = 0.0
    aiq: list[float] | None = None


def graph_session(threads: int, fused: bool = True) -> tuple[EncoderSession, Tokenizer]:
    folder = find_folder(MINILM_FILES)
    tokenizer = Tokenizer(verified(folder, MINILM_FILES, "tokenizer.json"), 256)
    weights = verified(folder, MINILM_FILES, "model.safetensors")
    sha = MINILM_FILES.sha256["model.safetensors"]
    graph = encoder_graph(weights, sha, MINILM_SHAPE, "fp32", cache_folder())
    session = EncoderSession(graph, threads)
    if not fused:  # other kernels for the same graph: the nearest stand-in for another CPU
        import onnxruntime as ort

        options = ort.SessionOptions()
        options.intra_op_num_threads = threads
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
        session.session = ort.InferenceSession(graph, options, providers=["CPUExecutionProvider"])
    return session, tokenizer


def raw_vectors(
    threads: int, batch: int, pieces: list[int], fused: bool = True
) -> tuple[np.ndarray, np.ndarray]:
    """Every piece's graph vector and the empty text's, cached in build/ per threads and batch."""
    path = OUT / f"raw-t{threads}-b{batch}{'' if fused else '-unfused'}.npz"
    if path.exists():
        saved = np.load(path)
        return saved["raw"], saved["empty"]
    session, _ = graph_session(threads, fused)
    from zelvic.encoder import static_table

    kept, static_table.BUILD_BATCH = static_table.BUILD_BATCH, batch
    try:
        raw = piece_vectors(session.run, pieces, stderr_progress(f"pieces, {threads} threads"))
    finally:
        static_table.BUILD_BATCH = kept
    ids = np.array([[CLS_ID, SEP_ID]])
    empty = session.run(ids, np.ones_like(ids))[0]
    np.savez(path, raw=raw, empty=empty)
    return raw, empty


def timed(embed, texts: list[str]) -> tuple[float, float]:
    """A short prompt's p50 in microseconds, and `texts` embedded per second (best of 3)."""
    if not texts:
        return 0.0, 1.0
    for _ in range(20):
        embed([SHORT_PROMPT])
    samples = []
    for _ in range(300):
        start = time.perf_counter()
        embed([SHORT_PROMPT])
        samples.append(time.perf_counter() - start)
    rates = []
    for _ in range(3):
        start = time.perf_counter()
        embed(texts)
        rates.append(len(texts) / (time.perf_counter() - start))
    return statistics.median(samples) * 1e6, max(rates)


def minilm_int8(texts: list[str]) -> np.ndarray:
    path = OUT / "minilm-int8.npy"
    if path.exists():
        return np.load(path)
    print(f"embedding {len(texts)} prompts with MiniLM int8 (kept in {path})", file=sys.stderr)
    rows = load_embedder(precision="int8", threads=1).embed(texts)
    np.save(path, rows)
    return rows


def split_aiq(embeddings: np.ndarray, data: SharedData, seed: int) -> float:
    """AIQ on the held-out fifth of a router trained as `zelvic train --clusters auto` does."""
    fit, held = split_indices(len(data.scores), TEST_FRACTION, seed)
    settings = TrainingSettings(n_clusters=1, random_state=seed)
    k, _ = choose_n_clusters(embeddings[fit], data.scores[fit], data.models, settings)
    profile = train(
        embeddings[fit], data.scores[fit], data.models, replace(settings, n_clusters=k)
    ).profile
    evaluation = evaluate_profile(profile, embeddings[held], data.scores[held])
    return evaluation.curves["trained router"].aiq


_shared: tuple[list[Candidate], SharedData] | None = None  # what forked workers read


def one_split(job: tuple[int, int]) -> tuple[str, int, float]:
    assert _shared is not None
    candidates, data = _shared
    index, seed = job
    with threadpool_limits(1):
        value = split_aiq(candidates[index].embeddings, data, seed)
    print(f"{candidates[index].name}, split {seed}: AIQ {value:.4f}", file=sys.stderr, flush=True)
    return candidates[index].name, seed, value


def splits_aiq(
    candidates: list[Candidate], data: SharedData, jobs: int, seeds: list[int]
) -> dict[tuple[str, int], float]:
    """Every candidate's AIQ on every split, in `jobs` forked processes."""
    global _shared
    _shared = candidates, data
    work = [(i, seed) for seed in seeds for i in range(len(candidates))]
    if jobs == 1:
        results = [one_split(job) for job in work]
    else:
        import multiprocessing

        with multiprocessing.get_context("fork").Pool(jobs) as pool:
            results = pool.map(one_split, work, chunksize=1)
    return {(name, seed): value for name, seed, value in results}


def reproducibility(
    data: SharedData, tokenizer: Tokenizer, texts: list[str], pieces: list[int], dim: int
) -> list[str]:
    """Tables from 1 and 2 threads and two batch sizes against the reference build."""
    size = tokenizer.inner.get_vocab_size()
    reference_raw, reference_empty = raw_vectors(1, 512, pieces)
    reference = reduced_table(reference_raw, reference_empty, size, pieces, dim)
    weights = piece_weights(size, "log-id")
    base = StaticEmbedder("reference", tokenizer, reference, weights).embed(texts)
    fit, _ = split_indices(len(data.scores), TEST_FRACTION, 0)
    settings = TrainingSettings(n_clusters=24, random_state=0)
    router = ProfileRouter(train(base[fit], data.scores[fit], data.models, settings).profile)
    lines = []
    for threads, batch, fused in ((2, 512, True), (1, 64, True), (1, 512, False)):
        raw, empty = raw_vectors(threads, batch, pieces, fused)
        table = reduced_table(raw, empty, size, pieces, dim)
        rows = StaticEmbedder("other", tokenizer, table, weights).embed(texts)
        changed = [
            sum(
                a.selected_model != b.selected_model
                for a, b in zip(router.route(base, bias), router.route(rows, bias), strict=True)
            )
            for bias in (0.0, 0.3, 0.7, 1.0)
        ]
        lines.append(
            f"| {threads} | {batch} | {'fused' if fused else 'unfused'} | "
            f"{np.abs(raw - reference_raw).max():.2g} | "
            f"{int((table.rows != reference.rows).sum())} of {reference.rows.size} | "
            f"{sum(changed)} of {4 * len(texts)} |"
        )
    return lines


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data-dir", type=pathlib.Path, default=DEFAULT_DATA_DIR)
    parser.add_argument(
        "--seeds",
        type=lambda text: [int(part) for part in text.split(",")],
        default=list(SEEDS),
        help="the splits, comma-separated (default 0 to 5)",
    )
    parser.add_argument("--no-timing", action="store_true", help="AIQ only, no latency")
    parser.add_argument(
        "--reproducibility-only", action="store_true", help="only the table's reproducibility"
    )
    parser.add_argument(
        "--jobs", type=int, default=1, help="processes training splits side by side, 1 thread each"
    )
    args = parser.parse_args(argv)
    OUT.mkdir(parents=True, exist_ok=True)
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    with threadpool_limits(1):
        data = SharedData(args.data_dir)
        texts = prompt_texts(data.rows, data.prompts_path)
        _, tokenizer = graph_session(1)
        pieces = emitted_pieces(tokenizer.inner.get_vocab())
        size = tokenizer.inner.get_vocab_size()
        raw, empty = raw_vectors(1, 512, pieces)
        sample = [] if args.no_timing else texts[:256]
        if args.reproducibility_only:
            print("\n".join(reproducibility(data, tokenizer, texts, pieces, 256)))
            return 0

        fp32 = load_embedder(precision="fp32", threads=1)
        int8 = load_embedder(precision="int8", threads=1)
        candidates = [
            Candidate("MiniLM fp32", data.embeddings, *timed(fp32.embed, sample)),
            Candidate("MiniLM int8", minilm_int8(texts), *timed(int8.embed, sample)),
        ]
        for dim, weighting in RECIPES:
            table = reduced_table(raw, empty, size, pieces, dim)
            embedder = StaticEmbedder(
                "s", tokenizer, table, piece_weights(size, weighting), threads=1
            )
            candidates.append(
                Candidate(
                    f"static {dim}, {weighting}",
                    embedder.embed(texts, batch_size=256),
                    *timed(embedder.embed, sample),
                )
            )
        all_aiq = splits_aiq(candidates, data, args.jobs, args.seeds)
        for candidate in candidates:
            candidate.aiq = [all_aiq[candidate.name, seed] for seed in args.seeds]
        repro = reproducibility(data, tokenizer, texts, pieces, 256)
    print(report(candidates, repro))
    (OUT / "results.json").write_text(
        json.dumps({c.name: c.aiq for c in candidates}, indent=2) + "\n"
    )
    return 0


def report(candidates: list[Candidate], repro: list[str]) -> str:
    minilm = np.array(candidates[0].aiq)
    fp32_rate = candidates[0].prompts_per_s
    lines = [
        f"AIQ over {len(SEEDS)} seeded 80/20 splits (seeds 0 to {len(SEEDS) - 1}); difference "
        "against MiniLM fp32 paired by split, with its standard error; one thread.",
        "",
        "| encoder | mean AIQ | against MiniLM fp32 | short prompt p50 | 256 prompts/s "
        "| speed-up |",
        "|---|---|---|---|---|---|",
    ]
    for c in candidates:
        aiq = np.array(c.aiq)
        diff = aiq - minilm
        error = diff.std(ddof=1) / np.sqrt(len(diff)) if len(diff) > 1 else 0.0
        lines.append(
            f"| {c.name} | {aiq.mean():.4f} | {diff.mean():+.4f} ± {error:.4f} | "
            f"{c.short_p50_us:.0f} µs | {c.prompts_per_s:,.0f} | "
            f"{c.prompts_per_s / fp32_rate:.0f}{TIMES} |"
        )
    lines += [
        "",
        "Reproducibility of the 256-dimension table against a build with 1 thread, batch 512:",
        "",
        "| threads | batch | graph | largest raw difference | float16 entries that differ | "
        "decisions changed (biases 0, 0.3, 0.7, 1) |",
        "|---|---|---|---|---|---|",
        *repro,
    ]
    return "\n".join(lines)


if __name__ == "__main__":
    sys.exit(main())
