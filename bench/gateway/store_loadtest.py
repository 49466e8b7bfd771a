"""`make loadtest-store`: what recording every decision costs the gateway. Not a test: it
measures, prints a report and writes it into docs/learning.md.

One upstream that answers at once and three gateways side by side, identical but for the
store: none, a SQLite file, and a PostgreSQL server (Debian's package, started here as the
tests start it, on a Unix socket in a temporary folder). The gateways use the stand-in encoder
that hashes a prompt in microseconds, so that what differs between them is the store alone.
wrk (one thread) sends the same routed chat requests to each in turn, round after round, so
that the machine's other work falls on all three alike; the overhead of a store is its
gateway's latency minus the store-less gateway's, at p50 and p99, the median over the rounds.
Afterwards every store must hold exactly as many decisions as its gateway answered routed
requests.

    python bench/gateway/store_loadtest.py [--requests N] [--rounds R] [--report docs/learning.md]
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import sys
import tempfile
import time
from pathlib import Path

import httpx
import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[1] / "tests" / "python"))
sys.path.insert(0, str(HERE.parent))
from doc_section import replace_section  # noqa: E402
from harness import Process, chat_bodies, start_gateway, start_upstream  # noqa: E402
from loadtest import CLIENT_KEY, machine, run_wrk  # noqa: E402
from postgres_server import PostgresServer  # noqa: E402

from zelvic.store import Store  # noqa: E402

REPORT_BEGIN = "<!-- loadtest-store:begin -->"
REPORT_END = "<!-- loadtest-store:end -->"
TARGET_MS = 0.2
CHAT = "/v1/chat/completions"


def counter(url: str, name: str, labels: str = "") -> float:
    text = httpx.get(f"{url}/metrics", headers={"authorization": f"Bearer {CLIENT_KEY}"}).text
    found = re.search(rf"^{re.escape(name + labels)} (\S+)$", text, re.MULTILINE)
    return float(found.group(1)) if found else 0.0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=2000, help="per run")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=1)
    parser.add_argument("--seconds", type=int, default=120, help="limit of every run")
    parser.add_argument("--report", type=Path, help="Markdown file with the report markers")
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        raise SystemExit("loadtest: wrk is missing (apt-get install wrk; make loadtest does it)")
    env = {**os.environ, "LOADTEST_CLIENT_KEY": CLIENT_KEY, "OMP_NUM_THREADS": "1"}
    postgres = PostgresServer()
    postgres.start()
    gateways: dict[str, Process] = {}
    stores = {"SQLite": "", "PostgreSQL": postgres.new_database()}
    try:
        with tempfile.TemporaryDirectory(prefix="zelvic-load-") as folder:
            scratch = Path(folder)
            stores["SQLite"] = f"sqlite:///{scratch / 'zelvic.db'}"
            upstream = start_upstream(env)
            try:
                for name, url in {"off": None, **stores}.items():
                    config = scratch / f"{name}.toml"
                    text = (
                        f'[upstream.default]\nbase_url = "{upstream.url}/v1"\n'
                        '[gateway]\napi_keys_env = ["LOADTEST_CLIENT_KEY"]\n'
                    )
                    if url is not None:
                        text += f'[store]\nurl = "{url}"\nmigrate = true\n'
                    config.write_text(text)
                    gateways[name] = start_gateway("hashed", config, scratch / f"{name}.log", env)
                lines = measure(args, gateways, stores, scratch)
            finally:
                for gateway in gateways.values():
                    gateway.stop()
                upstream.stop()
    finally:
        postgres.close()
    report = "\n".join(lines)
    print(report)
    if args.report:
        replace_section(args.report, REPORT_BEGIN, REPORT_END, report)
    return 0


def measure(args, gateways: dict[str, Process], stores: dict[str, str], scratch: Path):
    bodies = chat_bodies("zelvic")
    results: dict[str, list[tuple[float, float]]] = {name: [] for name in gateways}
    errors = 0
    for gateway in gateways.values():  # warm up
        run_wrk(
            gateway.url + CHAT, bodies, args.connections, 300, args.seconds, CLIENT_KEY, scratch
        )
    for round_ in range(args.rounds):
        for name, gateway in gateways.items():
            result = run_wrk(
                gateway.url + CHAT, bodies, args.connections, args.requests, args.seconds,
                CLIENT_KEY, scratch,
            )  # fmt: skip
            errors += result.errors
            results[name].append((result.p50_ms, result.p99_ms))
            print(f"  round {round_ + 1} {name}: {result}", file=sys.stderr, flush=True)
    # Rows written against routed requests answered, once the writers have caught up.
    counts = {}
    for name, url in stores.items():
        gateway = gateways[name]
        answered = counter(
            gateway.url, "zelvic_gateway_requests_total", f'{{path="{CHAT}",status="200"}}'
        )
        deadline = time.monotonic() + 60
        while True:
            with Store.open(url) as store:
                rows = store.stats().rows["decisions"]
            if rows >= answered or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        written = counter(gateway.url, "zelvic_gateway_store_rows_written_total")
        dropped = counter(gateway.url, "zelvic_gateway_store_rows_dropped_total")
        failed = counter(gateway.url, "zelvic_gateway_store_rows_failed_total")
        counts[name] = (int(answered), rows, int(written), int(dropped), int(failed))

    off = np.array(results["off"])
    lines = [
        f"Measured {time.strftime('%Y-%m-%d')} on {machine()} with `make loadtest-store`: "
        f"{args.rounds} rounds of {args.requests:,} routed chat requests at concurrency "
        f"{args.connections} to each gateway in turn (stand-in encoder); medians over the rounds.",
        "",
        "| target | SQLite | PostgreSQL |",
        "|---|---|---|",
    ]
    deltas = {}
    for name in stores:
        on = np.array(results[name])
        deltas[name] = np.median(on - off, axis=0)  # paired by round
    for q, label in ((0, "p50"), (1, "p99")):
        cells = []
        for name in stores:
            delta = deltas[name][q]
            cells.append(f"{delta:+.3f} ms ({'met' if delta <= TARGET_MS else '**not met**'})")
        lines.append(
            f"| overhead {label} within {TARGET_MS} ms of the store off | {' | '.join(cells)} |"
        )
    cells = []
    for name in stores:
        answered, rows, written, dropped, failed = counts[name]
        verdict = "met" if rows == answered else "**not met**"
        cells.append(f"{rows:,} rows for {answered:,} answered ({verdict})")
    lines.append(f"| rows written = requests answered | {' | '.join(cells)} |")
    lines += [
        "",
        "| gateway | latency p50 (median of rounds) | latency p99 (median of rounds) |",
        "|---|---|---|",
    ]
    for name, values in results.items():
        array = np.array(values)
        lines.append(
            f"| store {name if name == 'off' else 'on: ' + name} | "
            f"{np.median(array[:, 0]):.3f} ms | {np.median(array[:, 1]):.3f} ms |"
        )
    lines.append("")
    for name in stores:
        answered, rows, written, dropped, failed = counts[name]
        lines.append(
            f"- {name}: writer metrics {written:,} written, {dropped:,} dropped, {failed:,} failed."
        )
    lines.append(f"- Errors (socket errors, non-2xx answers) over all runs: {errors}.")
    return lines


if __name__ == "__main__":
    sys.exit(main())
