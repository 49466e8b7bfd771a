"""`make bench-shadow-learning`: a start from nothing on the shared data, through shadow grading
and refits. Not a test: it measures, prints a report and writes it into docs/learning.md.

For each seeded split of the prompts (20% held out for measuring and never sent, 80% replayed as
traffic in a random order):
- `zelvic init` on the static encoder (the example profile's clusters, every model unknown) is
  the served profile;
- the replayed prompts are graded at a shadow rate of 0.25 into a SQLite store, by one of two
  feeds (`--feed`):
  `gateway`: a real `zelvic serve` on 127.0.0.1 (port 0) with `[learning] shadow_rate = 0.25`,
  in front of fake upstreams and a fake judge on loopback (bench/gateway/recorded_grades.py)
  that answer with the data's recorded grades; each replayed prompt is a routed chat
  completion, and the gateway's shadow grading writes the graded prompts;
  `writer`: the same share of the replayed prompts, sampled here, written as graded prompts
  through the store's own writer (`StoreWriter`), with the data's grades;
- after every 250 graded prompts in the store, `zelvic refit served.json --promote served.json`
  (the gateway reloads the served file after a promotion);
- offline, from the same graded prompts read back from the store: the init clusters with rates
  trained on the prompts the refit fitted on (the refit must give exactly these), and `zelvic
  train --clusters auto` on all of them (k-means of its own, as a team grading offline would).
Held-out AIQ (the toolkit's: exact frontiers, bench/learning_bench.py's `held_out_aiq`) of each,
per number of graded prompts, mean over the splits.

    python bench/shadow_learning_bench.py --data-dir DATA [--seeds 5] [--feed gateway|writer]
        [--max-replayed N] [--no-write]
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import signal
import sys
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass, field

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "bench" / "gateway"))
from doc_section import replace_section  # noqa: E402
from learning_bench import held_out_aiq, quiet  # noqa: E402

from zelvic.embed import MINILM_STATIC_256, embed_texts  # noqa: E402
from zelvic.profiles import ProfileDocument, load_profile, save_profile  # noqa: E402
from zelvic.routing import ProfileRouter  # noqa: E402
from zelvic.store import GradedPrompt, ModelGrade, Store  # noqa: E402
from zelvic.store.url import parse_store_url  # noqa: E402
from zelvic.store.writer import StoreWriter  # noqa: E402
from zelvic.toolkit.data import (  # noqa: E402
    CandidateModel,
    prompt_texts,
    read_models,
    read_prompts,
    score_matrix,
    split_indices,
    write_models,
)
from zelvic.toolkit.refit import DEFAULT_HOLDOUT, held_out  # noqa: E402
from zelvic.toolkit.train import DEFAULT_SHRINKAGE, shrunk_error_rates  # noqa: E402

ENCODER = MINILM_STATIC_256
TEST_FRACTION = 0.2
SHADOW_RATE = 0.25
STEP = 250
JUDGE = "bench: the data's recorded grades"
REPORT_BEGIN = "<!-- bench-shadow-learning:begin -->"
REPORT_END = "<!-- bench-shadow-learning:end -->"


@dataclass
class Data:
    models: list[CandidateModel]
    texts: list[str]
    scores: np.ndarray  # prompts x models, the models file's order
    embeddings: np.ndarray  # the static encoder's, what the gateway computes too

    @classmethod
    def load(cls, folder: pathlib.Path) -> Data:
        rows = read_prompts(folder / "prompts.jsonl")
        models = read_models(folder / "models.json")
        texts = prompt_texts(rows)
        scores = score_matrix(rows, [m.score_key for m in models])
        return cls(models, texts, scores, embed_texts(texts, ENCODER, threads=1))


@dataclass
class Step:
    graded: int
    served: float  # the served profile after this step's refit (promoted or not)
    refit: float  # the refit itself
    same_clusters: float  # offline: init clusters, rates from the refit's fitted prompts
    own_clusters: float  # offline: zelvic train --clusters auto on all graded prompts
    promoted: bool
    rate_gap: float  # largest |refit rate - offline same-clusters rate|
    clusters: int  # chosen by zelvic train --clusters auto


@dataclass
class Run:
    seed: int
    replayed: int
    start: float  # held-out AIQ of the init profile
    everything: float  # zelvic train --clusters auto on every replayed prompt, graded
    steps: list[Step] = field(default_factory=list)
    shadow: dict[str, float] = field(default_factory=dict)  # the gateway's shadow counters


# ==== Feeding the store


class WriterFeed:
    """The shadow rate's share of the replayed prompts, sampled here and written through the
    store's writer, with the data's grades."""

    def __init__(self, data: Data, url: str, order: np.ndarray, seed: int) -> None:
        self.data, self.url = data, url
        sampled = np.random.default_rng(seed).random(len(order)) < SHADOW_RATE
        self.queue = list(order[sampled])
        self.replayed = len(order)

    def feed(self, target: int, graded: int) -> int:
        """Writes graded prompts until the store holds `target`; returns how many it holds."""
        writer = StoreWriter(parse_store_url(self.url))
        ids = [m.model_id for m in self.data.models]
        while graded < target and self.queue:
            i = self.queue.pop(0)
            grades = {
                m: ModelGrade(float(s)) for m, s in zip(ids, self.data.scores[i], strict=True)
            }
            embedding = self.data.embeddings[i].astype(np.float32)
            writer.put(GradedPrompt(embedding, ENCODER, grades, "shadow", JUDGE))
            graded += 1
        writer.close(timeout=60)
        return graded

    @property
    def done(self) -> bool:
        return not self.queue

    def reload(self) -> None:
        pass  # no gateway

    def close(self) -> dict[str, float]:
        return {}


class GatewayFeed:
    """A real gateway with shadow grading on, in front of fake upstreams and a fake judge that
    answer with the data's recorded grades; the replayed prompts are sent as routed chat
    completions, in order, and the gateway's shadow grading fills the store."""

    def __init__(
        self,
        data: Data,
        url: str,
        order: np.ndarray,
        seed: int,
        served: pathlib.Path,
        folder: pathlib.Path,
        data_dir: pathlib.Path,
    ) -> None:
        import httpx
        from harness import start_gateway, start_upstream

        self.data, self.url, self.queue = data, url, list(order)
        self.replayed = len(order)
        env = {**os.environ, "OMP_NUM_THREADS": "1"}
        self.fakes = start_upstream(env, str(data_dir), script="recorded_grades.py")
        config = folder / "gateway.toml"
        config.write_text(
            f"""
[upstream.default]
base_url = "{self.fakes.url}/v1"
timeout_seconds = 60

[gateway]
embed_threads = 1

[store]
url = "{url}"
migrate = true

[judge]
url = "{self.fakes.url}/grade"

[learning]
shadow_rate = {SHADOW_RATE}
daily_usd_cap = 1000000
seed = {seed}
max_queued = 100000
timeout_seconds = 600
"""
        )
        self.gateway = start_gateway("static", config, folder / "gateway.log", env, profile=served)
        self.client = httpx.Client(base_url=self.gateway.url, timeout=60)

    def graded(self) -> int:
        with Store.open(self.url) as store:
            return store.stats().rows.get("graded_prompts", 0)

    def settled(self) -> int:
        """The store's graded prompts once shadow grading has gone quiet: the count unchanged
        for 2 s (the fakes answer at once, so a grading takes milliseconds)."""
        last, still = -1, 0
        while still < 4:
            time.sleep(0.5)
            now = self.graded()
            still = still + 1 if now == last else 0
            last = now
        return last

    def counters(self) -> dict[str, float]:
        from prometheus_client.parser import text_string_to_metric_families

        counts: dict[str, float] = {}
        text = self.client.get("/metrics").text
        for family in text_string_to_metric_families(text):
            if "shadow" in family.name:
                for sample in family.samples:
                    label = ",".join(f"{k}={v}" for k, v in sorted(sample.labels.items()))
                    counts[f"{sample.name}{{{label}}}" if label else sample.name] = sample.value
        return counts

    def feed(self, target: int, graded: int) -> int:
        while self.queue:
            for i in self.queue[:50]:
                body = {
                    "model": "zelvic",
                    "messages": [{"role": "user", "content": self.data.texts[i]}],
                    "max_tokens": 16,
                }
                answer = self.client.post("/v1/chat/completions", json=body)
                if answer.status_code != 200:
                    raise SystemExit(f"the gateway answered {answer.status_code}: {answer.text}")
            del self.queue[:50]
            if self.graded() >= target:
                break
        return self.settled()

    @property
    def done(self) -> bool:
        return not self.queue

    def reload(self) -> None:
        self.gateway.popen.send_signal(signal.SIGHUP)

    def close(self) -> dict[str, float]:
        counters = self.counters()
        self.client.close()
        self.gateway.stop()
        self.fakes.stop()
        return counters


