"""`make bench`: zelvic against the tools a Python user would pick instead, in one run.

Runs the native Google Benchmark suite (the nearest-centre search with and without its pre-filter,
each pre-filter stage and how many centres survive it on routing-like, uniform and the shared
data's real embeddings, the L2 streaming floor, the scalar floor, scorer, router, profile I/O,
peak FMA probe), then times Router.route and Router.route_batch against NumPy, scikit-learn and
FAISS on the same profiles and embeddings. Every implementation's results are checked equal to
zelvic's before anything is timed; a mismatch stops the run. Prints one table of medians and
ratios and writes it, with a plot, to docs/benchmarks.md and docs/benchmarks.png.

    python bench/run_bench.py --native build/bench/bench/zelvic_native_bench
"""

from __future__ import annotations

import argparse
import ctypes
import ctypes.util
import datetime
import gc
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import workloads as wl

ROOT = Path(__file__).resolve().parent.parent
N_ROWS = 10_000
DTYPES = ("float32", "float64")
CLUSTERS = (16, 64, 256)
DIMS = (384, 768, 1536)
MODELS = (10, 100)
# The configuration the targets are stated for.
TARGET = ("float32", 64, 768, 10)
# The shared data's embeddings (derived from the prompts; no prompt text) and the clusters the
# pre-filter's survivor counts are taken over.
REAL_EMBEDDINGS = ROOT / "data" / "llm-routing-scores-embeddings.npy"
REAL_CLUSTERS = 64
# Further k-means profiles of the same embeddings, where the pre-filter is set against the plain
# exact search (48 is also the profile `route` is set against the call floor with).
REAL_SHAPES = (48, 128)
IMPL_ORDER = ("zelvic", "NumPy", "sklearn", "FAISS 1T", "FAISS default")


try:
    _libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
    _libc.malloc_trim  # noqa: B018 (glibc only)
except (OSError, AttributeError):
    _libc = None

TIMES = "\u00d7"
MINUS = "\u2212"


class Mismatch(SystemExit):
    """An implementation disagrees with zelvic: nothing may be timed."""


# ==== Machine and environment


def machine() -> dict[str, str]:
    fields: dict[str, str] = {}
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            key, _, value = line.partition(":")
            fields.setdefault(key.strip(), value.strip())
    except OSError:
        pass
    cpu = fields.get("model name", "unknown CPU")
    if "cpu family" in fields:
        cpu += f", family {fields['cpu family']} model {fields.get('model', '?')}"
    flags = set(fields.get("flags", "").split())
    isa = [f for f in ("avx512f", "avx2", "fma") if f in flags]
    caches = []
    for index in sorted(Path("/sys/devices/system/cpu/cpu0/cache").glob("index*")):
        try:
            level = (index / "level").read_text().strip()
            kind = (index / "type").read_text().strip()
            size = (index / "size").read_text().strip()
        except OSError:
            continue
        if kind != "Instruction":
            caches.append(f"L{level} {size}")
    mem = ""
    try:
        kib = int(Path("/proc/meminfo").read_text().split()[1])
        mem = f"{kib / 2**20:.0f} GiB"
    except (OSError, ValueError, IndexError):
        pass
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    return {
        "CPU": f"{cpu} ({', '.join(isa) or 'no AVX'})",
        "caches per core": ", ".join(caches) or "unknown",
        "cores": str(os.cpu_count()),
        "memory": mem,
        "system": f"{platform.system()} {platform.release()} {platform.machine()}",
        "Python": platform.python_version(),
        "load average at start": f"{load:.2f}",
        "date": datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC"),
    }


def faiss_blas_info() -> dict[str, str]:
    """The BLAS FAISS's wheel brings and the kernel it chose for this CPU."""
    from threadpoolctl import threadpool_info

    return {
        pool["filepath"]: f"{pool['internal_api']} {pool.get('version') or ''} with its "
        f"{pool.get('architecture') or 'default'} kernel"
        for pool in threadpool_info()
        if pool["user_api"] == "blas" and "faiss" in Path(pool["filepath"]).parent.name
    }


def libraries() -> dict[str, str]:
    import faiss
    import sklearn
    import zelvic_core_ext
    from threadpoolctl import threadpool_info

    info = {
        "zelvic": zelvic_core_ext.__version__,
        "NumPy": np.__version__,
        "scikit-learn": sklearn.__version__,
        "FAISS": faiss.__version__,
    }
    for pool in threadpool_info():
        where = Path(pool["filepath"]).parent.name
        desc = f"{pool['internal_api']} {pool.get('version') or ''} ({pool['num_threads']} threads"
        if pool.get("architecture"):
            desc += f", kernel {pool['architecture']}"
        info[f"{pool['user_api']} in {where}"] = desc + ")"
    info["FAISS default threads"] = str(wl.default_faiss_threads())
    for var in (
        "OPENBLAS_CORETYPE",
        "OPENBLAS_L2_SIZE",
        "OPENBLAS_THREAD_TIMEOUT",
        "OMP_WAIT_POLICY",
    ):
        info[var] = os.environ.get(var, "unset")
    return info


# ==== Native suite


COUNTERS = ("flops", "bytes", "after_bytes", "after_doubles", "decided")


def real_centres(rows: np.ndarray, k: int) -> np.ndarray:
    """k-means centres of the shared data's embeddings, as a profile trained on them has."""
    import warnings

    from sklearn.cluster import KMeans

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        centres = KMeans(k, n_init=1, random_state=0).fit(rows).cluster_centers_
    return np.ascontiguousarray(centres, dtype=np.float32)


def write_real_data(path: Path, k: int) -> str:
    """The shared data's embeddings and k-means centres over them, for the native suite's
    survivor counts (format in bench/native/bench_data.hpp). Returns a description."""
    rows = np.load(REAL_EMBEDDINGS).astype(np.float32)
    centres = real_centres(rows, k).astype("<f4")
    header = np.array([k, rows.shape[1], rows.shape[0]], dtype="<i8")
    path.write_bytes(header.tobytes() + centres.tobytes() + rows.astype("<f4").tobytes())
    return (
        f"{rows.shape[0]:,} embeddings of the shared data ({REAL_EMBEDDINGS.name}, "
        f"d = {rows.shape[1]}), k-means centres k = {k}"
    )


