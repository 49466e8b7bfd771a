"""`make loadtest-refit`: what a refit running in the gateway costs its requests. Not a test: it
measures, prints a report and writes it into docs/learning.md.

One gateway as `zelvic serve` runs it (the static encoder, `zelvic init`'s profile of the shared
data's models), a SQLite store holding the replayed part of the shared data as graded prompts
(every prompt graded for all 9 models, numbers only: no prompt text is stored), an upstream that
answers at once, and `[learning] refit_every_graded = 1`, `refit_min_interval_seconds = 0.1` and
`follow_seconds = 0.25` (a refit is looked for, and a promotion followed, four times a second).
Rounds of two runs, side by side: without a refit (no new graded prompt it counts), and
with refits running back to back (the bench writes one more graded prompt every 0.25 s, so a
refit is due again as soon as one ends; the gateway swaps in every version it promotes). The
runs without write as many graded prompts, of another encoder, which no refit counts; after
each run with refits, the version in force is promoted again by hand (`versions.promote`),
which leaves no refit due. wrk
(one thread, concurrency 1) sends the same routed chat requests in both; a thread samples the
gateway's `zelvic_gateway_refit_running` every 0.25 s in both, to show how much of each run a
refit ran. The cost is the paired difference of each round's p50 and p99, the median over the
rounds.

    python bench/gateway/refit_loadtest.py --data-dir DATA [--requests N] [--rounds R]
        [--report docs/learning.md]
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile
import threading
import time
from dataclasses import replace
from pathlib import Path

import httpx
import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent))
from doc_section import replace_section  # noqa: E402
from harness import chat_bodies, start_gateway, start_upstream  # noqa: E402
from learning_bench import quiet  # noqa: E402
from loadtest import CLIENT_KEY, machine, run_wrk  # noqa: E402
from shadow_learning_bench import ENCODER, TEST_FRACTION, Data  # noqa: E402

from zelvic.store import GradedPrompt, ModelGrade, Store  # noqa: E402
from zelvic.toolkit.data import split_indices, write_models  # noqa: E402

REPORT_BEGIN = "<!-- loadtest-refit:begin -->"
REPORT_END = "<!-- loadtest-refit:end -->"
P50_TARGET_MS, P99_TARGET_MS = 0.2, 2.0
CHAT = "/v1/chat/completions"
OTHER_ENCODER = "bench: an encoder no refit of the profile counts"
AUTH = {"authorization": f"Bearer {CLIENT_KEY}"}


def graded(data: Data, rows: np.ndarray) -> list[GradedPrompt]:
    ids = [m.model_id for m in data.models]
    return [
        GradedPrompt(
            data.embeddings[i].astype(np.float32),
            ENCODER,
            {m: ModelGrade(float(s)) for m, s in zip(ids, data.scores[i], strict=True)},
            "bench",
        )
        for i in rows
    ]


def metric(client: httpx.Client, name: str) -> float:
    """One sample of the gateway's /metrics: `name` with its labels as exposed (0 if absent)."""
    for line in client.get("/metrics").text.splitlines():
        if line.startswith(name + " "):
            return float(line.rsplit(" ", 1)[1])
    return 0.0


class Sampler:
    """Samples whether a refit runs, every 0.25 s, until stopped."""

    def __init__(self, client: httpx.Client) -> None:
        self.client, self.samples = client, []
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self) -> None:
        while not self.stopping.wait(0.25):
            self.samples.append(metric(self.client, "zelvic_gateway_refit_running"))

    def stop(self) -> float:
        self.stopping.set()
        self.thread.join(5)
        return float(np.mean(self.samples)) if self.samples else 0.0


class Trickle:
    """One more graded prompt in the store every 0.25 s, until stopped: a refit is always due.
    With `counted` False, prompts of another encoder, which no refit counts: the same writes,
    no refit."""

    def __init__(self, url: str, prompts: list[GradedPrompt], counted: bool) -> None:
        self.url, self.prompts, self.counted = url, prompts, counted
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self) -> None:
        with Store.open(self.url) as store:
            while self.prompts and not self.stopping.wait(0.25):
                prompt = self.prompts.pop()
                if not self.counted:
                    prompt = replace(prompt, embedding_model=OTHER_ENCODER)
                store.graded.write([prompt])

    def stop(self) -> None:
        self.stopping.set()
        self.thread.join(5)


def wait_for(client: httpx.Client, running: float, seconds: float = 120) -> None:
    deadline = time.monotonic() + seconds
    while metric(client, "zelvic_gateway_refit_running") != running:
        if time.monotonic() > deadline:
            raise SystemExit(f"refit_running never became {running:g}")
        time.sleep(0.05)


