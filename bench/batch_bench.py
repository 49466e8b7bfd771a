"""`make bench-batch`: how fast whole datasets are routed, with each engine, in one run.

Text → decision, in prompts per second, on a sample of the shared prompts: the local engine
at one encoder thread, then Ray with one worker and with two (one encoder thread each, on a
local cluster of two CPUs started before timing). Each Ray figure includes what a run costs
beyond routing: actors starting and loading the encoder, counting the input, writing the
output. The same text → decision with the static encoder (examples/profile-static.json), local
engine, one thread, side by side with MiniLM. Then embeddings → decision with the local engine,
in rows per second (no encoder).
Prints the targets with the measured values and writes them into docs/scale-out.md.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import platform
import shutil
import statistics
import sys
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
from doc_section import replace_section

ROOT = pathlib.Path(__file__).resolve().parents[1]
DOC = ROOT / "docs" / "scale-out.md"
BEGIN, END = "<!-- bench-batch:begin -->", "<!-- bench-batch:end -->"
TIMES = "\u00d7"
INPUT_FILES = 8  # Ray reads one file per task: enough files for two workers to share


@dataclass(frozen=True)
class Target:
    name: str
    measured: str
    met: bool
    why: str = ""


def sample_prompts(data_dir: pathlib.Path, count: int, folder: pathlib.Path) -> int:
    """The first `count` prompts of the shared data (id and text only) as Parquet files."""
    ids, texts = [], []
    with open(data_dir / "prompts.jsonl", encoding="utf-8") as lines:
        for line in lines:
            if line.strip():
                row = json.loads(line)
                ids.append(row["id"])
                texts.append(row["prompt"])
            if len(ids) == count:
                break
    table = pa.table({"id": ids, "prompt": texts})
    write_parts(table, folder)
    return table.num_rows


def sample_embeddings(count: int, folder: pathlib.Path) -> int:
    """The shared data's embeddings repeated to `count` rows, with ids, as Parquet files."""
    cached = np.load(ROOT / "data" / "llm-routing-scores-embeddings.npy").astype(np.float32)
    rows = cached[np.arange(count) % len(cached)]
    # A little noise: no two rows equal, as in real logs (repeats would compress on disk).
    rows += np.random.default_rng(0).normal(scale=1e-3, size=rows.shape).astype(np.float32)
    column = pa.FixedSizeListArray.from_arrays(rows.ravel(), rows.shape[1])
    write_parts(pa.table({"id": np.arange(count), "embedding": column}), folder)
    return count


def write_parts(table: pa.Table, folder: pathlib.Path) -> None:
    folder.mkdir(parents=True)
    bounds = np.linspace(0, table.num_rows, INPUT_FILES + 1).astype(int)
    for i in range(INPUT_FILES):
        part = table.slice(bounds[i], bounds[i + 1] - bounds[i])
        pq.write_table(part, folder / f"part-{i}.parquet", row_group_size=64 * 1024)


def stage_costs(folder: pathlib.Path, profile: str) -> dict[str, float]:
    """CPU microseconds per row of each step of routing embeddings, on one thread: where the
    local engine's time goes (it overlaps reading with the rest on a second thread)."""
    from zelvic.batch.columns import DECISION_FIELDS, decision_arrays, embeddings_of
    from zelvic.routing import ProfileRouter

    router = ProfileRouter.from_file(profile)
    spent = dict.fromkeys(["read Parquet", "normalise", "route", "decisions", "write"], 0.0)
    rows = 0
    clock = time.process_time
    with tempfile.TemporaryDirectory() as out:
        writer = None
        for path in sorted(folder.iterdir()):
            batches = pq.ParquetFile(path).iter_batches(batch_size=4096)
            while True:
                start = clock()
                batch = next(batches, None)
                if batch is None:
                    break
                table = pa.Table.from_batches([batch])
                matrix = embeddings_of(table.column("embedding"), "embedding", router.dim)
                read = clock()
                prepared = router.prepare(matrix)
                normalised = clock()
                responses = router.route_prepared(prepared)
                routed = clock()
                result = table.drop_columns(["embedding"])
                for field, array in zip(DECISION_FIELDS, decision_arrays(responses), strict=True):
                    result = result.append_column(field, array)
                decided = clock()
                if writer is None:
                    writer = pq.ParquetWriter(f"{out}/routed.parquet", result.schema)
                writer.write_table(result)
                written = clock()
                for name, took in zip(
                    spent,
                    [
                        read - start,
                        normalised - read,
                        routed - normalised,
                        decided - routed,
                        written - decided,
                    ],
                    strict=True,
                ):
                    spent[name] += took
                rows += batch.num_rows
        if writer is not None:
            writer.close()
    return {name: took / rows * 1e6 for name, took in spent.items()}