def run_native(binary: Path, min_time: float) -> tuple[dict[str, dict[str, float]], str]:
    """Median CPU time (ns) and counters per benchmark name, and what the real data was."""
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "native.json"
        real = [Path(tmp) / f"real-{k}.bin" for k in (REAL_CLUSTERS, *REAL_SHAPES)]
        described = write_real_data(real[0], REAL_CLUSTERS)
        for path, k in zip(real[1:], REAL_SHAPES, strict=True):
            write_real_data(path, k)
        # Repetitions interleaved across benchmarks: load from elsewhere on a shared machine
        # falls on the paths compared alike.
        subprocess.run(
            [
                str(binary),
                *(f"--zelvic_real_data={path}" for path in real),
                f"--benchmark_out={out}",
                "--benchmark_out_format=json",
                "--benchmark_repetitions=5",
                "--benchmark_enable_random_interleaving=true",
                "--benchmark_report_aggregates_only=true",
                f"--benchmark_min_time={min_time}",
            ],
            check=True,
        )
        data = json.loads(out.read_text())
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    medians: dict[str, dict[str, float]] = {}
    for entry in data["benchmarks"]:
        if entry.get("aggregate_name") != "median":
            continue
        # CPU time: every native benchmark runs on one thread, and on a shared machine the
        # wall clock also counts the time other work holds the core.
        result = {"ns": entry["cpu_time"] * scale[entry["time_unit"]]}
        for counter in COUNTERS:
            if counter in entry:
                result[counter] = entry[counter]
        medians[entry["run_name"]] = result
    return medians, described


# ==== Measuring


def peak_rss_mib(fn: Callable[[], object]) -> tuple[object, float]:
    """fn's result and the growth of the peak resident set while it ran (Linux)."""
    status = Path("/proc/self/status")
    # Memory freed earlier goes back to the system first, so what the call allocates shows up
    # as growth instead of reusing pages the process already holds.
    gc.collect()
    if _libc is not None:
        _libc.malloc_trim(0)
    try:
        Path("/proc/self/clear_refs").write_text("5")  # resets the peak to the current size
    except OSError:
        return fn(), float("nan")

    def kib(field: str) -> int:
        for line in status.read_text().splitlines():
            if line.startswith(field):
                return int(line.split()[1])
        return 0

    before = kib("VmRSS:")
    result = fn()
    return result, (kib("VmHWM:") - before) / 1024


def time_rounds(impls, measure, rounds: int) -> dict[str, float]:
    """Median of measure(impl), seconds per call, for each implementation. The implementations
    take turns within every round, so load from elsewhere on a shared machine falls on all of
    them alike."""
    samples: dict[str, list[float]] = {impl.name: [] for impl in impls}
    for _ in range(rounds):
        for impl in impls:
            samples[impl.name].append(measure(impl))
    return {name: statistics.median(values) for name, values in samples.items()}


def per_call(views, turn_seconds: float):
    """measure() for time_rounds: routes the views one by one, as many times over as fill about
    turn_seconds, after a few untimed calls that bring the implementation's data back into the
    caches the previous implementation used."""
    passes: dict[str, int] = {}

    def route_views(route, n_passes: int) -> float:
        start = time.perf_counter()
        for _ in range(n_passes):
            for x in views:
                route(x)
        return time.perf_counter() - start

    def measure(impl) -> float:
        route = impl.route
        if impl.name not in passes:
            once = route_views(route, 1)
            passes[impl.name] = max(1, min(50, round(turn_seconds / max(once, 1e-9))))
        for x in views[:10]:
            route(x)
        n_passes = passes[impl.name]
        return route_views(route, n_passes) / (n_passes * len(views))

    return measure


def per_batch(rows):
    """measure() for time_rounds: one route_batch of all rows."""

    def measure(impl) -> float:
        start = time.perf_counter()
        impl.route_batch(rows)
        return time.perf_counter() - start

    return measure


# ==== Checks


def check_same(config, name, ours, theirs, dtype) -> None:
    """Cluster ids and model orders equal, distances close; otherwise stop the run."""
    clusters, distances, orders = ours
    their_clusters, their_distances, their_orders = theirs
    label = f"{name} vs zelvic on {config}"
    bad = np.flatnonzero(np.asarray(their_clusters) != clusters)
    if bad.size:
        i = bad[0]
        raise Mismatch(
            f"MISMATCH {label}: {bad.size} rows assigned differently, first row {i}: "
            f"cluster {their_clusters[i]} vs {clusters[i]}"
        )
    tolerance = 1e-3 if dtype == "float32" else 1e-9
    if not np.allclose(their_distances, distances, rtol=tolerance, atol=tolerance):
        worst = int(np.argmax(np.abs(np.asarray(their_distances) - distances)))
        raise Mismatch(
            f"MISMATCH {label}: distance of row {worst}: "
            f"{their_distances[worst]!r} vs {distances[worst]!r}"
        )
    if not np.array_equal(np.asarray(their_orders), orders):
        rows = np.flatnonzero((np.asarray(their_orders) != orders).any(axis=1))
        raise Mismatch(f"MISMATCH {label}: model order differs in {rows.size} rows")


def single_as_arrays(results):
    clusters = np.array([r[0] for r in results])
    distances = np.array([r[1] for r in results])
    return clusters, distances, np.array([r[2] for r in results])


# ==== One configuration


