"""`make bench-self-learning`: learning that runs itself, on the shared data. Not a test: it
measures, prints a report and writes it into docs/learning.md.

For each seeded split (bench/shadow_learning_bench.py's: 20% held out and never sent, the rest
replayed in a random order), two loops from the same `zelvic init` profile:
- by hand: the shadow-learning bench's loop (one gateway, SQLite, `zelvic refit --promote` by the
  bench after every 250 graded prompts, traffic paused meanwhile);
- by itself: two `zelvic serve` gateways on one PostgreSQL store (Debian's package, started here
  as the tests start it, on a Unix socket), each with `[learning] shadow_rate = 0.25` and
  `refit_every_graded = 250`, in front of the same fake upstreams and fake judge (the data's
  recorded grades); the replayed prompts are sent to them in turn at a steady rate, and nothing
  else is done: the gateways refit and follow on their own. Meanwhile the bench asks both
  gateways' /readyz every 50 ms, to see when each serves a version promoted in the store.
Afterwards every refit in the store (its report gives the graded prompts it was made from) and
the version in force after it are measured on the held-out prompts (held-out AIQ, as
bench/learning_bench.py's `held_out_aiq`), beside the by-hand loop's refit of the same rank.

    python bench/self_learning_bench.py --data-dir DATA [--seeds 5] [--rate 60] [--no-write]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

import httpx
import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "bench" / "gateway"))
sys.path.insert(0, str(ROOT / "tests" / "python"))
from doc_section import replace_section  # noqa: E402
from harness import Process, start_gateway, start_upstream  # noqa: E402
from learning_bench import held_out_aiq, quiet  # noqa: E402
from postgres_server import PostgresServer  # noqa: E402
from shadow_learning_bench import (  # noqa: E402
    ENCODER,
    SHADOW_RATE,
    STEP,
    TEST_FRACTION,
    Data,
    GatewayFeed,
    run_split,
)

from zelvic.learning import export_version, load_version  # noqa: E402
from zelvic.store import Store  # noqa: E402
from zelvic.toolkit.data import split_indices, write_models  # noqa: E402

REPORT_BEGIN = "<!-- bench-self-learning:begin -->"
REPORT_END = "<!-- bench-self-learning:end -->"
FOLLOW_TARGET = 5.0  # seconds from a promotion until every gateway serves it


@dataclass
class Refit:
    graded: int  # graded prompts in the store when it was made (its report)
    promoted: bool
    refit: float  # held-out AIQ of the refit
    served: float  # of the version in force after it


@dataclass
class SelfRun:
    seed: int
    start: float
    refits: list[Refit] = field(default_factory=list)
    delays: list[float] = field(default_factory=list)  # per promoted version and gateway
    by_gateway: list[dict[str, float]] = field(default_factory=list)
    attempts: int = 0  # refits the gateways counted, all outcomes


class Watcher:
    """Asks every gateway's /readyz every 50 ms and keeps when each first served a version."""

    def __init__(self, urls: list[str]) -> None:
        self.urls = urls
        self.seen: dict[tuple[str, int], float] = {}
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self) -> None:
        with httpx.Client(timeout=5) as client:
            while not self.stopping.is_set():
                for url in self.urls:
                    try:
                        version = client.get(f"{url}/readyz").json().get("profile_version")
                    except (httpx.HTTPError, ValueError):
                        continue
                    if version is not None:
                        self.seen.setdefault((url, int(version)), time.time())
                self.stopping.wait(0.05)

    def stop(self) -> None:
        self.stopping.set()
        self.thread.join(10)


def counters(url: str, name: str) -> dict[str, float]:
    from prometheus_client.parser import text_string_to_metric_families

    found: dict[str, float] = {}
    for family in text_string_to_metric_families(httpx.get(f"{url}/metrics").text):
        for sample in family.samples:
            if sample.name == name:
                found[",".join(sample.labels.values()) or "-"] = sample.value
    return found