def settle(client: httpx.Client, url: str) -> None:
    """No refit due: the version in force promoted again by hand, after every graded prompt
    (a refused refit leaves the trigger's count as it was), and the refit running ended."""
    with Store.open(url) as store:
        (lineage,) = {v.lineage for v in store.versions.versions()}
        stamp = store.versions.stamp(lineage)
        assert stamp is not None
        store.versions.promote(stamp.id)
    wait_for(client, 0.0)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data-dir", type=Path, required=True)
    parser.add_argument("--requests", type=int, default=2000, help="per run")
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--seconds", type=int, default=120, help="limit of every run")
    parser.add_argument("--report", type=Path, help="Markdown file with the report markers")
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        raise SystemExit("loadtest: wrk is missing (apt-get install wrk)")
    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    env = {**os.environ, "LOADTEST_CLIENT_KEY": CLIENT_KEY, "OMP_NUM_THREADS": "1"}
    data = Data.load(args.data_dir)
    train_rows, _ = split_indices(len(data.scores), TEST_FRACTION, 0)
    prompts = graded(data, train_rows)
    with tempfile.TemporaryDirectory(prefix="zelvic-refit-load-") as folder:
        scratch = Path(folder)
        write_models(scratch / "models.json", data.models)
        served = scratch / "served.json"
        init = ["init", "--models", str(scratch / "models.json"), "--embedding-model", ENCODER]
        status, out = quiet([*init, "-o", str(served)])
        if status != 0:
            raise SystemExit(f"zelvic init failed: {out}")
        url = f"sqlite:///{scratch / 'zelvic.db'}"
        quiet(["store", "migrate", "--store", url])
        with Store.open(url) as store:  # before the gateway: none of them is new to it
            store.graded.write(prompts[:-1000])
        upstream = start_upstream(env)
        config = scratch / "gateway.toml"
        config.write_text(
            f'[upstream.default]\nbase_url = "{upstream.url}/v1"\n'
            '[gateway]\napi_keys_env = ["LOADTEST_CLIENT_KEY"]\n'
            f'[store]\nurl = "{url}"\n'
            "[learning]\nrefit_every_graded = 1\nrefit_min_interval_seconds = 0.1\n"
            "follow_seconds = 0.25\n"
        )
        gateway = start_gateway("static", config, scratch / "gateway.log", env, profile=served)
        try:
            with httpx.Client(base_url=gateway.url, headers=AUTH, timeout=30) as client:
                lines = measure(args, gateway.url, client, url, prompts[-1000:], scratch, load)
        finally:
            gateway.stop()
            upstream.stop()
    report = "\n".join(lines)
    print(report)
    if args.report:
        replace_section(args.report, REPORT_BEGIN, REPORT_END, report)
    return 0


def measure(args, gateway_url, client, url, spare, scratch, load) -> list[str]:  # type: ignore[no-untyped-def]
    bodies = chat_bodies("zelvic")
    run_wrk(gateway_url + CHAT, bodies, 1, 300, args.seconds, CLIENT_KEY, scratch)  # warm up
    results: dict[str, list[tuple[float, float, float]]] = {"off": [], "on": []}
    errors = 0
    for round_ in range(args.rounds):
        for kind in ("off", "on"):
            trickle = Trickle(url, spare, counted=kind == "on")
            wait_for(client, 1.0 if kind == "on" else 0.0)
            sampler = Sampler(client)
            result = run_wrk(
                gateway_url + CHAT, bodies, 1, args.requests, args.seconds, CLIENT_KEY, scratch
            )
            running = sampler.stop()
            trickle.stop()
            if kind == "on":
                settle(client, url)
            errors += result.errors
            results[kind].append((result.p50_ms, result.p99_ms, running))
            print(
                f"  round {round_ + 1} refit {kind}: {result} (refit running {running:.0%})",
                file=sys.stderr,
                flush=True,
            )
    with Store.open(url) as store:
        stored = store.stats().rows.get("graded_prompts", 0)
    refits = {
        outcome: metric(client, f'zelvic_gateway_refits_total{{outcome="{outcome}"}}')
        for outcome in ("promoted", "refused", "failed")
    }
    off, on = np.array(results["off"]), np.array(results["on"])
    p50 = float(np.median(on[:, 0] - off[:, 0]))
    p99 = float(np.median(on[:, 1] - off[:, 1]))
    met50 = "met" if p50 <= P50_TARGET_MS else "**not met**"
    met99 = "met" if p99 <= P99_TARGET_MS else "**not met**"
    return [
        f"Measured {time.strftime('%Y-%m-%d')} on {machine()} with `make loadtest-refit` (load "
        f"average {load} before the run): {args.rounds} rounds of {args.requests:,} routed chat "
        "requests at concurrency 1 to one gateway (static encoder), without a refit and with "
        "refits running back to back in the same gateway, side by side; medians over the rounds "
        "of the paired differences.",
        "",
        "| target | measured | |",
        "|---|---|---|",
        f"| p50 within {P50_TARGET_MS} ms of no refit | {p50:+.3f} ms | {met50} |",
        f"| p99 within {P99_TARGET_MS:g} ms of no refit | {p99:+.3f} ms | {met99} |",
        "",
        "| run | latency p50 (median of rounds) | latency p99 (median of rounds) "
        "| share of the run a refit ran |",
        "|---|---|---|---|",
        f"| no refit | {np.median(off[:, 0]):.3f} ms | {np.median(off[:, 1]):.3f} ms "
        f"| {np.mean(off[:, 2]):.0%} |",
        f"| refits running | {np.median(on[:, 0]):.3f} ms | {np.median(on[:, 1]):.3f} ms "
        f"| {np.mean(on[:, 2]):.0%} |",
        "",
        f"- Refits during the runs: {refits['promoted']:.0f} promoted, {refits['refused']:.0f} "
        f"refused, {refits['failed']:.0f} failed, each on about {stored:,} graded prompts "
        "(all 9 models graded), in a process of its own at nice 10; every promoted one swapped "
        "in by the gateway.",
        f"- Errors (socket errors, non-2xx answers) over all runs: {errors}.",
    ]


if __name__ == "__main__":
    sys.exit(main())