def timed(run: Callable[[], object], repeats: int) -> float:
    """Median seconds of `repeats` runs."""
    seconds = []
    for _ in range(repeats):
        started = time.perf_counter()
        run()
        seconds.append(time.perf_counter() - started)
    return statistics.median(seconds)


def start_ray(folder: pathlib.Path) -> object:
    from zelvic.batch.ray_engine import LOCAL_CLUSTER_ENVIRONMENT

    for name, value in LOCAL_CLUSTER_ENVIRONMENT.items():  # loopback only, no usage reports
        os.environ.setdefault(name, value)
    import ray

    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, _temp_dir=str(folder))
    return ray


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data-dir", type=pathlib.Path, required=True)
    parser.add_argument("--profile", default=str(ROOT / "examples" / "profile.json"))
    parser.add_argument(
        "--static-profile",
        default=str(ROOT / "examples" / "profile-static.json"),
        help="a profile trained on the static encoder's vectors",
    )
    parser.add_argument("--prompts", type=int, default=2000, help="prompts in the text sample")
    parser.add_argument(
        "--text-batch", type=int, default=64, help="texts per call: many batches to share"
    )
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows of embeddings")
    parser.add_argument("--repeats", type=int, default=3, help="runs of the embeddings timing")
    parser.add_argument("--no-write", action="store_true", help="leave docs/scale-out.md alone")
    parser.add_argument("--no-ray", action="store_true", help="the local engine only")
    parser.add_argument(
        "--embeddings-only", action="store_true", help="only the embeddings figure (no encoder)"
    )
    args = parser.parse_args()

    from zelvic.batch import BatchRouter, BatchSettings
    from zelvic.batch.local_engine import route_local
    from zelvic.batch.ray_engine import route_ray

    work = pathlib.Path(tempfile.mkdtemp(prefix="zbench-", dir="/tmp"))
    try:
        texts_in = work / "texts"
        prompts = sample_prompts(args.data_dir, args.prompts, texts_in)
        embeddings_in = work / "embeddings"
        rows = sample_embeddings(args.rows, embeddings_in)
        text = BatchSettings(args.profile, text_column="prompt", threads=1)
        vectors = BatchSettings(args.profile, embedding_column="embedding")

        def local_text() -> None:
            route_local(
                [str(texts_in)], str(work / "local.parquet"), text, batch_size=args.text_batch
            )

        def local_vectors() -> None:
            route_local([str(embeddings_in)], str(work / "vectors.parquet"), vectors)

        print(f"embeddings → decision, local engine, {rows:,} rows ...", flush=True)
        vector_rate = rows / timed(local_vectors, args.repeats)
        print(f"  {vector_rate:,.0f} rows/s", flush=True)
        costs = stage_costs(embeddings_in, args.profile)
        breakdown = ", ".join(f"{name} {us:.2f}" for name, us in costs.items())
        print(f"  CPU µs per row, one thread: {breakdown}", flush=True)

        if args.embeddings_only:
            return 0

        print(f"text → decision, local engine, 1 thread, {prompts} prompts ...", flush=True)
        local_rate = prompts / timed(local_text, 1)
        print(f"  {local_rate:.1f} prompts/s", flush=True)

        static = BatchSettings(args.static_profile, text_column="prompt", threads=1)
        BatchRouter(static)  # the table loaded (or derived) before timing

        def static_text() -> None:
            route_local(
                [str(texts_in)], str(work / "static.parquet"), static, batch_size=args.text_batch
            )

        print("text → decision, static encoder, local engine, 1 thread ...", flush=True)
        static_rate = prompts / timed(static_text, 3)
        print(f"  {static_rate:.1f} prompts/s", flush=True)

        ray_rates: dict[int, float] = {}
        ray = None if args.no_ray else start_ray(work / "ray")
        try:
            for workers in () if ray is None else (1, 2):
                print(f"text → decision, Ray, {workers} worker(s) ...", flush=True)

                def on_ray(workers: int = workers) -> None:
                    route_ray(
                        [str(texts_in)],
                        str(work / f"ray-{workers}"),
                        text,
                        workers=workers,
                        batch_size=args.text_batch,
                    )

                ray_rates[workers] = prompts / timed(on_ray, 1)
                print(f"  {ray_rates[workers]:.1f} prompts/s", flush=True)
        finally:
            if ray is not None:
                ray.shutdown()  # type: ignore[attr-defined]
    finally:
        shutil.rmtree(work, ignore_errors=True)

    targets = [] if args.no_ray else ray_targets(ray_rates, local_rate)
    targets += [
        Target(
            "text input with the static encoder ≥ 2,000 prompts/s, local engine, one thread",
            f"{static_rate:,.0f} prompts/s ({static_rate / local_rate:.0f}{TIMES} MiniLM's "
            f"{local_rate:.1f})",
            static_rate >= 2000,
        ),
        Target(
            "embeddings-only input ≥ 200,000 rows/s with the local engine",
            f"{vector_rate:,.0f} rows/s",
            vector_rate >= 200_000,
            embeddings_why(costs),
        ),
    ]
    report = render(targets, prompts, rows, args.text_batch)
    print()
    print(report)
    if not args.no_write:
        replace_section(DOC, BEGIN, END, report)
        print(f"\nwritten into {DOC.relative_to(ROOT)}")
    return 0