def run_self_split(
    data: Data,
    seed: int,
    folder: pathlib.Path,
    data_dir: pathlib.Path,
    store_url: str,
    rate: float,
    max_replayed: int,
) -> SelfRun:
    train_rows, test_rows = split_indices(len(data.scores), TEST_FRACTION, seed)
    order = np.random.default_rng(seed).permutation(train_rows)[:max_replayed]
    test_emb, test_scores = data.embeddings[test_rows], data.scores[test_rows]
    write_models(folder / "models.json", data.models)
    served = folder / "served.json"
    init = ["init", "--models", str(folder / "models.json"), "--embedding-model", ENCODER]
    status, out = quiet([*init, "-o", str(served)])
    if status != 0:
        raise SystemExit(f"zelvic init failed: {out}")
    run = SelfRun(seed, held_out_aiq(served, test_emb, test_scores))
    # After a refused refit the next waits this long: about the time 250 graded prompts take.
    interval = STEP / (rate * SHADOW_RATE)
    env = {**os.environ, "OMP_NUM_THREADS": "1"}
    fakes = start_upstream(env, str(data_dir), script="recorded_grades.py")
    gateways: list[Process] = []
    try:
        for name in ("a", "b"):
            config = folder / f"gateway-{name}.toml"
            config.write_text(
                f"""
[upstream.default]
base_url = "{fakes.url}/v1"
timeout_seconds = 60

[gateway]
embed_threads = 1

[store]
url = "{store_url}"
migrate = true

[judge]
url = "{fakes.url}/grade"

[learning]
shadow_rate = {SHADOW_RATE}
daily_usd_cap = 1000000
seed = {seed}
max_queued = 100000
timeout_seconds = 600
refit_every_graded = {STEP}
refit_min_interval_seconds = {interval:g}
"""
            )
            log = folder / f"gateway-{name}.log"
            gateways.append(start_gateway("static", config, log, env, profile=served))
        watcher = Watcher([g.url for g in gateways])
        clients = [httpx.Client(base_url=g.url, timeout=60) for g in gateways]
        started = time.monotonic()
        for k, i in enumerate(order):
            body = {
                "model": "zelvic",
                "messages": [{"role": "user", "content": data.texts[i]}],
                "max_tokens": 16,
            }
            answer = clients[k % 2].post("/v1/chat/completions", json=body)
            if answer.status_code != 200:
                raise SystemExit(f"the gateway answered {answer.status_code}: {answer.text}")
            wait = started + (k + 1) / rate - time.monotonic()
            if wait > 0:
                time.sleep(wait)
        settle(gateways)
        watcher.stop()
        for client in clients:
            client.close()
        for gateway in gateways:
            run.by_gateway.append(counters(gateway.url, "zelvic_gateway_refits_total"))
        run.attempts = int(sum(sum(c.values()) for c in run.by_gateway))
        measure_versions(run, store_url, folder, test_emb, test_scores, watcher, gateways)
    finally:
        for gateway in gateways:
            gateway.stop()
        fakes.stop()
    return run


def settle(gateways: list[Process]) -> None:
    """Until shadow grading has gone quiet and no gateway refits."""
    last, still = -1.0, 0
    while still < 4:
        time.sleep(0.5)
        graded = sum(
            counters(g.url, "zelvic_gateway_shadow_requests_total").get("graded", 0.0)
            for g in gateways
        )
        running = sum(
            counters(g.url, "zelvic_gateway_refit_running").get("-", 0.0) for g in gateways
        )
        still = still + 1 if graded == last and running == 0 else 0
        last = graded


def measure_versions(
    run: SelfRun,
    url: str,
    folder: pathlib.Path,
    test_emb: np.ndarray,
    test_scores: np.ndarray,
    watcher: Watcher,
    gateways: list[Process],
) -> None:
    with Store.open(url) as store:
        versions = sorted(store.versions.versions(), key=lambda v: v.id)
        aiqs: dict[int, float] = {}
        for version in versions:
            stored = store.versions.version(version.id)
            assert stored is not None
            path = folder / f"version-{version.id}.json"
            export_version(load_version(stored), path)
            aiqs[version.id] = held_out_aiq(path, test_emb, test_scores)
    in_force = versions[0].id
    for version in versions[1:]:
        promoted = version.promoted_ms is not None
        if promoted:
            in_force = version.id
            for gateway in gateways:
                seen = watcher.seen.get((gateway.url, version.id))
                if seen is not None:
                    run.delays.append(seen - version.promoted_ms / 1000)
        graded = int((version.report or {}).get("graded_prompts", {}).get("stored", 0))
        run.refits.append(Refit(graded, promoted, aiqs[version.id], aiqs[in_force]))
        print(
            f"  seed {run.seed}: version {version.id}: {graded:>5} graded, refit "
            f"{aiqs[version.id]:.4f} ({'promoted' if promoted else 'refused'}), served "
            f"{aiqs[in_force]:.4f}",
            file=sys.stderr,
            flush=True,
        )