# ==== One split


def offline_profiles(
    data: Data, url: str, start: ProfileDocument, folder: pathlib.Path, seed: int
) -> tuple[pathlib.Path, pathlib.Path, int]:
    """From the store's graded prompts: the init clusters with rates from the prompts outside
    the refit's held-out share, and `zelvic train --clusters auto` on all of them."""
    with Store.open(url) as store:
        graded = store.graded.read(ENCODER)
    ids = [m.model_id for m in data.models]
    embeddings = np.stack([p.embedding for p in graded])
    scores = np.array([[p.grades[m].score for m in ids] for p in graded])
    fit = np.array([not held_out(p.id, DEFAULT_HOLDOUT) for p in graded])
    labels = ProfileRouter(start.to_profile()).clusters(embeddings[fit])
    rates = shrunk_error_rates(labels, 1.0 - scores[fit], start.n_clusters, DEFAULT_SHRINKAGE)
    same = folder / "offline-same.json"
    models = tuple(m.with_rates(rates[:, j].tolist()) for j, m in enumerate(start.models))
    save_profile(start.replace(models=models).to_profile(), same)
    own = folder / "offline-own.json"
    clusters = train_auto(data, embeddings, scores, folder, own, seed)
    return same, own, clusters


def train_auto(
    data: Data,
    embeddings: np.ndarray,
    scores: np.ndarray,
    folder: pathlib.Path,
    output: pathlib.Path,
    seed: int,
) -> int:
    """`zelvic train --clusters auto` on graded prompts (numbers only, in a temporary folder)."""
    np.save(folder / "graded.npy", embeddings)
    keys = [m.score_key for m in data.models]
    lines = [
        json.dumps({"scores": dict(zip(keys, map(float, row), strict=True))}) for row in scores
    ]
    (folder / "graded.jsonl").write_text("\n".join(lines) + "\n")
    files = {"embeddings": "graded.npy", "scores": "graded.jsonl", "models": "models.json"}
    inputs = [part for key, name in files.items() for part in (f"--{key}", str(folder / name))]
    status, out = quiet(
        ["train", *inputs, "--clusters", "auto", "--embedding-model", ENCODER, "--seed", str(seed),
         "-o", str(output)]
    )  # fmt: skip
    if status != 0:
        raise SystemExit(f"zelvic train failed: {out}")
    return ProfileDocument.of(load_profile(output)).n_clusters


