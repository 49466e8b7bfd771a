"""Soak run: routes many embeddings and loads and saves profiles in a loop, watching memory.

A router lives for months inside a serving process, so any per-call leak, in the success paths
or in the error paths, would show up as growing resident memory. This routes --count
embeddings (single calls, batches, filters, both element types), and every --cycle-every
routes loads, saves, validates and rebuilds profiles in every form, plus a round of calls that
fail. Resident memory is sampled after a warm-up and at ten checkpoints; the run fails when it
grows by more than --tolerance-mib.

    python tools/soak.py --count 1000000
    # leak check of the native code with a smaller count (see docs/reliability.md):
    PYTHONMALLOC=malloc valgrind --leak-check=full python tools/soak.py --count 2000
"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys
import tempfile
import time

import numpy as np
from zelvic_core_ext import Router, RouterProfile

from zelvic.profiles import ModelEntry, ProfileDocument

CLUSTERS, DIM, MODELS = 64, 384, 12


def profile_text(dtype: str) -> str:
    """A realistic profile: 64 clusters of 384 dimensions, 12 models, fixed seed."""
    rng = np.random.default_rng(1)
    centres = rng.normal(size=(CLUSTERS, DIM))
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    models = [
        ModelEntry(
            f"vendor{m % 4}",
            f"model-{m}",
            0.1 * (m + 1),
            0.3 * (m + 1),
            tuple(rng.uniform(0.02, 0.6, CLUSTERS)),
        )
        for m in range(MODELS)
    ]
    return ProfileDocument(centres, models, embedding_model="soak", dtype=dtype).to_json()


def resident_mib() -> float:
    with open("/proc/self/statm") as statm:
        pages = int(statm.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") / 2**20


def expect_failure(kind: type[BaseException], call, *args) -> None:
    try:
        call(*args)
    except kind:
        return
    raise AssertionError(f"{call.__name__}{args!r:.60} did not raise {kind.__name__}")


def profile_cycle(texts: dict[str, str], folder: pathlib.Path) -> None:
    """Every loader and saver once per element type, and a round of calls that fail."""
    for dtype, text in texts.items():
        profile = RouterProfile.from_json_string(text)
        profile.validate()
        packed = profile.to_msgpack_bytes()
        again = RouterProfile.from_msgpack_bytes(packed)
        json_path, pack_path = folder / f"{dtype}.json", folder / f"{dtype}.msgpack"
        again.to_json_file(str(json_path))
        again.to_msgpack_file(str(pack_path))
        RouterProfile.from_json_file(str(json_path)).to_json_string()
        RouterProfile.from_msgpack_file(str(pack_path))
        for router in [
            Router.from_json_file(str(json_path)),
            Router.from_msgpack_file(str(pack_path)),
        ]:
            router.get_supported_models()
            router.cleanup()
    bad_shape = texts["float32"].replace('"feature_dim": 384', '"feature_dim": -1', 1)
    no_models = texts["float32"].replace('"models": [', '"models": [], "unused": [', 1)
    expect_failure(ValueError, RouterProfile.from_json_string, bad_shape)
    expect_failure(RuntimeError, RouterProfile.from_json_string, texts["float32"][:-1])
    expect_failure(RuntimeError, RouterProfile.from_msgpack_bytes, packed[: len(packed) // 2])
    expect_failure(RuntimeError, RouterProfile.from_msgpack_bytes, bytes.fromhex("ddffffffff00"))
    expect_failure(RuntimeError, Router.from_json_file, str(folder / "missing.json"))
    expect_failure(RuntimeError, profile.to_json_file, str(folder / "no" / "such" / "dir"))
    expect_failure(ValueError, RouterProfile.from_json_string(no_models).validate)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=1_000_000, help="embeddings to route")
    parser.add_argument(
        "--cycle-every",
        type=int,
        default=2_000,
        help="routes between two rounds of loading and saving profiles",
    )
    parser.add_argument(
        "--tolerance-mib",
        type=float,
        default=8.0,
        help="largest growth of resident memory after the warm-up",
    )
    args = parser.parse_args()

    texts = {dtype: profile_text(dtype) for dtype in ("float32", "float64")}
    routers = {dtype: Router.from_json_string(text) for dtype, text in texts.items()}
    rng = np.random.default_rng(2)
    pool = {dtype: rng.normal(size=(256, DIM)).astype(dtype) for dtype in texts}
    other = {"float32": "float64", "float64": "float32"}
    allowed = [[], ["vendor1/model-1", "vendor2/model-6", "vendor3/model-11"], ["nobody/none"]]

    def route_some(start: int, stop: int, folder: pathlib.Path) -> None:
        for i in range(start, stop):
            dtype = "float32" if i % 2 == 0 else "float64"
            router, embeddings = routers[dtype], pool[dtype]
            if i % 500 == 0:
                # A batch counts as that many routes.
                router.route_batch(embeddings[:64], (i % 5) / 4, allowed[i % 3])
            else:
                router.route(embeddings[i % 256], (i % 5) / 4, allowed[i % 3])
            if i % 997 == 0:
                expect_failure(ValueError, router.route, embeddings[0][:-1])
                expect_failure(ValueError, router.route, pool[other[dtype]][0])
            if i % args.cycle_every == 0:
                profile_cycle(texts, folder)

    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        warm_up = min(args.count, 20_000)
        route_some(0, warm_up, folder)
        baseline = resident_mib()
        started = time.perf_counter()
        samples = []
        step = max(1, (args.count - warm_up) // 10)
        for start in range(warm_up, args.count, step):
            route_some(start, min(args.count, start + step), folder)
            samples.append((min(args.count, start + step), resident_mib()))
        elapsed = time.perf_counter() - started

    print(
        f"routed {args.count} embeddings, a profile cycle every {args.cycle_every}, "
        f"{elapsed:.1f} s after the warm-up"
    )
    print(f"resident memory after {warm_up} warm-up routes: {baseline:.1f} MiB")
    for done, rss in samples:
        print(f"  after {done:>9} routes: {rss:8.1f} MiB  ({rss - baseline:+.1f})")
    growth = max((rss for _, rss in samples), default=baseline) - baseline
    if growth > args.tolerance_mib:
        print(
            f"FAIL: resident memory grew by {growth:.1f} MiB (tolerance {args.tolerance_mib} MiB)"
        )
        return 1
    print(f"flat: largest growth {growth:+.1f} MiB (tolerance {args.tolerance_mib} MiB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