def bench_config(dtype: str, k: int, d: int, n_models: int, quick: bool) -> dict:
    w = wl.make_workload(dtype, k, d, n_models, N_ROWS)
    ours = wl.ZelvicImpl(w)
    impls = [ours, wl.NumpyImpl(w), wl.SklearnImpl(w)]
    if dtype == "float32":  # FAISS indexes float32 vectors only
        impls += [wl.FaissImpl(w, threads=1), wl.FaissImpl(w, threads=None)]
    config = f"{dtype} k={k} d={d} models={n_models}"

    # Checks first: single routes on a sample of rows, then the whole batch.
    sample = w.rows[:: N_ROWS // 100]
    expected_single = ours.as_arrays([ours.route(x) for x in sample])
    for impl in impls[1:]:
        got = single_as_arrays([impl.route(x) for x in sample])
        check_same(config, impl.name + " route", expected_single, got, dtype)
    expected_batch = ours.as_arrays(ours.route_batch(w.rows))
    check_same(
        config,
        "zelvic route vs route_batch",
        expected_single,
        tuple(a[:: N_ROWS // 100] for a in expected_batch),
        dtype,
    )
    for impl in impls[1:]:
        check_same(
            config, impl.name + " route_batch", expected_batch, impl.route_batch(w.rows), dtype
        )

    # Memory: one more, warm call each, its result held until the peak is read.
    memory = {
        impl.name: peak_rss_mib(lambda impl=impl: impl.route_batch(w.rows))[1] for impl in impls
    }

    # Timing.
    views = list(sample)  # one-dimensional rows, ready to pass
    single = time_rounds(impls, per_call(views, 0.003), rounds=7 if quick else 11)
    batch = time_rounds(impls, per_batch(w.rows), rounds=3 if quick else 5)
    return {
        "dtype": dtype,
        "k": k,
        "d": d,
        "models": n_models,
        "route": single,
        "route_batch": batch,
        "memory": memory,
    }


# ==== Python-side extras: call overhead and profile loading


# The per-call rows below that no nearest-centre search can save: a profile of one centre of
# dimension one, with the target's models, routed row by row and as one batch.
FIXED_ROUTE = "route, k = 1, d = 1"
FIXED_BATCH = f"route_batch of {N_ROWS:,} rows, k = 1, d = 1, 10 models"


# `route` against the call floor: a profile of one centre of dimension 8 (the call, the scoring
# and the result object, almost no search) and k-means centres of the shared data's real
# embeddings, each with 10 models, timed in turns.
FLOOR_ROUTE = "route, k = 1, d = 8, 10 models (the call floor)"
REAL_ROUTE = "route, real embeddings, k = 48, d = 384, 10 models"


def call_floor() -> dict[str, float]:
    """Median per-call time of route at the call floor and on real embeddings, the two timed
    in turns within every round."""
    real_rows = np.load(REAL_EMBEDDINGS).astype(np.float32)
    real = wl.make_workload("float32", REAL_SHAPES[0], real_rows.shape[1], 10, 1)
    real.centres = real_centres(real_rows, REAL_SHAPES[0])
    real.rows = np.ascontiguousarray(real_rows[:: max(1, len(real_rows) // 256)])
    floor = wl.make_workload("float32", 1, 8, 10, 256)

    class Impl:
        def __init__(self, name: str, w: wl.Workload) -> None:
            self.name = name
            router = wl.zelvic_router(w)
            self.route = lambda x: router.route(x, 0.5)

    impls = [Impl(FLOOR_ROUTE, floor), Impl(REAL_ROUTE, real)]
    views = {FLOOR_ROUTE: list(floor.rows), REAL_ROUTE: list(real.rows)}
    measures = {name: per_call(rows, 0.02) for name, rows in views.items()}
    return time_rounds(impls, lambda impl: measures[impl.name](impl), rounds=15)


def python_overhead(native: dict) -> dict[str, float]:
    """Per-call cost of the binding: a no-work method, route and route_batch on a one-value
    profile, route at the call floor and on real embeddings, and route at the target
    configuration against the native router's median."""
    tiny = wl.make_workload("float32", 1, 1, 1, 1)
    tiny_router = wl.zelvic_router(tiny)
    x1 = tiny.rows[0]
    tiny_rows = wl.make_workload("float32", 1, 1, TARGET[3], N_ROWS)
    tiny_batch = wl.zelvic_router(tiny_rows)
    w = wl.make_workload(*TARGET, 64)
    router = wl.zelvic_router(w)
    rows = w.rows

    def per_call(fn, n=2000, rounds=9):
        values = []
        for _ in range(rounds):
            start = time.perf_counter()
            for i in range(n):
                fn(i)
            values.append((time.perf_counter() - start) / n)
        return statistics.median(values)

    result = {
        **call_floor(),
        "get_n_clusters()": per_call(lambda i: tiny_router.get_n_clusters()),
        FIXED_ROUTE: per_call(lambda i: tiny_router.route(x1, 0.5)),
        "route, target configuration": per_call(lambda i: router.route(rows[i % 64], 0.5)),
        FIXED_BATCH: statistics.median(
            per_batch(tiny_rows.rows)(tiny_batch_impl(tiny_batch)) for _ in range(5)
        ),
    }
    key = "route/f32/k:64/d:768/models:10"
    if key in native:
        result["native RouterT::route, target configuration"] = native[key]["ns"] * 1e-9
    return result


def tiny_batch_impl(router):
    """A stand-in implementation for per_batch: the router's route_batch at the default bias."""

    class Impl:
        @staticmethod
        def route_batch(rows):
            return router.route_batch(rows, 0.5)

    return Impl


def profile_loading() -> dict[str, float]:
    """Loading the large profile (k = 256, d = 1536, 100 models) from Python, both formats."""
    from zelvic_core_ext import Router, RouterProfile

    w = wl.make_workload("float32", 256, 1536, 100, 1)
    with tempfile.TemporaryDirectory() as tmp:
        mp = os.path.join(tmp, "large.msgpack")
        js = os.path.join(tmp, "large.json")
        Path(mp).write_bytes(wl.profile_bytes(w))
        RouterProfile.from_msgpack_file(mp).to_json_file(js)
        calls = {
            "Router.from_json_file": lambda: Router.from_json_file(js),
            "Router.from_msgpack_file": lambda: Router.from_msgpack_file(mp),
            "RouterProfile.from_json_file": lambda: RouterProfile.from_json_file(js),
            "RouterProfile.from_msgpack_file": lambda: RouterProfile.from_msgpack_file(mp),
        }
        out = {}
        for name, fn in calls.items():
            times = []
            for _ in range(5):
                start = time.perf_counter()
                fn()
                times.append(time.perf_counter() - start)
            out[name] = statistics.median(times)
        out["file sizes"] = (
            f"JSON {os.path.getsize(js) / 2**20:.1f} MiB, "
            f"MessagePack {os.path.getsize(mp) / 2**20:.1f} MiB"
        )
    return out


# ==== Report


def fmt_time(seconds: float) -> str:
    if seconds != seconds:
        return "—"
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} µs"
    if seconds < 1:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"


def ratio(alt: float | None, ours: float) -> str:
    return "—" if alt is None else f"{alt / ours:.1f}{TIMES}"


def main_table(results: list[dict]) -> list[str]:
    alternatives = [n for n in IMPL_ORDER if n != "zelvic"]
    header = (
        ["dtype", "k", "d", "models", "route"]
        + [f"vs {n}" for n in alternatives]
        + ["route_batch"]
        + [f"vs {n}" for n in alternatives]
        + ["peak MiB: zelvic / " + " / ".join(alternatives)]
    )
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for r in results:
        s, b, m = r["route"], r["route_batch"], r["memory"]
        mem = " / ".join(f"{m[n]:.1f}" if n in m else "—" for n in IMPL_ORDER)
        cells = (
            [r["dtype"], str(r["k"]), str(r["d"]), str(r["models"]), fmt_time(s["zelvic"])]
            + [ratio(s.get(n), s["zelvic"]) for n in alternatives]
            + [fmt_time(b["zelvic"])]
            + [ratio(b.get(n), b["zelvic"]) for n in alternatives]
            + [mem]
        )
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def summary(results: list[dict]) -> list[str]:
    """For each mode and alternative: in how many configurations zelvic is faster, and the
    range of the ratios."""
    lines = []
    for mode in ("route", "route_batch"):
        for name in IMPL_ORDER[1:]:
            ratios = [r[mode][name] / r[mode]["zelvic"] for r in results if name in r[mode]]
            if not ratios:
                continue
            ahead = sum(x >= 1 for x in ratios)
            lines.append(
                f"- `{mode}` against {name}: zelvic faster in {ahead} of {len(ratios)} "
                f"configurations, ratios {min(ratios):.1f}{TIMES} to {max(ratios):.1f}{TIMES}."
            )
    return lines


def native_table(native: dict) -> list[str]:
    peak = max(
        (v.get("flops", 0) for n, v in native.items() if n.startswith("peak_fma")), default=0
    )
    lines = ["| benchmark | median | GFLOP/s | of peak FMA |", "|---|---|---|---|"]
    for name, v in native.items():
        flops = v.get("flops")
        share = f"{flops / peak:.0%}" if flops and peak and not name.startswith("peak") else ""
        lines.append(
            f"| `{name}` | {fmt_time(v['ns'] * 1e-9)} | {flops / 1e9:.1f} | {share} |"
            if flops
            else f"| `{name}` | {fmt_time(v['ns'] * 1e-9)} |  |  |"
        )
    return lines


def best_assign(native: dict, t: str, path: str, k: int, d: int) -> tuple[str, dict] | None:
    """The fastest instruction set's `assign` for one path ("full" or "filter")."""
    found = [
        (name, v)
        for name, v in native.items()
        if name.startswith(f"assign/{t}/") and name.endswith(f"/{path}/k:{k}/d:{d}")
    ]
    return min(found, key=lambda item: item[1]["ns"]) if found else None


def ns(native: dict, name: str) -> float | None:
    """A native benchmark's median in seconds, if it ran."""
    return native[name]["ns"] * 1e-9 if name in native else None


def stage_note(native: dict, t: str) -> str:
    """Where the pre-filter's time goes for one embedding at the target shape."""
    parts = []
    for stage, label in (
        ("quantise", "quantising the query"),
        ("byte_dots", "the byte dot products"),
        ("bounds", "the bounds"),
        ("plain_loop", "one exact sum (the plain loop)"),
    ):
        value = ns(native, f"filter_stage/{t}/{stage}/k:64/d:768")
        if value is not None:
            parts.append(f"{label} {fmt_time(value)}")
    return ", ".join(parts)


def batch_targets(results: list[dict], dtype: str, rival: str, needed: float) -> tuple[str, bool]:
    """The smallest route_batch ratio against `rival` over the dtype's configurations."""
    rows = [r for r in results if r["dtype"] == dtype and rival in r["route_batch"]]
    ratios = [(r["route_batch"][rival] / r["route_batch"]["zelvic"], r) for r in rows]
    if not ratios:
        return "not measured", False
    worst, r = min(ratios, key=lambda item: item[0])
    met = sum(x >= needed for x, _ in ratios)
    return (
        f"{met} of {len(ratios)} configurations; lowest {worst:.2f}{TIMES} at k {r['k']}, "
        f"d {r['d']}, {r['models']} models ({fmt_time(r['route_batch']['zelvic'])} vs "
        f"{fmt_time(r['route_batch'][rival])})",
        met == len(ratios),
    )


def targets(results: list[dict], native: dict, overhead: dict) -> list[tuple[str, str, bool, str]]:
    """(target, measured, met, why when not met) for each target, from this run's figures."""
    out = []
    target = next(r for r in results if (r["dtype"], r["k"], r["d"], r["models"]) == TARGET)
    s, b = target["route"], target["route_batch"]
    filtered = best_assign(native, "f32", "filter", 64, 768)
    full = best_assign(native, "f32", "full", 64, 768)
    routed = ns(native, "route/f32/k:64/d:768/models:10")
    centre_bytes = 64 * 768 * 4

    speedup = s["NumPy"] / s["zelvic"]
    why = f"20{TIMES} means {fmt_time(s['NumPy'] / 20)} per call."
    if filtered and routed:
        why += (
            f" Of zelvic's {fmt_time(s['zelvic'])}, the native router takes "
            f"{fmt_time(routed)}, of which the nearest-centre search "
            f"{fmt_time(filtered[1]['ns'] * 1e-9)} ({stage_note(native, 'f32')}); the call "
            f"from Python and its result object take "
            f"{fmt_time(max(s['zelvic'] - routed, 0))}. The returned distance must be the "
            "plain loop's sequential sum, so the winner's 768 additions run one after "
            "another at the adder's latency whatever the filter saves."
        )
    if FIXED_ROUTE in overhead:
        why += (
            f" A route on a profile of one centre of dimension one takes "
            f"{fmt_time(overhead[FIXED_ROUTE])} from Python."
        )
    out.append(
        (
            f"route ≥ 20{TIMES} faster per call than NumPy (float32, k 64, d 768, 10 models)",
            f"{speedup:.1f}{TIMES} ({fmt_time(s['zelvic'])} vs {fmt_time(s['NumPy'])})",
            speedup >= 20,
            why,
        )
    )

    stream = ns(native, "l2_stream/f32/k:64/d:768")
    if filtered and stream:
        assign_s = filtered[1]["ns"] * 1e-9
        full_note = f"; the full pass {fmt_time(full[1]['ns'] * 1e-9)}" if full else ""
        out.append(
            (
                "assign (float32, k 64, d 768) below the time to stream the float32 centres "
                "once from L2",
                f"{fmt_time(assign_s)} vs {fmt_time(stream)} for {centre_bytes // 1024} KiB "
                f"(`{filtered[0]}`{full_note})",
                assign_s < stream,
                f"The search reads a quarter of the bytes; its stages: "
                f"{stage_note(native, 'f32')}.",
            )
        )

    fixed = overhead.get(FIXED_BATCH)
    fixed_note = (
        f" A route_batch of {N_ROWS:,} rows on a profile of one centre of dimension one "
        f"takes {fmt_time(fixed)}: the responses with their model identifiers and "
        "their Python objects, which no search can save."
        if fixed
        else ""
    )
    measured, met = batch_targets(results, "float32", "FAISS 1T", 1.25)
    why = ""
    kernel = (
        native.get(
            "assign_batch/f32/" + filtered[0].split("/")[2] + "/filter/k:64/d:768/rows:10000"
        )
        if filtered
        else None
    )
    routed_batch = ns(native, "route_batch/f32/k:64/d:768/models:10/rows:10000")
    if kernel and routed_batch and "FAISS 1T" in b:
        why = (
            f"At k 64, d 768: FAISS takes {fmt_time(b['FAISS 1T'])}; zelvic's search of the "
            f"10,000 rows {fmt_time(kernel['ns'] * 1e-9)}, ranking and building the "
            f"responses with their model identifiers "
            f"{fmt_time(max(routed_batch - kernel['ns'] * 1e-9, 0))} natively, and the "
            f"Python result objects {fmt_time(max(b['zelvic'] - routed_batch, 0))}."
        )
    faiss_blas = next((v for key, v in faiss_blas_info().items()), "")
    if faiss_blas:
        why += f" FAISS's own BLAS here: {faiss_blas}."
    out.append(
        (
            f"route_batch of 10,000 rows ≥ 1.25{TIMES} FAISS IndexFlatL2 (1 thread) + NumPy "
            "scoring, float32, k ∈ {16, 64, 256}, d ∈ {384, 768, 1536}",
            measured,
            met,
            why + fixed_note,
        )
    )
    measured, met = batch_targets(results, "float32", "sklearn", 1.0)
    out.append(
        (
            "route_batch ahead of scikit-learn's KMeans.predict + scoring, float32, every "
            "configuration",
            measured,
            met,
            "" if met else fixed_note.strip(),
        )
    )
    measured, met = batch_targets(results, "float64", "NumPy", 1.0)
    out.append(
        (
            f"route_batch float64 ≥ 1.0{TIMES} its NumPy batch equivalent, every configuration",
            measured,
            met,
            "NumPy returns arrays, its matrix product running on every core." + fixed_note,
        )
    )

    floor = native.get("scalar_floor/f32/k:64/d:768")
    if floor and filtered:
        floor_s = floor["ns"] * 1e-9
        vs_route = floor_s / s["zelvic"]
        out.append(
            (
                f"route ≥ 10{TIMES} faster than the plain scalar nearest-centre loop",
                f"{vs_route:.1f}{TIMES} for the whole Python route call "
                f"({fmt_time(s['zelvic'])} vs {fmt_time(floor_s)}); the search alone "
                f"{floor['ns'] / filtered[1]['ns']:.1f}{TIMES}",
                vs_route >= 10,
                "The scalar loop's single running sum waits on each addition's latency.",
            )
        )

    peak = max(
        (v.get("flops", 0) for n, v in native.items() if n.startswith("peak_fma")), default=0
    )
    if full and peak:
        share = full[1]["flops"] / peak
        out.append(
            (
                "the full pass (float32, k 64, d 768) ≥ 40% of peak single-core FMA throughput",
                f"{share:.0%} ({full[1]['flops'] / 1e9:.1f} of {peak / 1e9:.1f} GFLOP/s, "
                f"`{full[0]}`, 3 flops per centre element)",
                share >= 0.4,
                "Counted as 3 flops per centre element against 2 per FMA lane.",
            )
        )

    compared = versus_plain(native)
    if compared:
        ratios = [
            (r[path][0] / r[path][1], r, path) for r in compared for path in ("call", "batch")
        ]
        worst, r, path = min(ratios, key=lambda item: item[0])
        gaussian = [ratio for ratio, row, _ in ratios if row["data"] == "gaussian"]
        real = [ratio for ratio, row, _ in ratios if row["data"] == "real"]
        out.append(
            (
                f"every configuration ≥ 0.9{TIMES} the plain exact search (per call and per "
                "batch; Gaussian, routing-like and real embeddings)",
                f"worst {worst:.2f}{TIMES} ({r['type']} {r['data']} k {r['k']} d {r['d']}, "
                f"per {path}); Gaussian {min(gaussian):.2f}{TIMES} to "
                f"{max(gaussian):.2f}{TIMES}"
                + (f", real {min(real):.2f}{TIMES} to {max(real):.2f}{TIMES}" if real else ""),
                worst >= 0.9,
                "Where the filter takes the plain search, both columns run the same code and "
                "their ratio shows only this machine's noise.",
            )
        )

    if FLOOR_ROUTE in overhead and REAL_ROUTE in overhead:
        times = overhead[REAL_ROUTE] / overhead[FLOOR_ROUTE]
        search = ns(native, "versus_plain/f32/real/auto/k:48/d:384")
        chain = ns(native, "filter_stage/f32/exact_sum/k:64/d:768")
        why = (
            f"The floor is the call, the scoring of 10 models and the result object; on real "
            f"embeddings the search adds {fmt_time(search)} natively"
            if search
            else "The floor is the call, the scoring of 10 models and the result object"
        )
        if chain:
            why += (
                f", at least one exact sum of 384 components, added one after another as the "
                f"plain loop adds them (768 take {fmt_time(chain)})"
            )
        native_floor = ns(native, "route_floor/f32/k:1/d:8/models:10")
        native_real = ns(native, "route_real/f32/k:48/d:384/models:10")
        if native_floor and native_real:
            why += (
                f". The native router alone takes {fmt_time(native_floor)} at the floor and "
                f"{fmt_time(native_real)} on the real profile; the call from Python, its "
                f"argument conversion and the result object take the rest "
                f"({fmt_time(max(overhead[FLOOR_ROUTE] - native_floor, 0))} at the floor)"
            )
        out.append(
            (
                f"route ≤ 2{TIMES} the call floor on real embeddings (k 48, d 384, 10 models; "
                "floor: k 1, d 8, 10 models)",
                f"{times:.2f}{TIMES} ({fmt_time(overhead[REAL_ROUTE])} vs "
                f"{fmt_time(overhead[FLOOR_ROUTE])})",
                times <= 2,
                why + ".",
            )
        )

    js = native.get("profile/json_load/k:256/d:1536/models:100")
    mp = native.get("profile/msgpack_load/k:256/d:1536/models:100")
    if js and mp:
        faster = js["ns"] / mp["ns"]
        out.append(
            (
                f"Loading the large profile from MessagePack ≥ 20{TIMES} faster than JSON",
                f"{faster:.0f}{TIMES} ({fmt_time(mp['ns'] * 1e-9)} vs {fmt_time(js['ns'] * 1e-9)})",
                faster >= 20,
                "The file is read into one buffer and the centre block copied once into "
                "the matrix; JSON parses every number.",
            )
        )
    return out


EMBEDDINGS = {
    "gaussian": "Gaussian centres and embeddings (the worst case)",
    "clustered": "routing-like (random unit centres, embeddings around them)",
    "real": "the shared data's real embeddings, k-means centres",
}


def versus_plain(native: dict) -> list[dict]:
    """The backend as routing builds it against the plain exact search (the full pass alone),
    per call and per batch, for every shape and kind of embeddings the native suite ran."""
    rows = []
    for name, auto in native.items():
        if not name.startswith("versus_plain/") or "/auto/" not in name:
            continue
        _, t, data, _, k, d = name.split("/")
        full = native.get(name.replace("/auto/", "/full/"))
        batch_prefix = name.replace("versus_plain/", "versus_plain_batch/") + "/rows:"
        batch = next((v for n, v in native.items() if n.startswith(batch_prefix)), None)
        batch_full = next(
            (
                v
                for n, v in native.items()
                if n.startswith(batch_prefix.replace("/auto/", "/full/"))
            ),
            None,
        )
        if full and batch and batch_full:
            rows.append(
                {
                    "type": "float32" if t == "f32" else "float64",
                    "data": data,
                    "k": int(k.split(":")[1]),
                    "d": int(d.split(":")[1]),
                    "call": (full["ns"], auto["ns"]),
                    "batch": (batch_full["ns"], batch["ns"]),
                }
            )
    order = list(EMBEDDINGS)
    rows.sort(key=lambda r: (r["type"], order.index(r["data"]), r["k"], r["d"]))
    return rows


def plain_table(native: dict) -> list[str]:
    lines = [
        "| element type | embeddings | k | d | per call: plain | with the filter's choice | "
        "ratio | per batch: plain | with the filter's choice | ratio |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in versus_plain(native):
        (call_full, call_auto), (batch_full, batch_auto) = r["call"], r["batch"]
        lines.append(
            f"| {r['type']} | {EMBEDDINGS[r['data']]} | {r['k']} | {r['d']} | "
            f"{fmt_time(call_full * 1e-9)} | {fmt_time(call_auto * 1e-9)} | "
            f"{call_full / call_auto:.2f}{TIMES} | {fmt_time(batch_full * 1e-9)} | "
            f"{fmt_time(batch_auto * 1e-9)} | {batch_full / batch_auto:.2f}{TIMES} |"
        )
    return lines


def survivor_table(native: dict) -> list[str]:
    """Centres left per embedding by each stage of the pre-filter, and the time it saves."""
    lines = [
        "| element type | embeddings | k | d | left after the byte bounds | after the "
        "double bounds | decided by the filter | search with filter | full pass | ratio |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for t in ("f32", "f64"):
        rows = []
        for k in CLUSTERS:
            for d in DIMS:
                filtered = best_assign(native, t, "filter", k, d)
                full = best_assign(native, t, "full", k, d)
                if filtered and full:
                    rows.append(("routing-like (random)", k, d, filtered[1], full[1]))
        labels = {
            "uniform": "uniform in [-1, 1] (random)",
            "gaussian": "Gaussian (random)",
            "real": "the shared data's real embeddings",
        }
        for data, label in labels.items():
            for name, v in native.items():
                if name.startswith(f"assign_data/{t}/filter/{data}/"):
                    k, d = (int(part.split(":")[1]) for part in name.split("/")[-2:])
                    full = native.get(name.replace("/filter/", "/full/"))
                    if full:
                        rows.append((label, k, d, v, full))
        for label, k, d, f, full in rows:
            lines.append(
                f"| {'float32' if t == 'f32' else 'float64'} | {label} | {k} | {d} | "
                f"{f.get('after_bytes', float('nan')):.2f} | "
                f"{f.get('after_doubles', float('nan')):.2f} | "
                f"{f.get('decided', float('nan')):.0%} | {fmt_time(f['ns'] * 1e-9)} | "
                f"{fmt_time(full['ns'] * 1e-9)} | {full['ns'] / f['ns']:.1f}{TIMES} |"
            )
    return lines


def stage_table(native: dict) -> list[str]:
    lines = ["| stage (one embedding, k 64, d 768) | float32 | float64 |", "|---|---|---|"]
    labels = {
        "quantise": "quantise the query to bytes",
        "byte_dots": "byte dot products with every centre",
        "bounds": "bound every distance, keep the candidates",
        "refine": "one candidate's distance in double",
        "exact_sum": "one survivor's exact sum",
        "exact_sums_16": "16 survivors' exact sums side by side (a batch)",
        "plain_loop": "the plain loop over one centre, for comparison",
    }
    for stage, label in labels.items():
        cells = [
            fmt_time(ns(native, f"filter_stage/{t}/{stage}/k:64/d:768") or float("nan"))
            for t in ("f32", "f64")
        ]
        lines.append(f"| {label} | {cells[0]} | {cells[1]} |")
    stream = [
        fmt_time(ns(native, f"l2_stream/{t}/k:64/d:768") or float("nan")) for t in ("f32", "f64")
    ]
    lines.append(
        f"| streaming the centres once from L2 (the floor of any full pass) | "
        f"{stream[0]} | {stream[1]} |"
    )
    for path, label in (
        ("filter", "the whole search, with the filter"),
        ("full", "the whole search, full pass"),
    ):
        cells = []
        for t in ("f32", "f64"):
            found = best_assign(native, t, path, 64, 768)
            cells.append(fmt_time(found[1]["ns"] * 1e-9) if found else "—")
        lines.append(f"| {label} | {cells[0]} | {cells[1]} |")
    return lines


def plot(results: list[dict], native: dict, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(3, 2, figsize=(13, 13))
    shapes = [(k, d) for k in CLUSTERS for d in DIMS]
    labels = [f"k{k}\nd{d}" for k, d in shapes]
    for col, dtype in enumerate(DTYPES):
        for row, mode in enumerate(("route", "route_batch")):
            ax = axes[row][col]
            for name in IMPL_ORDER:
                ys = []
                for k, d in shapes:
                    found = [
                        r
                        for r in results
                        if (r["dtype"], r["k"], r["d"], r["models"]) == (dtype, k, d, 10)
                    ]
                    seconds = found[0][mode].get(name, np.nan) if found else np.nan
                    ys.append(seconds * (1e6 if mode == "route" else 1e3))
                if not all(np.isnan(ys)):
                    ax.plot(
                        labels,
                        ys,
                        marker="o",
                        label=name,
                        linewidth=2.5 if name == "zelvic" else 1.2,
                    )
            ax.set_yscale("log")
            unit = "µs per call" if mode == "route" else "ms per 10,000 rows"
            ax.set_title(f"{mode}, {dtype}, 10 models ({unit}, lower is better)")
            ax.grid(True, which="both", alpha=0.3)
            ax.legend(fontsize=8)
        ax = axes[2][col]
        t = "f32" if dtype == "float32" else "f64"
        for level in ("baseline", "avx2", "avx512", "avx512vnni"):
            ys = [
                native.get(f"assign/{t}/{level}/full/k:{k}/d:{d}", {}).get("flops", np.nan) / 1e9
                for k, d in shapes
            ]
            if not all(np.isnan(ys)):
                ax.plot(labels, ys, marker="o", label=f"full pass {level}")
        ys = []
        for k, d in shapes:
            found = best_assign(native, t, "filter", k, d)
            ys.append(found[1].get("flops", np.nan) / 1e9 if found else np.nan)
        ax.plot(labels, ys, marker="s", linewidth=2.5, label="with the pre-filter (equivalent)")
        ys = [
            native.get(f"scalar_floor/{t}/k:{k}/d:{d}", {}).get("flops", np.nan) / 1e9
            for k, d in shapes
        ]
        ax.plot(labels, ys, marker="x", linestyle="--", label="plain scalar loop")
        peak = max(
            (v.get("flops", 0) for n, v in native.items() if n.startswith("peak_fma")), default=0
        )
        if peak:
            ax.axhline(peak / 1e9, color="black", linestyle=":", label="peak FMA (probe)")
        ax.set_yscale("log")
        ax.set_title(
            f"native nearest-centre search, {dtype} (3 k d flops per embedding / time, "
            "GFLOP/s, higher is better)",
            fontsize=9,
        )
        ax.grid(True, alpha=0.3)
        ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def write_report(
    path: Path,
    info: dict,
    libs: dict,
    results: list[dict],
    native: dict,
    overhead: dict,
    loading: dict,
    checks: list[tuple[str, str, bool, str]],
    real_data: str,
    elapsed: float,
    quick: bool,
) -> None:
    lines = [
        "# Benchmarks",
        "",
        "Written by `make bench` (bench/run_bench.py); do not edit by hand. Every number is the",
        "median of repeated runs taken in the same process run on the machine below, which is",
        "shared with other work: compare ratios rather than absolute times.",
        "",
        "## Machine",
        "",
        *[f"- {key}: {value}" for key, value in info.items()],
        "",
        "## Libraries",
        "",
        *[f"- {key}: {value}" for key, value in libs.items()],
        "",
        "## Method",
        "",
        f"- The same profile and {N_ROWS:,} embeddings per configuration (unit-length centres,",
        "  embeddings drawn around them), for every implementation. `route` is timed per call",
        "  over 100 different embeddings, `route_batch` on all rows at once.",
        "- Before any timing, every implementation's clusters, distances and model orders are",
        "  checked equal to zelvic's (cluster ids and orders exactly, distances to 1e-3 for",
        "  float32 and 1e-9 for float64); the native suite checks every search (each",
        "  instruction set, with and without the pre-filter, alone and batched, on routing-like,",
        "  uniform and real embeddings) bit for bit against the plain scalar loop. A mismatch",
        "  fails `make bench`.",
        "- zelvic: `Router.route(embedding, 0.5)` and `Router.route_batch(rows, 0.5)` from Python,",
        f"  results as `RouteResponse` objects. NumPy: `(C {MINUS} x)²` summed per centre for",
        f"  one embedding, `|x|² {MINUS} 2 x·C + |C|²` with one matrix product for a batch,",
        "  `argmin`, then scores and a stable `argsort` in float32. sklearn: `KMeans.predict`",
        "  on the profile's centres, then the same scoring. FAISS: `IndexFlatL2.search(rows, 1)`",
        "  at one thread",
        "  and at its default thread count, then the same scoring (float32 only: FAISS has no",
        "  float64 index). zelvic and the NumPy scoring run on one thread; NumPy's matrix",
        "  product and sklearn use their default thread pools, whose idle workers sleep at",
        "  once (`OMP_WAIT_POLICY=PASSIVE`, `OPENBLAS_THREAD_TIMEOUT=4`): spinning, they would",
        "  take one of the two cores from whichever implementation is timed next. The",
        "  implementations take turns within each round of timing.",
        f"- Ratios are the alternative's median time divided by zelvic's: above 1{TIMES} zelvic is",
        "  faster. Peak MiB is the growth of the process's peak resident set during one",
        "  `route_batch` of all rows (inputs already in memory).",
        "",
        "## Targets",
        "",
        "| target | measured | met |",
        "|---|---|---|",
        *[f"| {t} | {m} | {'yes' if ok else '**no**'} |" for t, m, ok, _ in checks],
        "",
        *[f"- {'Met' if ok else 'Not met'}: {t}. {why}" for t, _, ok, why in checks if why],
        "",
        "## zelvic against the alternatives",
        "",
        *summary(results),
        "",
        *main_table(results),
        "",
        "![benchmarks](benchmarks.png)",
        "",
        "## The pre-filter against the plain exact search",
        "",
        "The backend as routing builds it (the pre-filter deciding for itself where it runs)",
        "against the full pass alone, per call (cycling through 2,000 embeddings) and per batch",
        "(all of them), native, the two timed in turns. The filter takes the plain search for",
        "a profile whose centres are nearly equidistant (Gaussian and random unit centres),",
        "so both columns run the same code there; on real embeddings' k-means centres it runs,",
        "and each query still gives way to the full pass where summing its survivors would",
        "cost more.",
        "",
        *plain_table(native),
        "",
        "## The pre-filter",
        "",
        "The nearest-centre search first bounds every centre's distance from a one-byte copy of",
        "the centres and a one-byte copy of the query (exact integer dot products, the",
        "quantisation residuals by the triangle inequality, the plain loop's own rounding by",
        "the error bound of a sum of non-negative terms), bounds the centres left more tightly",
        "from their distances in double where that costs less than summing them all, and sums",
        "the survivors exactly as the plain loop does, side by side; it leaves the full pass to",
        "decide when a bound cannot be trusted or finishing would cost more than the full pass.",
        "Here it is forced to decide (the table above shows where it runs by itself). Centres",
        "left per embedding, averaged over the embeddings (routing-like, uniform and Gaussian:",
        "random; real: " + real_data + "):",
        "",
        *survivor_table(native),
        "",
        "Time per stage for one embedding (native, median; the search of a batch runs the byte",
        "dot products as a register-blocked matrix product and sums survivors side by side):",
        "",
        *stage_table(native),
        "",
        "## Native kernels (Google Benchmark)",
        "",
        f"`assign/…/full` reads k {TIMES} d centre elements per embedding at 3 flops each",
        "(subtract, multiply, add); `assign/…/filter` runs the pre-filter first (its GFLOP/s",
        "count the same 3 k d flops: the speed of an equivalent full pass). `peak_fma` runs",
        "independent FMA chains (2 flops per lane) and gives the CPU's peak single-core",
        "throughput; `l2_stream` reads the float32 or float64 centres of k 64, d 768 once from",
        "L2. `scalar_floor` is the plain row-major loop compiled with the project's flags.",
        "`assign_batch` routes 10,000 rows per call; `filter_stage` times one stage alone.",
        "",
        *native_table(native),
        "",
        "## Python call overhead",
        "",
        "| call | median per call |",
        "|---|---|",
        *[f"| {name} | {fmt_time(v)} |" for name, v in overhead.items()],
        "",
        "## Loading the large profile from Python (k = 256, d = 1536, 100 models, float32)",
        "",
        "| call | median |",
        "|---|---|",
        *[
            f"| {name} | {fmt_time(v) if isinstance(v, float) else v} |"
            for name, v in loading.items()
        ],
        "",
        f"The whole run took {elapsed / 60:.1f} minutes"
        + (
            " (`--quick`: 10 models and d up to 768 only, fewer rounds and shorter native runs)."
            if quick
            else "."
        ),
        "",
    ]
    path.write_text("\n".join(lines))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--native", type=Path, required=True, help="zelvic_native_bench binary")
    parser.add_argument("--out", type=Path, default=ROOT / "docs", help="report directory")
    parser.add_argument("--quick", action="store_true", help="fewer rounds and configurations")
    args = parser.parse_args()
    started = time.perf_counter()

    wl.default_faiss_threads()  # record FAISS's own thread count before anything changes it
    info, libs = machine(), libraries()
    for key, value in {**info, **libs}.items():
        print(f"{key}: {value}")

    print("\n== native suite", flush=True)
    native, real_data = run_native(args.native, 0.02 if args.quick else 0.05)

    print("\n== Python: zelvic against NumPy, scikit-learn and FAISS", flush=True)
    configs = [(t, k, d, m) for t in DTYPES for k in CLUSTERS for d in DIMS for m in MODELS]
    if args.quick:
        configs = [c for c in configs if c[3] == 10 and c[2] != 1536] + [TARGET]
        configs = list(dict.fromkeys(configs))
    results = []
    for config in configs:
        result = bench_config(*config, quick=args.quick)
        results.append(result)
        s, b = result["route"], result["route_batch"]
        print(
            f"{config}: route {fmt_time(s['zelvic'])} (NumPy {ratio(s['NumPy'], s['zelvic'])}),"
            f" route_batch {fmt_time(b['zelvic'])}"
            f" (FAISS 1T {ratio(b.get('FAISS 1T'), b['zelvic'])})",
            flush=True,
        )
    overhead = python_overhead(native)
    loading = profile_loading()
    checks = targets(results, native, overhead)

    print()
    print("\n".join(main_table(results)))
    print()
    for t, m, ok, why in checks:
        print(f"[{'met' if ok else 'NOT MET'}] {t}: {m}")
        if not ok:
            print(f"    {why}")
    args.out.mkdir(parents=True, exist_ok=True)
    plot(results, native, args.out / "benchmarks.png")
    elapsed = time.perf_counter() - started
    write_report(
        args.out / "benchmarks.md",
        info,
        libs,
        results,
        native,
        overhead,
        loading,
        checks,
        real_data,
        elapsed,
        args.quick,
    )
    print(
        f"\nwrote {args.out / 'benchmarks.md'} and {args.out / 'benchmarks.png'} "
        f"in {elapsed / 60:.1f} min"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