def ray_targets(ray_rates: dict[int, float], local_rate: float) -> list[Target]:
    busy = os.getloadavg()[0]
    scaling = ray_rates[2] / ray_rates[1]
    overhead = ray_rates[1] / local_rate
    return [
        Target(
            f"2 Ray workers ≥ 1.7{TIMES} one worker (text)",
            f"{scaling:.2f}{TIMES} ({ray_rates[2]:.1f} vs {ray_rates[1]:.1f} prompts/s)",
            scaling >= 1.7,
            "" if scaling >= 1.7 else f"two workers need two idle cores; load average {busy:.2f}",
        ),
        Target(
            f"1 Ray worker ≥ 0.9{TIMES} the local engine (text, one encoder thread each)",
            f"{overhead:.2f}{TIMES} ({ray_rates[1]:.1f} vs {local_rate:.1f} prompts/s)",
            overhead >= 0.9,
        ),
    ]


def embeddings_why(costs: dict[str, float]) -> str:
    """Where a row's time goes: reading runs on its own thread, the rest on the routing one."""
    reading = costs["read Parquet"]
    routing = sum(costs.values()) - reading
    parts = ", ".join(f"{name} {us:.2f}" for name, us in costs.items())
    return (
        f"CPU per row on one thread, in µs: {parts}. Reading overlaps the rest on a second "
        f"thread, so the routing thread's {routing:.2f} µs a row bound the engine at "
        f"{1e6 / routing:,.0f} rows/s on an idle machine; normalising (`normalize_embeddings`: "
        f"float64 copy, norm, divide, float32 copy) is {costs['normalise'] / routing:.0%} of it."
    )


def render(targets: list[Target], prompts: int, rows: int, text_batch: int) -> str:
    from zelvic import __version__

    try:
        import ray

        ray_version = ray.__version__
    except ImportError:
        ray_version = "(not installed)"

    lines = [
        f"Measured by `make bench-batch` on {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}:"
        f" {os.cpu_count()} cores, {platform.machine()}, Python {sys.version.split()[0]}, "
        f"zelvic {__version__}, Ray {ray_version}, pyarrow {pa.__version__}; load "
        f"average {os.getloadavg()[0]:.2f} at the end (the machine is shared: compare ratios). "
        f"Text: the first {prompts:,} prompts of the shared data in {INPUT_FILES} Parquet "
        f"files, {text_batch} per call. Embeddings: the shared data's embeddings repeated to "
        f"{rows:,} rows (with a little noise) in {INPUT_FILES} Parquet files, 384 float32 "
        "values a row.",
        "",
        "| target | measured | met |",
        "|---|---|---|",
        *(f"| {t.name} | {t.measured} | {'yes' if t.met else '**no**'} |" for t in targets),
        "",
        *(f"- {t.name}: {t.why}" for t in targets if t.why),
    ]
    return "\n".join(lines)


if __name__ == "__main__":
    sys.exit(main())