def run_split(
    data: Data,
    seed: int,
    folder: pathlib.Path,
    make_feed: Callable[..., WriterFeed | GatewayFeed],
    max_replayed: int,
) -> Run:
    train_rows, test_rows = split_indices(len(data.scores), TEST_FRACTION, seed)
    order = np.random.default_rng(seed).permutation(train_rows)[:max_replayed]
    test_emb, test_scores = data.embeddings[test_rows], data.scores[test_rows]
    write_models(folder / "models.json", data.models)
    served = folder / "served.json"
    models = str(folder / "models.json")
    status, out = quiet(
        ["init", "--models", models, "--embedding-model", ENCODER, "-o", str(served)]
    )
    if status != 0:
        raise SystemExit(f"zelvic init failed: {out}")
    start = ProfileDocument.of(load_profile(served))
    everything = folder / "everything.json"
    train_auto(data, data.embeddings[order], data.scores[order], folder, everything, seed)
    run = Run(
        seed,
        len(order),
        held_out_aiq(served, test_emb, test_scores),
        held_out_aiq(everything, test_emb, test_scores),
    )
    url = f"sqlite:///{folder / 'store.db'}"
    quiet(["store", "migrate", "--store", url])
    feed = make_feed(data, url, order, seed, served, folder)
    try:
        graded, target, refitted = 0, STEP, 0
        while not feed.done:
            graded = feed.feed(target, graded)
            if (graded < target and not feed.done) or graded == refitted:
                continue
            refitted = graded
            refit = folder / "refit.json"
            status, out = quiet(
                ["refit", str(served), "--store", url, "-o", str(refit),
                 "--promote", str(served), "--seed", str(seed)]
            )  # fmt: skip
            if status != 0 and "stays as it is" not in out:
                raise SystemExit(f"zelvic refit failed: {out}")
            if status == 0:
                feed.reload()
            same, own, clusters = offline_profiles(data, url, start, folder, seed)
            gap = np.abs(
                ProfileDocument.of(load_profile(refit)).error_rates
                - ProfileDocument.of(load_profile(same)).error_rates
            ).max()
            step = Step(
                graded,
                held_out_aiq(served, test_emb, test_scores),
                held_out_aiq(refit, test_emb, test_scores),
                held_out_aiq(same, test_emb, test_scores),
                held_out_aiq(own, test_emb, test_scores),
                status == 0,
                float(gap),
                clusters,
            )
            run.steps.append(step)
            print(
                f"  seed {seed}: {graded:>5} graded: refit {step.refit:.4f} "
                f"({'promoted' if step.promoted else 'refused'}), offline same clusters "
                f"{step.same_clusters:.4f}, own clusters {step.own_clusters:.4f} "
                f"({clusters}), rates differ by {gap:.1e}",
                file=sys.stderr,
                flush=True,
            )
            target = (graded // STEP + 1) * STEP
    finally:
        run.shadow = feed.close()
    return run


# ==== The report


def report(runs: list[Run], feed: str, seconds: float) -> list[str]:
    counts = min(len(r.steps) for r in runs)
    how = (
        "a real gateway (`zelvic serve`, static encoder) with `[learning] shadow_rate = 0.25`, "
        "fake upstreams and a fake judge on loopback answering with the data's recorded grades"
        if feed == "gateway"
        else "**not the gateway**: 25% of the replayed prompts sampled by the bench and written "
        "as graded prompts through the store's writer (`StoreWriter`), with the data's grades"
    )
    replayed = np.mean([r.replayed for r in runs])
    start, everything = np.mean([r.start for r in runs]), np.mean([r.everything for r in runs])
    lines = [
        f"Measured {time.strftime('%Y-%m-%d')} with `make bench-shadow-learning` "
        f"(`--feed {feed}`): {len(runs)} seeded splits of the shared data (5,541 prompts, 9 "
        f"models; {TEST_FRACTION:.0%} held out and never sent), {replayed:,.0f} prompts "
        f"replayed per split; graded by {how}; `zelvic refit --promote` after every {STEP} "
        f"graded prompts; {seconds / 60:.0f} minutes in all. Held-out AIQ, mean over splits.",
        "",
        "| graded prompts | served (refits promoted) | refit | offline, same clusters "
        "| offline, `zelvic train --clusters auto` | gap closed by the refit |",
        "|---|---|---|---|---|---|",
        f"| 0 (`zelvic init`) | {start:.4f} | | | | 0% |",
    ]
    for k in range(counts):
        steps = [r.steps[k] for r in runs]
        graded = np.mean([s.graded for s in steps])
        refit = np.mean([s.refit for s in steps])
        lines.append(
            f"| {graded:,.0f} | {np.mean([s.served for s in steps]):.4f} | {refit:.4f} "
            f"| {np.mean([s.same_clusters for s in steps]):.4f} "
            f"| {np.mean([s.own_clusters for s in steps]):.4f} "
            f"| {(refit - start) / (everything - start):.0%} |"
        )
    steps = [s for r in runs for s in r.steps]
    promoted = sum(s.promoted for s in steps)
    lines += [
        "",
        f"- Refit against offline training on the same graded prompts in the same clusters: "
        f"largest difference of any error rate over all refits "
        f"{max(s.rate_gap for s in steps):.1e} (they agree).",
        f"- Refits: {promoted} promoted, {len(steps) - promoted} refused.",
        f"- `zelvic train --clusters auto` chose {', '.join(str(s.clusters) for s in steps)} "
        "clusters (per split and step); the init profile has the example's 24.",
        f"- Every replayed prompt graded, offline (`zelvic train --clusters auto`): held-out "
        f"AIQ {everything:.4f}; the gap closed is the refit's share of the way from "
        "`zelvic init` to it.",
    ]
    if feed == "gateway":
        totals: dict[str, float] = {}
        for r in runs:
            for name, value in r.shadow.items():
                if name.endswith("_total") or "_total{" in name:
                    totals[name] = totals.get(name, 0.0) + value
        shown = ", ".join(f"`{k}` {v:,.4g}" for k, v in sorted(totals.items()))
        lines.append(f"- The gateways' shadow counters, summed over splits: {shown}.")
    return lines


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data-dir", type=pathlib.Path, required=True)
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument("--feed", choices=["gateway", "writer"], default="gateway")
    parser.add_argument("--max-replayed", type=int, default=10**9, help="replay at most this")
    parser.add_argument("--no-write", action="store_true", help="leave docs/learning.md alone")
    args = parser.parse_args()
    started = time.monotonic()
    data = Data.load(args.data_dir)

    def make_feed(data, url, order, seed, served, folder):  # type: ignore[no-untyped-def]
        if args.feed == "writer":
            return WriterFeed(data, url, order, seed)
        return GatewayFeed(data, url, order, seed, served, folder, args.data_dir)

    runs = []
    for seed in range(args.seeds):
        with tempfile.TemporaryDirectory(prefix="zelvic-shadow-learning-") as folder:
            runs.append(run_split(data, seed, pathlib.Path(folder), make_feed, args.max_replayed))
    lines = report(runs, args.feed, time.monotonic() - started)
    print("\n".join(lines))
    if not args.no_write:
        replace_section(ROOT / "docs" / "learning.md", REPORT_BEGIN, REPORT_END, "\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
