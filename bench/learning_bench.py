"""`make bench-learning`: the learning loop on the shared data, end to end through the store and
`zelvic refit`. Not a test: it measures, prints a report and writes it into docs/learning.md.

For each seeded split of the prompts (20% held out for measuring, 80% for training):
- the static profile is trained on 10% of all prompts (from the training part), with its
  estimates sidecar, and served;
- the rest of the training part arrives as graded prompts, 250 at a time, through
  `zelvic graded import` into a SQLite store; after each step `zelvic refit --promote` refits
  the served profile and promotes the refit only if its held-out graded prompts prove it;
- the full-information profile has the static profile's clusters and error rates from every
  prompt of the training part, graded (where the refits head as grades arrive); a profile
  trained afresh on the whole training part (k-means again, same cluster count) is shown too.
Held-out AIQ (the toolkit's, exact frontiers) of the static, served and full-information
profiles after each step; the share of the static -> full gap closed; and every promotion's
effect on the held-out AIQ (a promoted refit should never lower it).

    python bench/learning_bench.py --data-dir DATA [--seeds 5] [--max-graded N] [--no-write]
"""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import pathlib
import sys
import tempfile
import time
from dataclasses import dataclass, field, replace

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
from doc_section import replace_section  # noqa: E402
from shared_data import DEFAULT_DATA_DIR, SharedData  # noqa: E402

from zelvic.cli import main as zelvic  # noqa: E402
from zelvic.profiles import ProfileDocument, load_profile, save_profile  # noqa: E402
from zelvic.routing import ProfileRouter  # noqa: E402
from zelvic.toolkit.curves import aiq  # noqa: E402
from zelvic.toolkit.data import split_indices, write_models  # noqa: E402
from zelvic.toolkit.estimates import estimates_path, fit_estimates  # noqa: E402
from zelvic.toolkit.evaluate import price_range, router_curve  # noqa: E402
from zelvic.toolkit.train import (  # noqa: E402
    TrainingSettings,
    choose_n_clusters,
    shrunk_error_rates,
    train,
)

TEST_FRACTION = 0.2
START_FRACTION = 0.1  # of all prompts: what the static profile is trained on
STEP = 250
TARGET_GRADED = 1000
TARGET_SHARE = 0.6
REPORT_BEGIN = "<!-- bench-learning:begin -->"
REPORT_END = "<!-- bench-learning:end -->"


@dataclass
class Run:
    seed: int
    clusters: int
    static: float
    full: float
    retrained: float = 0.0
    served: dict[int, float] = field(default_factory=dict)  # graded prompts -> held-out AIQ
    promotions: list[tuple[int, float, float]] = field(default_factory=list)  # (n, before, after)
    refusals: int = 0


def held_out_aiq(path: pathlib.Path, embeddings: np.ndarray, scores: np.ndarray) -> float:
    router = ProfileRouter(load_profile(path))
    curve = router_curve(router, router.prepare(embeddings), scores)
    return aiq(curve.costs, curve.qualities, *price_range(router.document.prices))


def write_step(folder: pathlib.Path, data: SharedData, rows: np.ndarray) -> list[str]:
    """The step's prompts as `zelvic train` reads them (numbers only: no prompt text)."""
    np.save(folder / "step.npy", data.embeddings[rows])
    lines = [json.dumps({"id": int(i), "scores": data.rows[i]["scores"]}) for i in rows]
    (folder / "step.jsonl").write_text("\n".join(lines) + "\n")
    write_models(folder / "models.json", data.models)
    files = {"embeddings": "step.npy", "scores": "step.jsonl", "models": "models.json"}
    args = [part for key, name in files.items() for part in (f"--{key}", str(folder / name))]
    return [*args, "--embedding-model", data.embedding_model]


def quiet(args: list[str]) -> tuple[int, str]:
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        status = zelvic(args)
    return status, out.getvalue() + err.getvalue()


def run_split(
    data: SharedData, seed: int, max_graded: int, tolerance: str, folder: pathlib.Path
) -> Run:
    train_rows, test_rows = split_indices(len(data.scores), TEST_FRACTION, seed)
    rng = np.random.default_rng(seed)
    order = rng.permutation(train_rows)
    n_start = round(START_FRACTION * len(data.scores))
    start, stream = order[:n_start], order[n_start:][:max_graded]
    emb, scores = data.embeddings, data.scores
    test_emb, test_scores = emb[test_rows], scores[test_rows]
    settings = TrainingSettings(
        n_clusters=1, embedding_model=data.embedding_model, random_state=seed
    )
    k, _ = choose_n_clusters(emb[start], scores[start], data.models, settings)
    settings = replace(settings, n_clusters=k)

    def trained(rows: np.ndarray, path: pathlib.Path) -> None:
        result = train(emb[rows], scores[rows], data.models, settings)
        save_profile(result.profile, path)
        document = ProfileDocument.of(result.profile)
        fit_estimates(document, result.labels, 1.0 - scores[rows], settings.shrinkage, seed).save(
            estimates_path(path)
        )

    served, full, retrained = (folder / f"{name}.json" for name in ("served", "full", "retrained"))
    trained(start, served)
    trained(train_rows, retrained)
    static = ProfileDocument.of(load_profile(served))
    labels = ProfileRouter(static.to_profile()).clusters(emb[train_rows])
    rates = shrunk_error_rates(labels, 1.0 - scores[train_rows], k, settings.shrinkage)
    models = tuple(m.with_rates(rates[:, j].tolist()) for j, m in enumerate(static.models))
    save_profile(static.replace(models=models).to_profile(), full)
    run = Run(seed, k, held_out_aiq(served, test_emb, test_scores), 0.0)
    run.full = held_out_aiq(full, test_emb, test_scores)
    run.retrained = held_out_aiq(retrained, test_emb, test_scores)
    run.served[0] = run.static
    store = f"sqlite:///{folder / 'store.db'}"
    quiet(["store", "migrate", "--store", store])
    for first in range(0, len(stream), STEP):
        step = stream[first : first + STEP]
        status, out = quiet(["graded", "import", "--store", store, *write_step(folder, data, step)])
        if status != 0:
            raise SystemExit(f"graded import failed: {out}")
        graded = first + len(step)
        before = run.served[max(run.served)]
        refit = ["refit", str(served), "--store", store, "-o", str(folder / "refit.json")]
        status, out = quiet(
            [*refit, "--promote", str(served), "--seed", str(seed), "--tolerance", tolerance]
        )
        now = held_out_aiq(served, test_emb, test_scores)
        if status == 0:
            run.promotions.append((graded, before, now))
        elif "promotion refused" in out or "stays as it is" in out:
            run.refusals += 1
        else:
            raise SystemExit(f"zelvic refit failed: {out}")
        run.served[graded] = now
        print(
            f"  seed {seed}: {graded:>5} graded: served {now:.4f} "
            f"({'promoted' if status == 0 else 'refused'}), static {run.static:.4f}, "
            f"full {run.full:.4f}",
            file=sys.stderr,
            flush=True,
        )
    return run


