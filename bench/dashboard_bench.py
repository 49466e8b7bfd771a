"""The dashboard's server time on a large store: SQLite and PostgreSQL stores filled with a week
of decisions (1,000,000 by default, more by day than by night), the spend counters of a month,
shadow grading's graded prompts and spend, and recorded profile versions; then `collect` and
`render` timed together, as the gateway would serve GET /dashboard (target: p50 under 200 ms).
Also the price of the dashboard's indexes (schema version 5) on the writes: decisions written in
the store writer's batches with and without them. Prints the figures with the load average;
`--report` writes them into docs/serving.md.

    PYTHONPATH=src python bench/dashboard_bench.py [--decisions 1000000] [--rounds 30]
        [--no-postgres] [--page report.html] [--report]
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import sys
import tempfile
import time
from collections import defaultdict
from dataclasses import dataclass

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
from doc_section import replace_section  # noqa: E402

from zelvic.dashboard import ClientLimits, DashboardSettings, collect, render  # noqa: E402
from zelvic.profiles import (  # noqa: E402
    ModelEntry,
    ProfileDocument,
    clusters_digest,
    profile_digest,
)
from zelvic.store import GradedPrompt, ModelGrade, Spend, Store, schema  # noqa: E402
from zelvic.store.decisions import INSERT as INSERT_DECISION  # noqa: E402
from zelvic.toolkit.estimates import CrossFitted, fit_estimates  # noqa: E402
from zelvic.toolkit.scorer import Scorer  # noqa: E402

REPORT_BEGIN, REPORT_END = "<!-- dashboard-bench:begin -->", "<!-- dashboard-bench:end -->"
DAY_MS = 86_400_000
CLUSTERS, DIM = 40, 16
# Nine models with the shared data's blended prices, USD per million tokens.
MODELS = (
    ("nvidia", "llama3-chatqa-1.5-8b", 0.2, 0.2), ("qwen", "qwen2.5-7b-instruct", 0.3, 0.3),
    ("nvidia", "llama3-chatqa-1.5-70b", 0.9, 0.9), ("nvidia", "nemotron-51b", 0.6, 0.6),
    ("mistralai", "mistral-7b-instruct", 0.2, 0.2), ("google", "gemma-2-9b-it", 0.3, 0.3),
    ("meta", "llama-3.1-8b-instruct", 0.18, 0.18), ("google", "codegemma-7b", 0.15, 0.15),
    ("nvidia", "nemotron-super-49b", 0.8, 0.8),
)  # fmt: skip
# Clients: (name, share of the traffic, cost bias, budget as a multiple of what the period
# spends so far, budget period, spend target).
CLIENTS = (
    ("search", 0.34, 0.15, 2.5, "day", None),
    ("support-bot", 0.26, 0.55, 1.15, "day", 0.3),
    ("code-review", 0.16, 0.05, 1.6, "month", None),
    ("analytics", 0.10, 0.8, None, "day", 0.2),
    ("batch-jobs", 0.09, 1.0, 0.95, "day", None),
    (None, 0.05, 0.5, None, "day", None),
)
SHADOW_CLIENT, JUDGE = "zelvic:shadow", "nvidia/nemotron-super-49b"
WRITER_BATCH = 500  # the store writer's batch


@dataclass
class Profile:
    document: ProfileDocument
    estimates: CrossFitted
    trained: np.ndarray  # share of the training prompts per cluster


def synthetic_profile(rng: np.random.Generator) -> Profile:
    """A profile of 40 clusters and nine models whose dearer models err less, with cross-fitted
    estimates from 8,000 simulated graded prompts."""
    prices = np.array([(i + o) / 2 for _, _, i, o in MODELS])
    skill = (prices - prices.min()) / (prices.max() - prices.min())
    hardness = rng.uniform(0.1, 0.6, CLUSTERS)
    rates = np.clip(
        hardness[:, None] - 0.25 * skill + rng.normal(0, 0.05, (CLUSTERS, 9)), 0.02, 0.95
    )
    trained = rng.dirichlet(np.full(CLUSTERS, 2.0))
    labels = rng.choice(CLUSTERS, size=8000, p=trained)
    errors = (rng.random((8000, 9)) < rates[labels]).astype(np.float64)
    document = ProfileDocument(
        centres=rng.normal(size=(CLUSTERS, DIM)),
        models=tuple(
            ModelEntry(p, n, i, o, tuple(rates[:, j])) for j, (p, n, i, o) in enumerate(MODELS)
        ),
        embedding_model="bench-encoder",
    )
    estimates = fit_estimates(document, labels, errors, shrinkage=5.0)
    return Profile(document, estimates, np.bincount(labels, minlength=CLUSTERS) / len(labels))


def decision_times(rng: np.random.Generator, count: int, now_ms: int, days: int) -> np.ndarray:
    """Times over `days` days before now, twice as many by day (UTC) as by night, sorted."""
    minutes = np.arange(days * 1440)
    start = now_ms - days * DAY_MS
    hour = ((start + minutes * 60_000) // 3_600_000) % 24
    weight = 1.0 + 0.5 * np.sin((hour - 8) / 24 * 2 * np.pi)
    picked = rng.choice(minutes, size=count, p=weight / weight.sum())
    return np.sort(start + picked * 60_000 + rng.integers(0, 60_000, count))


def fill(store: Store, profile: Profile, count: int, now_ms: int, days: int, seed: int) -> None:
    """Decisions, spend counters, shadow grading and profile versions, as a busy gateway leaves
    them."""
    rng = np.random.default_rng(seed)
    document = profile.document
    ids, prices = document.model_ids, document.prices
    scorer, rates = Scorer.of(document), document.error_rates
    live = profile.trained * rng.lognormal(0, 0.5, CLUSTERS)  # traffic has drifted a little
    live[:3] *= 3.0
    live /= live.sum()
    created = decision_times(rng, count, now_ms, days)
    who = rng.choice(len(CLIENTS), size=count, p=[c[1] for c in CLIENTS])
    cluster = rng.choice(CLUSTERS, size=count, p=live)
    # Steered clients route at two neighbouring biases; the others at their own.
    bias = np.array([CLIENTS[c][2] for c in who]) + np.where(rng.random(count) < 0.3, 0.05, 0.0)
    bias = np.clip(bias, 0.0, 1.0).astype(np.float32).astype(np.float64)
    chosen = np.empty(count, dtype=np.int64)
    for value in np.unique(bias):
        rows = bias == value
        chosen[rows] = scorer.choices(rates[cluster[rows]], value)
    fate = rng.random(count)  # 3% route-only, 1% failed, 2% answered by the next candidate
    prompt_tokens = rng.integers(50, 2000, count)
    completion_tokens = rng.integers(20, 800, count)
    p_digest, c_digest = profile_digest(document), clusters_digest(document)
    spend: dict[tuple[str, str, str], list[float]] = defaultdict(lambda: [0.0, 0, 0, 0])
    rows = []
    for i in range(count):
        client = CLIENTS[who[i]][0]
        model = ids[chosen[i]]
        second = ids[(chosen[i] + 1) % len(ids)]
        if fate[i] < 0.03:
            kind, answering, status = "route", None, None
        elif fate[i] < 0.04:
            kind, answering, status = "chat", None, 502
        else:
            kind, status = "chat", 200
            answering = second if fate[i] < 0.06 else model
        cost = None
        if answering is not None:
            price = prices[ids.index(answering)]
            cost = float((prompt_tokens[i] + completion_tokens[i]) * price / 1e6)
            day = time.strftime("%Y-%m-%d", time.gmtime(created[i] / 1000))
            counters = spend[(client or "", answering, day)]
            counters[0] += cost
            counters[1] += int(prompt_tokens[i])
            counters[2] += int(completion_tokens[i])
            counters[3] += 1
        rows.append(
            (
                f"{int(created[i]):013d}{i:013d}", int(created[i]), kind, p_digest, c_digest,
                "bench-encoder (fp32)", int(cluster[i]), 0.3, float(bias[i]),
                json.dumps([model, second]), model, answering, int(answering == second),
                status, client, int(prompt_tokens[i]), int(completion_tokens[i]), cost, 12.0,
            )
        )  # fmt: skip
        if len(rows) == 20_000:
            write_decisions(store, rows)
            rows = []
    write_decisions(store, rows)
    older = days_before(now_ms, days, 30)  # the month's earlier days, at the week's pace
    for (client, model, _), counters in list(spend.items()):
        for day in older:
            spend[(client, model, day)] = [c / days for c in counters]
    shadow = shadow_grading(store, rng, created, now_ms, days)
    store.spend.add(
        [
            Spend(c, m, d, usd, int(pt), int(ct), int(n))
            for (c, m, d), (usd, pt, ct, n) in {**spend, **shadow}.items()
        ]
    )
    record_versions(store, rng, p_digest, now_ms)


def write_decisions(store: Store, rows: list[tuple[object, ...]]) -> None:
    if rows:
        with store.db.transaction():
            store.db.executemany(INSERT_DECISION, rows)


def days_before(now_ms: int, skip: int, count: int) -> list[str]:
    return [time.strftime("%Y-%m-%d", time.gmtime((now_ms - d * DAY_MS) / 1000))
            for d in range(skip + 1, skip + count + 1)]  # fmt: skip


def shadow_grading(
    store: Store, rng: np.random.Generator, created: np.ndarray, now_ms: int, days: int
) -> dict[tuple[str, str, str], list[float]]:
    """Graded prompts of 1% of the decisions (source "shadow") and their spend per day."""
    sampled = created[rng.random(len(created)) < 0.01]
    prompts = [
        GradedPrompt(
            embedding=rng.normal(size=DIM).astype(np.float32),
            embedding_model="bench-encoder",
            grades={
                MODELS[j][0] + "/" + MODELS[j][1]: ModelGrade(float(rng.random()), 400, 300)
                for j in (0, 2, 5)
            },
            source="shadow",
            judge=JUDGE,
            created_ms=int(t),
        )
        for t in sampled
    ]
    for start in range(0, len(prompts), 2000):
        store.graded.write(prompts[start : start + 2000])
    spend: dict[tuple[str, str, str], list[float]] = {}
    for d in range(days + 1):
        day = time.strftime("%Y-%m-%d", time.gmtime((now_ms - d * DAY_MS) / 1000))
        usd = float(rng.uniform(3.0, 5.5)) if d else float(rng.uniform(1.0, 3.0))
        spend[(SHADOW_CLIENT, JUDGE, day)] = [usd, 0, 0, int(usd * 40)]
    return spend


def record_versions(store: Store, rng: np.random.Generator, served: str, now_ms: int) -> None:
    """A table of profile versions as refits record them: ten over the month, the held-out AIQ
    rising, the last one the served profile."""
    with store.db.transaction():
        store.db.execute(
            "CREATE TABLE IF NOT EXISTS profile_versions (id TEXT PRIMARY KEY, lineage TEXT, "
            "parent TEXT, kind TEXT, digest TEXT, created_ms BIGINT, promoted_ms BIGINT, "
            "report TEXT)"
        )
        aiq = 0.78
        for n in range(10):
            created = now_ms - (30 - 3 * n) * DAY_MS
            new = aiq + float(rng.uniform(-0.002, 0.008))
            report = {"aiq": {"old": aiq, "new": new, "held_out": 300 + 40 * n}}
            store.db.execute(
                "INSERT INTO profile_versions VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                [f"v{n + 1}", "main", f"v{n}" if n else None, "refit" if n else "train",
                 served if n == 9 else f"{n:064x}", created, created + 600_000,
                 json.dumps(report)],
            )  # fmt: skip
            aiq = new


def settings_of(store: Store, now_ms: int) -> DashboardSettings:
    """Budgets a few times what each client spends, one of them spent."""
    today = time.strftime("%Y-%m-%d", time.gmtime(now_ms / 1000))
    limits = []
    for name, _, _, multiple, period, target in CLIENTS:
        if name is None:
            continue
        first = today[:8] + "01" if period == "month" else today
        budget = None
        if multiple is not None:
            budget = max(round(multiple * store.client_spend(name, first), 2), 0.01)
        limits.append(ClientLimits(name, budget, period, target))
    return DashboardSettings(
        window="day",
        profile_name="bench-profile.json",
        clients=tuple(limits),
        shadow_daily_cap=5.0,
        shadow_rate=0.01,
        config_known=True,
    )


def time_page(store: Store, profile: Profile, now: float, rounds: int) -> list[float]:
    """Milliseconds of collect and render together, round by round (after one warm-up)."""
    settings = settings_of(store, int(now * 1000))
    render(collect(store, profile.document, profile.estimates, settings, now))
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        render(collect(store, profile.document, profile.estimates, settings, now))
        times.append((time.perf_counter() - start) * 1000)
    return times


def write_rate(url: str, profile: Profile, count: int, indexes: bool) -> float:
    """Decisions written per second in the store writer's batches, with the dashboard's indexes
    or without them."""
    with Store.open(url, migrate=True) as store:
        if not indexes:
            for name in ("decisions_by_answer", "decisions_unanswered", "decisions_by_cluster"):
                store.db.execute(f"DROP INDEX {name}")
        rng = np.random.default_rng(1)
        now_ms = int(time.time() * 1000)
        created = decision_times(rng, count, now_ms, 1)
        ids = profile.document.model_ids
        rows = [
            (f"{int(t):013d}{i:013d}", int(t), "chat", "p" * 64, "c" * 64, "e", i % CLUSTERS, 0.3,
             0.5, "[]", ids[i % 9], ids[i % 9], 0, 200, "search", 100, 200, 0.001, 10.0)
            for i, t in enumerate(created)
        ]  # fmt: skip
        start = time.perf_counter()
        for first in range(0, count, WRITER_BATCH):
            write_decisions(store, rows[first : first + WRITER_BATCH])
        return count / (time.perf_counter() - start)


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--decisions", type=int, default=1_000_000)
    parser.add_argument("--days", type=int, default=7, help="over which the decisions spread")
    parser.add_argument("--rounds", type=int, default=30, help="timed pages per store")
    parser.add_argument("--writes", type=int, default=100_000, help="decisions of the write test")
    parser.add_argument("--no-postgres", action="store_true", help="SQLite only")
    parser.add_argument("--page", default=None, help="write the SQLite store's page here")
    parser.add_argument("--report", action="store_true", help="write into docs/serving.md")
    args = parser.parse_args()

    rng = np.random.default_rng(7)
    profile = synthetic_profile(rng)
    now = time.time()
    now_ms = int(now * 1000)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="zelvic-dashboard-bench-"))
    urls = {"SQLite": f"sqlite:///{folder / 'store.db'}"}
    server = None
    if not args.no_postgres:
        from postgres_server import PostgresServer

        server = PostgresServer()
        server.start()
        urls["PostgreSQL"] = server.new_database()
    load_before = os.getloadavg()
    results: dict[str, tuple[list[float], float, float, float]] = {}
    try:
        for name, url in urls.items():
            started = time.perf_counter()
            with Store.open(url, migrate=True) as store:
                fill(store, profile, args.decisions, now_ms, args.days, seed=11)
                if store.db.dialect == "postgresql":
                    store.db.execute("VACUUM ANALYZE")  # as autovacuum leaves a settled table
                filled = time.perf_counter() - started
                print(f"{name}: filled in {filled:.0f} s", flush=True)
                times = time_page(store, profile, now, args.rounds)
                if args.page and name == "SQLite":
                    settings = settings_of(store, now_ms)
                    data = collect(store, profile.document, profile.estimates, settings, now)
                    pathlib.Path(args.page).write_text(render(data), encoding="utf-8")
            rates = []
            for indexes, file in ((True, "writes.db"), (False, "writes-plain.db")):
                fresh = f"sqlite:///{folder / file}" if server is None or name == "SQLite" else None
                rates.append(
                    write_rate(fresh or server.new_database(), profile, args.writes, indexes)
                )
            with_indexes, without = rates
            results[name] = (times, filled, with_indexes, without)
            print(
                f"{name}: page p50 {statistics.median(times):.0f} ms, p90 "
                f"{percentile(times, 0.9):.0f} ms; writes {with_indexes:,.0f}/s with the "
                f"dashboard's indexes, {without:,.0f}/s without",
                flush=True,
            )
    finally:
        if server is not None:
            server.close()
    load_after = os.getloadavg()
    lines = [
        f"{args.decisions:,} decisions over {args.days} days, schema version {schema.LATEST}; "
        f"collect and render together, {args.rounds} pages after one warm-up; load average "
        f"{load_before[0]:.2f} before, {load_after[0]:.2f} after (2 cores):",
        "",
        "| store | page p50 | page p90 | decisions written/s, with the indexes | without |",
        "|---|---|---|---|---|",
    ]
    for name, (times, _, with_indexes, without) in results.items():
        lines.append(
            f"| {name} | {statistics.median(times):.0f} ms | {percentile(times, 0.9):.0f} ms | "
            f"{with_indexes:,.0f} | {without:,.0f} |"
        )
    report = "\n".join(lines)
    print(report)
    if args.report:
        replace_section(ROOT / "docs" / "serving.md", REPORT_BEGIN, REPORT_END, report)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