def report(hand: list, selves: list[SelfRun], seconds: float, rate: float, load: str) -> list[str]:
    steps = min(min(len(r.steps) for r in hand), min(len(s.refits) for s in selves))
    delays = [d for s in selves for d in s.delays]
    promoted = sum(r.promoted for s in selves for r in s.refits)
    attempts = sum(s.attempts for s in selves)
    versions = sum(len(s.refits) for s in selves)
    lines = [
        f"Measured {time.strftime('%Y-%m-%d')} with `make bench-self-learning` (load average "
        f"{load} before the run): {len(selves)} seeded splits of the shared data (5,541 prompts, "
        f"9 models; {TEST_FRACTION:.0%} held out and never sent), the same splits and "
        f"`zelvic init` start for both loops; {seconds / 60:.0f} minutes in all. By hand: one "
        f"gateway on SQLite, `zelvic refit --promote` after every {STEP} graded prompts, traffic "
        f"paused meanwhile. By itself: two gateways on one PostgreSQL store, `refit_every_graded "
        f"= {STEP}`, {rate:g} prompts a second sent to them in turn and nothing else done. "
        "Held-out AIQ, mean over splits.",
        "",
        "| refit | graded prompts (by hand) | served, by hand | graded prompts (by itself) "
        "| served, by itself | difference |",
        "|---|---|---|---|---|---|",
        f"| 0 (`zelvic init`) | 0 | {np.mean([s.start for s in selves]):.4f} | 0 "
        f"| {np.mean([s.start for s in selves]):.4f} | |",
    ]
    differences = []
    for k in range(steps):
        by_hand = [r.steps[k] for r in hand]
        itself = [s.refits[k] for s in selves]
        hand_served = float(np.mean([s.served for s in by_hand]))
        self_served = float(np.mean([r.served for r in itself]))
        differences.append(self_served - hand_served)
        lines.append(
            f"| {k + 1} | {np.mean([s.graded for s in by_hand]):,.0f} | {hand_served:.4f} "
            f"| {np.mean([r.graded for r in itself]):,.0f} | {self_served:.4f} "
            f"| {self_served - hand_served:+.4f} |"
        )
    largest = max(differences, key=abs) if differences else 0.0
    met = "met" if all(d <= FOLLOW_TARGET for d in delays) and delays else "**not met**"
    lines += [
        "",
        f"- Largest difference of the mean served AIQ, by itself against by hand: "
        f"{largest:+.4f} (the held-out AIQ's own noise between good profiles on these test sets "
        "is about 0.008).",
        f"- Refits by the gateways: {versions} versions written ({promoted} promoted, "
        f"{versions - promoted} refused) for {attempts} refits counted by the gateways' "
        f"`zelvic_gateway_refits_total` (one gateway refitted each time); per split and gateway: "
        + "; ".join(
            ", ".join(f"{k} {int(v)}" for k, v in counts.items() if v) or "none"
            for s in selves
            for counts in s.by_gateway
        )
        + ".",
        f"- Following: each promoted version served by both gateways within "
        f"{max(delays, default=float('nan')):.2f} s of its promotion (target {FOLLOW_TARGET:g} "
        f"s: {met}); median {statistics.median(delays) if delays else float('nan'):.2f} s over "
        f"{len(delays)} (version, gateway) pairs, `follow_seconds` at its default 2 s (the "
        "refitting gateway follows at once, the other at its next look).",
    ]
    return lines


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data-dir", type=pathlib.Path, required=True)
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument("--rate", type=float, default=60.0, help="prompts a second, by itself")
    parser.add_argument("--max-replayed", type=int, default=10**9, help="replay at most this")
    parser.add_argument("--no-write", action="store_true", help="leave docs/learning.md alone")
    args = parser.parse_args()
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    started = time.monotonic()
    data = Data.load(args.data_dir)

    def make_feed(data, url, order, seed, served, folder):  # type: ignore[no-untyped-def]
        return GatewayFeed(data, url, order, seed, served, folder, args.data_dir)

    postgres = PostgresServer()
    postgres.start()
    hand, selves = [], []
    try:
        for seed in range(args.seeds):
            with tempfile.TemporaryDirectory(prefix="zelvic-self-learning-") as folder:
                path = pathlib.Path(folder)
                (path / "hand").mkdir()
                (path / "self").mkdir()
                print(f"split {seed}: by hand", file=sys.stderr, flush=True)
                hand.append(run_split(data, seed, path / "hand", make_feed, args.max_replayed))
                print(f"split {seed}: by itself", file=sys.stderr, flush=True)
                selves.append(
                    run_self_split(
                        data,
                        seed,
                        path / "self",
                        args.data_dir,
                        postgres.new_database(),
                        args.rate,
                        args.max_replayed,
                    )
                )
    finally:
        postgres.close()
    lines = report(hand, selves, time.monotonic() - started, args.rate, load)
    print("\n".join(lines))
    if not args.no_write:
        replace_section(ROOT / "docs" / "learning.md", REPORT_BEGIN, REPORT_END, "\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