def gap_closed(run: Run, graded: int) -> float:
    return (run.served[graded] - run.static) / (run.full - run.static)


def report(runs: list[Run], seconds: float, tolerance: str) -> list[str]:
    steps = sorted(set.intersection(*(set(r.served) for r in runs)))
    at_target = [gap_closed(r, TARGET_GRADED) for r in runs if TARGET_GRADED in r.served]
    mean_static = np.mean([r.static for r in runs])
    mean_full = np.mean([r.full for r in runs])
    share = (np.mean([r.served[TARGET_GRADED] for r in runs]) - mean_static) / (
        mean_full - mean_static
    ) if at_target else float("nan")  # fmt: skip
    promotions = [p for r in runs for p in r.promotions]
    lowered = [p for p in promotions if p[2] < p[1]]
    worst = min((p[2] - p[1] for p in promotions), default=0.0)
    met = "met" if share >= TARGET_SHARE else "**not met**"
    lines = [
        f"Measured {time.strftime('%Y-%m-%d')} with `make bench-learning`: {len(runs)} seeded "
        f"splits of the shared data (5,541 prompts, 9 models; {TEST_FRACTION:.0%} held out), the "
        f"static profile trained on {START_FRACTION:.0%} of all prompts, graded prompts arriving "
        f"{STEP} at a time through the store, `zelvic refit --promote --tolerance {tolerance}` "
        f"after each step; "
        f"{seconds / 60:.0f} minutes in all.",
        "",
        "| target | measured | |",
        "|---|---|---|",
        f"| with {TARGET_GRADED:,} graded prompts the refit closes >= {TARGET_SHARE:.0%} of the "
        f"static -> full-information gap (held-out AIQ, mean over splits) | {share:.0%} "
        f"(per split: {', '.join(f'{g:.0%}' for g in at_target)}) | {met} |",
        f"| no promoted refit lowers held-out AIQ | {len(lowered)} of {len(promotions)} "
        f"promotions lowered it (largest drop {-worst:.4f}) | "
        f"{'met' if not lowered else '**not met**'} |",
        "",
        "| graded prompts | static | served (refits promoted) | full information | gap closed |",
        "|---|---|---|---|---|",
    ]
    for n in steps:
        served = np.mean([r.served[n] for r in runs])
        closed = (served - mean_static) / (mean_full - mean_static)
        lines.append(
            f"| {n:,} | {mean_static:.4f} | {served:.4f} | {mean_full:.4f} | {closed:.0%} |"
        )
    refusals = sum(r.refusals for r in runs)
    lines += [
        "",
        f"- Clusters per split (chosen on the static profile's prompts): "
        f"{', '.join(str(r.clusters) for r in runs)}.",
        f"- Refits: {len(promotions)} promoted, {refusals} refused.",
        f"- A profile trained afresh on the whole training part (new k-means, same cluster "
        f"count): held-out AIQ {np.mean([r.retrained for r in runs]):.4f}.",
    ]
    if lowered:
        lines.append(
            "- Promotions that lowered held-out AIQ: "
            + ", ".join(f"{n} graded: {b:.4f} -> {a:.4f}" for n, b, a in lowered)
            + ". The rule refuses only a refit lower beyond the standard error of the "
            "difference on the graded prompts it keeps aside; a drop within that error passes."
        )
    return lines


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data-dir", type=pathlib.Path, default=DEFAULT_DATA_DIR)
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument("--max-graded", type=int, default=10**9, help="stop the stream here")
    parser.add_argument("--tolerance", default="1", help="zelvic refit --tolerance")
    parser.add_argument("--no-write", action="store_true", help="leave docs/learning.md alone")
    args = parser.parse_args()
    started = time.monotonic()
    data = SharedData(args.data_dir)
    runs = []
    for seed in range(args.seeds):
        with tempfile.TemporaryDirectory(prefix="zelvic-learning-") as folder:
            runs.append(
                run_split(data, seed, args.max_graded, args.tolerance, pathlib.Path(folder))
            )
    lines = report(runs, time.monotonic() - started, args.tolerance)
    print("\n".join(lines))
    if not args.no_write:
        replace_section(ROOT / "docs" / "learning.md", REPORT_BEGIN, REPORT_END, "\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
