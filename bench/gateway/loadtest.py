"""`make loadtest`: the gateway's own cost under load, on loopback, against an upstream that
answers at once. Not a test: it measures, prints a report and writes it into docs/serving.md.

Three processes share the machine: the upstream (bench/gateway/upstream.py), the gateway
(`python -m zelvic serve` with the MiniLM profile, with --encoder static the static encoder's
profile (examples/profile-static.json), or with --encoder hashed a stand-in encoder that costs
microseconds)
and the load generator, wrk (one thread). Every run is bounded in requests and in seconds.

- Overhead at concurrency 1 and 32: the same chat requests (short prompts) sent straight to the
  upstream and through the gateway; overhead = gateway latency - direct latency, at p50 and p99.
  The gateway's own figure (its x-zelvic-overhead-ms header) is reported beside it.
- /v1/route with embeddings supplied, and with the message text (embedded by the gateway),
  32 connections: requests per second.
- Resident memory of the gateway before and after --memory-requests chat requests.

With --budgets it measures instead what hard budgets cost: two gateways side by side, the same
but for a budget, each with a SQLite store (budgets share their spend through it): budgets off
(the key a client without limits) and on (its client has a `budget_usd` too large ever to be
reached). wrk sends the same routed chat requests to each in turn, round after round (the order
alternating), at concurrency 1 and 32; the cost of budgets is the on gateway's latency minus
the off gateway's, at p50 and p99, paired by round, the median over the rounds.

With --floor it measures the gateway against the floor: a bare pass-through proxy
(bench/gateway/bare_proxy.py: an aiohttp server and one client session, nothing routed) that it
starts beside the gateway, in interleaved rounds: direct calls, the bare proxy and the gateway
(embed + route + forward) at concurrency 1 (overhead = latency - direct latency, and the CPU
each proxy process used per request), then the bare proxy's and the gateway's chat requests/s
at 32 connections and the gateway's /v1/route with text; and, with a store and a budgeted
client, the gateway with `--workers 2` against one worker at 32 connections.

With --shadow-rate R it measures what shadow grading costs the requests it does not touch:
two gateways side by side, each with a SQLite store and a judge (a grader on loopback, the
upstream's /grade, answering a score at once), the same but for `[learning] shadow_rate`: 0
(off) and R (on). Rounds as with --budgets; the on gateway's shadow grading answers every
sampled prompt with every candidate and grades each answer meanwhile, on the same two cores.

With --sticky it measures what routing only to able models and sticky conversations cost:
two gateways side by side, the same but for the on gateway's `[model]` capabilities (declared
for every model of the profile, one of them with an output limit below the requests'
`max_tokens`, so that every request is narrowed) and `sticky_seconds`. Rounds as with
--budgets, every request the opening of a new conversation (so none is spared its embedding).
Then long conversations (bench/gateway/conversations.py, 20 turns each) are played turn by
turn through each gateway: the share of turns answered by the model that answered the first.

    python bench/gateway/loadtest.py [--encoder real|static|hashed] [--precision fp32|int8]
                                     [--client gateway|httpx]
                                     [--budgets | --shadow-rate R | --floor | --sticky]
                                     [--rounds R] [--report docs/serving.md]
"""

from __future__ import annotations

import argparse
import datetime
import os
import platform
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass
from importlib import metadata
from pathlib import Path

import httpx
import numpy as np
import orjson

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from conversations import CONVERSATIONS, SYSTEM
from doc_section import replace_section
from harness import (
    PROFILE,
    PROMPTS,
    STATIC_PROFILE,
    Process,
    chat_bodies,
    route_bodies,
    route_text_bodies,
    start_gateway,
    start_upstream,
)

CLIENT_KEY = "loadtest-client-key"
REPORT_BEGIN = "<!-- loadtest:begin -->"
REPORT_END = "<!-- loadtest:end -->"
BUDGETS_BEGIN = "<!-- loadtest-budgets:begin -->"
BUDGETS_END = "<!-- loadtest-budgets:end -->"
BUDGETS_TARGET_MS = 0.2
SHADOW_BEGIN = "<!-- loadtest-shadow:begin -->"
SHADOW_END = "<!-- loadtest-shadow:end -->"
SHADOW_TARGET_MS = 0.2
FLOOR_BEGIN = "<!-- loadtest-floor:begin -->"
FLOOR_END = "<!-- loadtest-floor:end -->"
STICKY_BEGIN = "<!-- loadtest-sticky:begin -->"
STICKY_END = "<!-- loadtest-sticky:end -->"
STICKY_TARGET_MS = 0.1

# ==== wrk


@dataclass
class LoadResult:
    requests: int
    seconds: float
    rate: float
    p50_ms: float
    p99_ms: float
    errors: int


def wrk_script(bodies: list[bytes], limit: int, key: str | None, marker: Path) -> str:
    """POSTs the bodies in turn on every connection; after `limit` answers the thread stops and
    leaves `marker` (wrk itself would wait out its duration: the caller interrupts it)."""
    listed = ",\n".join(f"[==[{body.decode()}]==]" for body in bodies)
    auth = f'wrk.headers["Authorization"] = "Bearer {key}"\n' if key else ""
    return (
        'wrk.method = "POST"\n'
        'wrk.headers["Content-Type"] = "application/json"\n'
        f"{auth}"
        f"local bodies = {{\n{listed}\n}}\n"
        "local next_body = 0\n"
        "local answered = 0\n"
        "request = function()\n"
        "  next_body = next_body % #bodies + 1\n"
        "  return wrk.format(nil, nil, nil, bodies[next_body])\n"
        "end\n"
        "response = function(status, headers, body)\n"
        "  answered = answered + 1\n"
        f"  if answered == {limit} then\n"
        f'    io.open("{marker}", "w"):close()\n'
        "    wrk.thread:stop()\n"
        "  end\n"
        "end\n"
    )


def milliseconds(text: str) -> float:
    found = re.fullmatch(r"([\d.]+)(us|ms|s|m|h)", text)
    if found is None:
        raise ValueError(f"not a wrk duration: {text!r}")
    scale = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 6e4, "h": 3.6e6}[found.group(2)]
    return float(found.group(1)) * scale


def run_wrk(
    url: str, bodies: list[bytes], connections: int, limit: int, seconds: int, key: str | None,
    scratch: Path,
) -> LoadResult:  # fmt: skip
    script, marker = scratch / "load.lua", scratch / "load.done"
    marker.unlink(missing_ok=True)
    script.write_text(wrk_script(bodies, max(1, limit), key, marker))
    command = ["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--timeout", "10s"]
    command += ["--latency", "-s", str(script), url]
    wrk = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    while wrk.poll() is None and not marker.exists():
        time.sleep(0.005)
    if wrk.poll() is None:
        wrk.send_signal(signal.SIGINT)  # wrk reports on SIGINT with the time actually run
    out, _ = wrk.communicate(timeout=30)
    try:
        return parse_wrk(out)
    except (AttributeError, ValueError) as error:
        raise RuntimeError(f"cannot read wrk's report ({error}):\n{out}") from None


def latency_percentile(out: str, q: int) -> float:
    """A row of wrk's latency distribution. Anchored at the line's start: a share such as
    "87.50%" in the thread statistics above it ends in "50%" too."""
    found = re.search(rf"^\s*{q}%\s+(\S+)\s*$", out, re.MULTILINE)
    if found is None:
        raise ValueError(f"no {q}% row in wrk's latency distribution")
    return milliseconds(found.group(1))


def parse_wrk(out: str) -> LoadResult:
    done = re.search(r"(\d+) requests in ([\d.]+(?:us|ms|s|m|h))", out)
    assert done is not None, out
    elapsed = milliseconds(done.group(2)) / 1000
    sockets = re.search(
        r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out
    )
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = sum(int(n) for n in sockets.groups()) if sockets else 0
    errors += int(non2xx.group(1)) if non2xx else 0
    return LoadResult(
        requests=int(done.group(1)),
        seconds=elapsed,
        rate=float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),  # type: ignore[union-attr]
        p50_ms=latency_percentile(out, 50),
        p99_ms=latency_percentile(out, 99),
        errors=errors,
    )


def self_reported_overhead(url: str, count: int) -> tuple[float, float]:
    """p50 and p99 of the gateway's x-zelvic-overhead-ms, sequential requests."""
    values = []
    headers = {"authorization": f"Bearer {CLIENT_KEY}"}
    with httpx.Client(base_url=url, headers=headers, timeout=30) as http:
        bodies = chat_bodies("zelvic")
        for i in range(count):
            response = http.post("/v1/chat/completions", content=bodies[i % len(bodies)])
            response.raise_for_status()
            values.append(float(response.headers["x-zelvic-overhead-ms"]))
    return percentile(values, 50), percentile(values, 99)


def percentile(values: list[float], q: float) -> float:
    return float(np.percentile(np.asarray(values), q))


# ==== The report


def machine() -> str:
    cpu = "unknown CPU"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    names = ("uvicorn", "starlette", "aiohttp", "orjson", "uvloop", "onnxruntime")
    versions = ", ".join(f"{name} {version(name)}" for name in names)
    return (
        f"{cpu}, {os.cpu_count()} cores, Linux {platform.release()}, Python "
        f"{platform.python_version()}; {versions}; wrk, one thread"
    )


def version(name: str) -> str:
    try:
        return metadata.version(name)
    except metadata.PackageNotFoundError:
        return "(not installed)"


def embedding_alone(model: str, precision: str, count: int = 300) -> tuple[float, float]:
    """p50 and p99 of embedding one short prompt, as the gateway does, in this process."""
    from zelvic.embed import load_embedder

    embedder = load_embedder(model, precision=precision, threads=1)
    times = []
    for i in range(count + 20):
        started = time.perf_counter()
        embedder.embed([PROMPTS[i % len(PROMPTS)]])
        times.append((time.perf_counter() - started) * 1000)
    return percentile(times[20:], 50), percentile(times[20:], 99)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--encoder", choices=["real", "static", "hashed"], default="real")
    parser.add_argument(
        "--precision", choices=["fp32", "int8"], default="fp32", help="the real encoder's"
    )
    parser.add_argument(
        "--client",
        choices=["gateway", "httpx"],
        default="gateway",
        help="httpx: forward with the reference httpx client (with --encoder hashed)",
    )
    parser.add_argument("--requests", type=int, default=3000, help="per overhead run")
    parser.add_argument("--route-requests", type=int, default=50_000)
    parser.add_argument("--memory-requests", type=int, default=50_000)
    parser.add_argument("--seconds", type=int, default=240, help="limit of every run")
    parser.add_argument("--report", type=Path, help="Markdown file with the report markers")
    parser.add_argument(
        "--budgets", action="store_true", help="measure budgets on against off, side by side"
    )
    parser.add_argument(
        "--shadow-rate",
        type=float,
        default=None,
        help="measure shadow grading at this rate against off, side by side",
    )
    parser.add_argument(
        "--floor", action="store_true", help="measure against a bare pass-through proxy"
    )
    parser.add_argument(
        "--sticky",
        action="store_true",
        help="measure capabilities declared and sticky conversations against neither",
    )
    parser.add_argument(
        "--rounds", type=int, default=5, help="of --budgets, --shadow-rate, --floor, --sticky"
    )
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        raise SystemExit("loadtest: wrk is missing (apt-get install wrk; make loadtest does it)")

    env = {**os.environ, "LOADTEST_CLIENT_KEY": CLIENT_KEY, "OMP_NUM_THREADS": "1"}
    # The side-by-side modes: each writes its own section of the report.
    modes = [
        (args.budgets, BUDGETS_BEGIN, BUDGETS_END,
         lambda: on_against_off(args, env, budgets_config(args), measure_budgets)),
        (args.floor, FLOOR_BEGIN, FLOOR_END, lambda: measure_floor(args, env)),
        (args.shadow_rate is not None, SHADOW_BEGIN, SHADOW_END,
         lambda: on_against_off(args, env, shadow_config(args), measure_shadow)),
        (args.sticky, STICKY_BEGIN, STICKY_END,
         lambda: on_against_off(args, env, sticky_config(args), measure_sticky)),
    ]  # fmt: skip
    for chosen, begin, end, measured in modes:
        if chosen:
            report = "\n".join(measured())
            print(report)
            if args.report:
                replace_section(args.report, begin, end, report)
            return 0
    with tempfile.TemporaryDirectory(prefix="zelvic-load-") as folder:
        scratch = Path(folder)
        upstream = start_upstream(env)
        gateway: Process | None = None
        try:
            config = scratch / "gateway.toml"
            config.write_text(
                f'[upstream.default]\nbase_url = "{upstream.url}/v1"\ntimeout_seconds = 30\n'
                '[gateway]\napi_keys_env = ["LOADTEST_CLIENT_KEY"]\nembed_threads = 1\n'
                f'embed_precision = "{args.precision}"\n'
            )
            log = scratch / "gateway.log"
            gateway = start_gateway(args.encoder, config, log, env, args.client)
            lines = measure(args, upstream, gateway, scratch)
        finally:
            if gateway is not None:
                gateway.stop()
            upstream.stop()
    report = "\n".join(lines)
    print(report)
    if args.report:
        replace_section(args.report, REPORT_BEGIN, REPORT_END, report)
    return 0


def measure(args: argparse.Namespace, upstream: Process, gateway: Process, scratch: Path):
    chat_url, route_url = "/v1/chat/completions", "/v1/route"
    direct_bodies = chat_bodies("meta/llama-3.1-8b-instruct")
    routed_bodies = chat_bodies("zelvic")
    seconds, n = args.seconds, args.requests
    load_before = os.getloadavg()[0]

    def load(url: str, bodies: list[bytes], connections: int, limit: int, key: str | None):
        result = run_wrk(url, bodies, connections, limit, seconds, key, scratch)
        print(f"  {url} c={connections}: {result}", file=sys.stderr, flush=True)
        return result

    print("warming up", file=sys.stderr, flush=True)
    load(upstream.url + chat_url, direct_bodies, 1, 200, None)
    load(gateway.url + chat_url, routed_bodies, 1, 500, CLIENT_KEY)
    rows = []
    alone = None
    for connections in (1, 32):
        direct = load(upstream.url + chat_url, direct_bodies, connections, n, None)
        routed = load(gateway.url + chat_url, routed_bodies, connections, n, CLIENT_KEY)
        rows.append((connections, direct, routed))
        if connections == 1 and args.encoder != "hashed":
            # Right after, so that the machine is as busy.
            alone = embedding_alone(served_model(args.encoder), args.precision)
    own_p50, own_p99 = self_reported_overhead(gateway.url, min(n, 2000))
    dim = 256 if args.encoder == "static" else 384
    route = load(gateway.url + route_url, route_bodies(dim), 32, args.route_requests, CLIENT_KEY)
    # MiniLM embeds a few hundred prompts a second: fewer requests keep its run short.
    text_limit = args.route_requests if args.encoder != "real" else 2000
    route_text = load(gateway.url + route_url, route_text_bodies(), 32, text_limit, CLIENT_KEY)
    load(gateway.url + chat_url, routed_bodies, 32, 2000, CLIENT_KEY)  # settle allocations
    rss_before = gateway.rss_mib()
    memory = load(gateway.url + chat_url, routed_bodies, 32, args.memory_requests, CLIENT_KEY)
    rss_after = gateway.rss_mib()
    errors = sum(r.errors for _, d, g in rows for r in (d, g))
    errors += route.errors + route_text.errors + memory.errors
    load_after = os.getloadavg()[0]

    encoder = {
        "real": f"the profile's encoder (all-MiniLM-L6-v2, {args.precision}, 1 thread)",
        "static": "the profile's encoder, the static zelvic/minilm-static-256 (table lookup)",
        "hashed": "a stand-in encoder hashing each prompt to a vector (microseconds): the "
        "gateway alone",
    }[args.encoder]
    c1_direct, c1_routed = rows[0][1], rows[0][2]
    overhead_p50 = c1_routed.p50_ms - c1_direct.p50_ms
    overhead_p99 = c1_routed.p99_ms - c1_direct.p99_ms
    growth = rss_after - rss_before
    stand_in = " (stand-in encoder)" if args.encoder == "hashed" else ""
    # The static encoder embeds in tens of microseconds: its gateway is held to tighter figures.
    p50_goal, p99_goal, text_goal = (1.5, 5, 3000) if args.encoder == "static" else (3, 10, 0)
    forwarding = (
        "the gateway's client (aiohttp)"
        if args.client == "gateway"
        else "the reference httpx client (bench/gateway/httpx_client.py)"
    )

    def met(ok: bool) -> str:
        return "met" if ok else "**not met**"

    lines = [
        f"Measured {datetime.date.today().isoformat()} on {machine()}.",
        f"Prompt embedding: {encoder}; `embed_threads` 1; one client key configured; "
        f"forwarding with {forwarding}. Load "
        f"average of the machine (other work included): {load_before:.1f} at the start, "
        f"{load_after:.1f} at the end.",
        "",
        "| target | measured | |",
        "|---|---|---|",
        f"| overhead p50 <= {p50_goal:g} ms at concurrency 1, with embedding{stand_in} "
        f"| {overhead_p50:.2f} ms | {met(overhead_p50 <= p50_goal)} |",
        f"| overhead p99 <= {p99_goal:g} ms at concurrency 1, with embedding{stand_in} "
        f"| {overhead_p99:.2f} ms | {met(overhead_p99 <= p99_goal)} |",
        f"| `/v1/route` >= 5,000 requests/s, embeddings supplied, 32 connections "
        f"| {route.rate:,.0f} /s | {met(route.rate >= 5000)} |",
        *(
            [
                f"| `/v1/route` >= {text_goal:,} requests/s, message text, 32 connections "
                f"| {route_text.rate:,.0f} /s | {met(route_text.rate >= text_goal)} |"
            ]
            if text_goal
            else []
        ),
        f"| zero errors | {errors} | {met(errors == 0)} |",
        f"| memory flat over {memory.requests:,} requests (within 2 MiB) "
        f"| {rss_before:.1f} -> {rss_after:.1f} MiB | {met(growth <= 2)} |",
        "",
        "| measure | concurrency 1 | concurrency 32 |",
        "|---|---|---|",
    ]
    for label, pick in (("p50", lambda r: r.p50_ms), ("p99", lambda r: r.p99_ms)):
        cells = [f"{pick(g) - pick(d):.2f} ms" for _, d, g in rows]
        lines.append(
            f"| gateway overhead {label} (gateway - direct latency) | {' | '.join(cells)} |"
        )
    for label, pick in (("p50", lambda r: r.p50_ms), ("p99", lambda r: r.p99_ms)):
        lines.append(
            f"| latency {label}: direct / through the gateway | "
            + " | ".join(f"{pick(d):.2f} / {pick(g):.2f} ms" for _, d, g in rows)
            + " |"
        )
    lines.append(
        "| chat requests/s: direct / through the gateway | "
        + " | ".join(f"{d.rate:,.0f} / {g.rate:,.0f}" for _, d, g in rows)
        + " |"
    )
    bullets = []
    if alone is not None:
        bullets.append(
            f"- Of that overhead, embedding one short prompt alone (same encoder, 1 thread, "
            f"measured apart): p50 {alone[0]:.2f} ms, p99 {alone[1]:.2f} ms; the rest, "
            f"{overhead_p50 - alone[0]:.2f} ms at p50, is the gateway's."
        )
    lines += [
        "",
        *bullets,
        f"- The gateway's own overhead figure (x-zelvic-overhead-ms, sequential requests): "
        f"p50 {own_p50:.2f} ms, p99 {own_p99:.2f} ms.",
        f"- `/v1/route` with embeddings supplied ({dim} numbers), 32 connections: "
        f"{route.rate:,.0f} requests/s ({route.requests:,} requests, p50 {route.p50_ms:.2f} ms, "
        f"p99 {route.p99_ms:.2f} ms).",
        f"- `/v1/route` with the message text (the gateway embeds it), 32 connections: "
        f"{route_text.rate:,.0f} requests/s ({route_text.requests:,} requests, "
        f"p50 {route_text.p50_ms:.2f} ms, p99 {route_text.p99_ms:.2f} ms).",
        f"- Resident memory of the gateway: {rss_before:.1f} MiB before and {rss_after:.1f} MiB "
        f"after {memory.requests:,} chat requests at 32 connections ({memory.rate:,.0f}/s).",
        f"- Errors (socket errors, non-2xx answers) over all runs: {errors}.",
    ]
    return lines


# ==== A feature on against off: two gateways side by side


def on_against_off(
    args: argparse.Namespace,
    env: dict[str, str],
    config_text: Callable[[str, str, Path], str],
    measure: Callable[[argparse.Namespace, dict[str, Process], Path], list[str]],
) -> list[str]:
    """Starts the bench upstream and two gateways, "off" and "on", each with the configuration
    `config_text(name, upstream_url, scratch)` writes, and gives `measure`'s report lines."""
    gateways: dict[str, Process] = {}
    with tempfile.TemporaryDirectory(prefix="zelvic-load-") as folder:
        scratch = Path(folder)
        upstream = start_upstream(env)
        try:
            for name in ("off", "on"):
                config = scratch / f"{name}.toml"
                config.write_text(config_text(name, upstream.url, scratch))
                gateways[name] = start_gateway(
                    args.encoder, config, scratch / f"{name}.log", env, args.client
                )
            return measure(args, gateways, scratch)
        finally:
            for gateway in gateways.values():
                gateway.stop()
            upstream.stop()


def counters(url: str, name: str) -> dict[str, float]:
    """A metric's samples by their labels' text (`outcome="graded"`; "" without labels)."""
    headers = {"authorization": f"Bearer {CLIENT_KEY}"}
    text = httpx.get(f"{url}/metrics", headers=headers, timeout=30).text
    found = re.findall(rf"^{name}(?:{{(.*)}})? (\S+)$", text, re.MULTILINE)
    return {labels: float(value) for labels, value in found}


Latencies = dict[int, dict[str, list[tuple[float, float]]]]


def rounds_side_by_side(
    args: argparse.Namespace,
    gateways: dict[str, Process],
    scratch: Path,
    what: str,
    bodies_for: Callable[[], list[bytes]] | None = None,
) -> tuple[Latencies, int]:
    """The same routed chat requests to each gateway in turn, round after round (the order
    alternating), at concurrency 1 and 32: (p50, p99) of each round by concurrency and gateway,
    and the errors of all runs. `bodies_for` gives each round's requests at a concurrency (the
    same to both gateways); by default the same short prompts every time."""
    bodies = chat_bodies("zelvic")
    url = "/v1/chat/completions"
    latencies: Latencies = {1: {}, 32: {}}
    errors = 0
    for gateway in gateways.values():  # warm up
        run_wrk(gateway.url + url, bodies, 1, 500, args.seconds, CLIENT_KEY, scratch)
    for round_ in range(args.rounds):
        order = list(gateways) if round_ % 2 == 0 else list(reversed(gateways))
        for connections in (1, 32):
            sent = bodies if bodies_for is None else bodies_for()
            for name in order:
                result = run_wrk(
                    gateways[name].url + url, sent, connections, args.requests, args.seconds,
                    CLIENT_KEY, scratch,
                )  # fmt: skip
                errors += result.errors
                latencies[connections].setdefault(name, []).append((result.p50_ms, result.p99_ms))
                print(
                    f"  round {round_ + 1} c={connections} {what} {name}: {result}",
                    file=sys.stderr,
                    flush=True,
                )
    return latencies, errors


def on_against_off_tables(
    latencies: Latencies, errors: int, feature: str, target_ms: float
) -> list[str]:
    """The target table (on minus off, paired by round, medians over rounds) and each gateway's
    own latencies."""
    lines = [
        "| target | concurrency 1 | concurrency 32 (no target: a request waits for 31) |",
        "|---|---|---|",
    ]
    medians = {}
    for connections, by_name in latencies.items():
        on, off = np.array(by_name["on"]), np.array(by_name["off"])
        medians[connections] = (
            np.median(off, axis=0), np.median(on, axis=0), np.median(on - off, axis=0)
        )  # fmt: skip
    for q, label in ((0, "p50"), (1, "p99")):
        delta, crowded = medians[1][2][q], medians[32][2][q]
        verdict = "met" if delta <= target_ms else "**not met**"
        lines.append(
            f"| latency {label} with {feature} within {target_ms} ms of without "
            f"| {delta:+.3f} ms ({verdict}) | {crowded:+.3f} ms |"
        )
    lines.append(f"| zero errors | {errors} | |")
    lines += ["", "| gateway latency, median of rounds | p50 | p99 |", "|---|---|---|"]
    for connections in (1, 32):
        off, on, _ = medians[connections]
        for name, values in (("off", off), ("on", on)):
            lines.append(
                f"| {feature} {name}, concurrency {connections} "
                f"| {values[0]:.3f} ms | {values[1]:.3f} ms |"
            )
    return lines


def side_by_side_intro(args: argparse.Namespace, loads: tuple[float, float], how: str) -> str:
    return (
        f"Measured {datetime.date.today().isoformat()} on {machine()}.\n"
        f"{how}; {args.rounds} rounds of {args.requests:,} routed chat requests at each "
        f"concurrency to each gateway in turn; medians over the rounds, paired by round. Load "
        f"average of the machine (other work included): {loads[0]:.1f} at the start, "
        f"{loads[1]:.1f} at the end."
    )


def side_by_side_config(
    args: argparse.Namespace, name: str, upstream_url: str, scratch: Path, *, gateway_keys: str
) -> str:
    """What both gateways of a side-by-side run have in common: the bench upstream, one
    embedding thread, and a SQLite store of their own."""
    return (
        f'[upstream.default]\nbase_url = "{upstream_url}/v1"\ntimeout_seconds = 30\n'
        f'[gateway]\n{gateway_keys}embed_threads = 1\nembed_precision = "{args.precision}"\n'
        f'[store]\nurl = "sqlite:///{scratch / name}.db"\nmigrate = true\n'
    )


# ==== Budgets on against off


def budgets_config(args: argparse.Namespace) -> Callable[[str, str, Path], str]:
    def config_text(name: str, upstream_url: str, scratch: Path) -> str:
        budget = "budget_usd = 1e9\n" if name == "on" else ""
        return side_by_side_config(args, name, upstream_url, scratch, gateway_keys="") + (
            f'[client.loadtest]\nkey_env = "LOADTEST_CLIENT_KEY"\n{budget}'
        )

    return config_text


def measure_budgets(
    args: argparse.Namespace, gateways: dict[str, Process], scratch: Path
) -> list[str]:
    load_before = os.getloadavg()[0]
    latencies, errors = rounds_side_by_side(args, gateways, scratch, "budgets")
    load_after = os.getloadavg()[0]
    spends = counters(gateways["on"].url, "zelvic_gateway_budget_spend_usd")
    spent = spends.get('client="loadtest"', 0.0)
    how = (
        f'`make loadtest LOADTEST_ARGS="--budgets --encoder {args.encoder}"`: two gateways '
        f"side by side, each with a SQLite store, the same but for a budget of $1e9 on the "
        f"client's key"
    )
    return [
        side_by_side_intro(args, (load_before, load_after), how),
        "",
        *on_against_off_tables(latencies, errors, "budgets", BUDGETS_TARGET_MS),
        "",
        f"- The budgeted client's spend counted by the on gateway at the end: ${spent:.4f} "
        f"(its budget held a reservation for every request and settled it).",
    ]


# ==== Shadow grading on against off


def shadow_config(args: argparse.Namespace) -> Callable[[str, str, Path], str]:
    def config_text(name: str, upstream_url: str, scratch: Path) -> str:
        keys = 'api_keys_env = ["LOADTEST_CLIENT_KEY"]\n'
        return side_by_side_config(args, name, upstream_url, scratch, gateway_keys=keys) + (
            f'[judge]\nurl = "{upstream_url}/grade"\n'
            f"[learning]\nshadow_rate = {args.shadow_rate if name == 'on' else 0.0}\n"
            f"daily_usd_cap = 1e9\nseed = 1\n"
        )

    return config_text


def measure_shadow(
    args: argparse.Namespace, gateways: dict[str, Process], scratch: Path
) -> list[str]:
    load_before = os.getloadavg()[0]
    latencies, errors = rounds_side_by_side(args, gateways, scratch, "shadow")
    load_after = os.getloadavg()[0]
    time.sleep(2)  # the last sampled prompts finish grading
    on = gateways["on"].url
    outcomes = counters(on, "zelvic_gateway_shadow_requests_total")
    spent = counters(on, "zelvic_gateway_shadow_spend_usd_total").get("", 0.0)
    sampled = sum(outcomes.values())
    routed = sum(counters(on, "zelvic_gateway_routed_total").values())
    how = (
        f'`make loadtest LOADTEST_ARGS="--shadow-rate {args.shadow_rate:g} --encoder '
        f'{args.encoder}"`: two gateways side by side, each with a SQLite store and a judge '
        f"(a grader on loopback answering at once), the same but for `shadow_rate` "
        f"{args.shadow_rate:g} against 0"
    )
    shown = ", ".join(f"{k.split('=')[1].strip(chr(34))} {v:,.0f}" for k, v in outcomes.items())
    return [
        side_by_side_intro(args, (load_before, load_after), how),
        "",
        *on_against_off_tables(latencies, errors, "shadow grading", SHADOW_TARGET_MS),
        "",
        f"- The on gateway sampled {sampled:,.0f} of its {routed:,.0f} routed requests "
        f"({sampled / max(routed, 1):.2%}): {shown or 'none'}; shadow spend ${spent:.4f} at "
        "the example profile's prices.",
    ]


# ==== Against the floor: a bare pass-through proxy


def cpu_seconds(pid: int) -> float:
    """CPU time (user and system) of a process and of every process below it."""
    ticks = os.sysconf("SC_CLK_TCK")
    children: dict[int, list[int]] = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            children.setdefault(int(fields[1]), []).append(int(entry.name))
    total, todo = 0.0, [pid]
    while todo:
        current = todo.pop()
        try:
            fields = Path(f"/proc/{current}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += (int(fields[11]) + int(fields[12])) / ticks
        todo += children.get(current, [])
    return total


@dataclass
class Measured:
    result: LoadResult
    cpu_ms: float  # per request, of the process that served it (0 for direct calls)


def floor_config(upstream_url: str, scratch: Path, workers: int, store: bool) -> str:
    text = (
        f'[upstream.default]\nbase_url = "{upstream_url}/v1"\ntimeout_seconds = 30\n'
        f"[gateway]\nembed_threads = 1\nworkers = {workers}\n"
    )
    if not store:
        return text + 'api_keys_env = ["LOADTEST_CLIENT_KEY"]\n'
    return text + (
        f'[store]\nurl = "sqlite:///{scratch / f"workers{workers}"}.db"\nmigrate = true\n'
        '[client.loadtest]\nkey_env = "LOADTEST_CLIENT_KEY"\nbudget_usd = 1e9\n'
    )


def measure_floor(args: argparse.Namespace, env: dict[str, str]) -> list[str]:
    chat = "/v1/chat/completions"
    direct_bodies = chat_bodies("meta/llama-3.1-8b-instruct")
    routed_bodies = chat_bodies("zelvic")
    n, seconds = args.requests, args.seconds
    with tempfile.TemporaryDirectory(prefix="zelvic-floor-") as folder:
        scratch = Path(folder)
        processes: dict[str, Process] = {}
        try:
            processes["upstream"] = upstream = start_upstream(env)
            processes["bare"] = start_upstream(env, upstream.url + "/v1", script="bare_proxy.py")
            for name, workers, store in (("gateway", 1, False), ("one", 1, True),
                                         ("two", 2, True)):  # fmt: skip
                config = scratch / f"{name}.toml"
                config.write_text(floor_config(upstream.url, scratch, workers, store))
                processes[name] = start_gateway(
                    args.encoder, config, scratch / f"{name}.log", env, args.client
                )
            load_before = os.getloadavg()[0]

            def run(name: str, path: str, bodies: list[bytes], connections: int, limit: int,
                    key: str | None) -> Measured:  # fmt: skip
                process = processes[name]
                before = cpu_seconds(process.popen.pid)
                result = run_wrk(process.url + path, bodies, connections, limit, seconds, key,
                                 scratch)  # fmt: skip
                used = cpu_seconds(process.popen.pid) - before
                print(f"  {name} {path} c={connections}: {result}", file=sys.stderr, flush=True)
                return Measured(result, used * 1000 / max(result.requests, 1))

            for name in ("bare", "gateway", "one", "two"):  # warm up
                key = None if name == "bare" else CLIENT_KEY
                bodies = direct_bodies if name == "bare" else routed_bodies
                run(name, chat, bodies, 1, 500, key)
            single: dict[str, list[Measured]] = {}
            crowded: dict[str, list[Measured]] = {}
            for round_ in range(args.rounds):
                order = ["upstream", "bare", "gateway"]
                if round_ % 2:
                    order.reverse()
                for name in order:
                    key = CLIENT_KEY if name == "gateway" else None
                    bodies = routed_bodies if name == "gateway" else direct_bodies
                    single.setdefault(name, []).append(run(name, chat, bodies, 1, n, key))
                for name in ("bare", "gateway", "one", "two")[:: -1 if round_ % 2 else 1]:
                    key = None if name == "bare" else CLIENT_KEY
                    bodies = direct_bodies if name == "bare" else routed_bodies
                    crowded.setdefault(name, []).append(run(name, chat, bodies, 32, 4 * n, key))
            text = run("gateway", "/v1/route", route_text_bodies(), 32, 4 * n, CLIENT_KEY)
            load_after = os.getloadavg()[0]
        finally:
            for process in processes.values():
                process.stop()
    return floor_report(args, single, crowded, text, (load_before, load_after))


def floor_report(
    args: argparse.Namespace,
    single: dict[str, list[Measured]],
    crowded: dict[str, list[Measured]],
    text: Measured,
    loads: tuple[float, float],
) -> list[str]:
    def median(values: list[float]) -> float:
        return float(np.median(np.asarray(values)))

    # Overheads paired by round: each proxy's latency less the direct calls' of its round.
    over = {
        name: {
            q: median([getattr(m.result, q) - getattr(d.result, q)
                       for m, d in zip(single[name], single["upstream"], strict=True)])
            for q in ("p50_ms", "p99_ms")
        }
        for name in ("bare", "gateway")
    }  # fmt: skip
    cpu = {name: median([m.cpu_ms for m in single[name]]) for name in ("bare", "gateway")}
    rate = {name: median([m.result.rate for m in crowded[name]]) for name in crowded}
    errors = sum(m.result.errors for runs in (*single.values(), *crowded.values()) for m in runs)
    errors += text.result.errors

    def met(ok: bool) -> str:
        return "met" if ok else "**not met**"

    g50, b50 = over["gateway"]["p50_ms"], over["bare"]["p50_ms"]
    g99 = over["gateway"]["p99_ms"]
    ratio_cpu = cpu["gateway"] / cpu["bare"]
    workers = rate["two"] / rate["one"]
    encoder = {"static": "the static encoder", "real": "MiniLM", "hashed": "a stand-in"}
    return [
        f"Measured {datetime.date.today().isoformat()} on {machine()}.",
        f'`make loadtest LOADTEST_ARGS="--floor --encoder {args.encoder}"`: {args.rounds} '
        f"interleaved rounds of {args.requests:,} chat requests at concurrency 1 (direct, the "
        f"bare proxy, the gateway with {encoder[args.encoder]}), then 32 connections; medians "
        f"over the rounds, overheads paired by round. Load average of the machine (other work "
        f"included): {loads[0]:.1f} at the start, {loads[1]:.1f} at the end.",
        "",
        "| target | measured | |",
        "|---|---|---|",
        f"| overhead p50 <= 2.0 x the bare proxy's and <= 1.0 ms, concurrency 1 | {g50:.3f} ms "
        f"({g50 / b50:.2f} x {b50:.3f} ms) | {met(g50 <= 2 * b50 and g50 <= 1.0)} |",
        f"| overhead p99 <= 2.5 ms | {g99:.3f} ms | {met(g99 <= 2.5)} |",
        f"| CPU per routed chat request <= 2.0 x the bare proxy's | {cpu['gateway']:.3f} ms "
        f"({ratio_cpu:.2f} x {cpu['bare']:.3f} ms) | {met(ratio_cpu <= 2.0)} |",
        f"| >= 2,000 chat requests/s, one worker, 32 connections | {rate['gateway']:,.0f} /s "
        f"| {met(rate['gateway'] >= 2000)} |",
        f"| `/v1/route` with text >= 5,000 requests/s | {text.result.rate:,.0f} /s "
        f"| {met(text.result.rate >= 5000)} |",
        f"| `--workers 2` >= 1.7 x one worker's chat requests/s (budgets on a store) "
        f"| {workers:.2f} x ({rate['two']:,.0f} against {rate['one']:,.0f} /s) "
        f"| {met(workers >= 1.7)} |",
        f"| zero errors | {errors} | {met(errors == 0)} |",
        "",
        f"- The bare proxy at 32 connections: {rate['bare']:,.0f} chat requests/s.",
    ]


# ==== Capabilities and sticky conversations on against neither


def sticky_config(args: argparse.Namespace) -> Callable[[str, str, Path], str]:
    """The on gateway declares what every model of the served profile can do (one with an
    output limit below the requests' 16 max_tokens) and keeps conversations for an hour."""

    def config_text(name: str, upstream_url: str, scratch: Path) -> str:
        text = (
            f'[upstream.default]\nbase_url = "{upstream_url}/v1"\ntimeout_seconds = 30\n'
            '[gateway]\napi_keys_env = ["LOADTEST_CLIENT_KEY"]\nembed_threads = 1\n'
            f'embed_precision = "{args.precision}"\n'
        )
        if name == "off":
            return text
        text += "sticky_seconds = 3600\n"
        for index, model in enumerate(served_models(args.encoder)):
            text += (
                f'[model."{model}"]\ncontext_window = {8192 * (index + 1)}\n'
                f"max_output_tokens = {8 if index == 0 else 4096}\n"
                f"tools = {'true' if index % 2 else 'false'}\nvision = false\n"
                f"json_schema = {'true' if index % 3 else 'false'}\n"
            )
        return text

    return config_text


def served_models(encoder: str) -> list[str]:
    path = STATIC_PROFILE if encoder == "static" else PROFILE
    document = orjson.loads(path.read_bytes())
    return [f"{m['provider']}/{m['model_name']}" for m in document["models"]]


class Openings:
    """Each call, `count` chat requests that each open a conversation of their own (and a few
    more: wrk may send some past its count before it stops)."""

    def __init__(self, count: int) -> None:
        self.count = count
        self.calls = 0

    def __call__(self) -> list[bytes]:
        self.calls += 1
        return [
            orjson.dumps({
                "model": "zelvic",
                "messages": [{"role": "user", "content":
                              f"{PROMPTS[i % len(PROMPTS)]} (conversation {self.calls}-{i})"}],
                "max_tokens": 16,
            })
            for i in range(self.count + 64)
        ]  # fmt: skip


@dataclass
class Played:
    turns: int = 0
    kept: int = 0  # answered by the model that answered the conversation's first turn
    sticky: int = 0  # said so (x-zelvic-sticky)
    overheads: list[float] | None = None  # the gateway's own, turns after the first


# The conversations are played at the profile's default bias and at one that favours accuracy,
# where routing spreads prompts over more models.
CONVERSATION_MODELS = ("zelvic", "zelvic:0.1")


def requests_served(url: str) -> float:
    return sum(counters(url, "zelvic_gateway_requests_total").values())


def play_conversations(url: str, routed: str) -> Played:
    """Every made-up conversation, one turn at a time, each turn resending the whole history,
    routed as `routed` ("zelvic" or "zelvic:<bias>") asks."""
    played = Played(overheads=[])
    headers = {"authorization": f"Bearer {CLIENT_KEY}"}
    with httpx.Client(base_url=url, headers=headers, timeout=30) as http:
        for turns in CONVERSATIONS:
            messages: list[dict[str, str]] = [{"role": "system", "content": SYSTEM}]
            first = None
            for number, turn in enumerate(turns):
                messages.append({"role": "user", "content": turn})
                body = {"model": routed, "messages": messages, "max_tokens": 16}
                answer = http.post("/v1/chat/completions", json=body)
                answer.raise_for_status()
                model = answer.headers["x-zelvic-model"]
                first = first or model
                played.turns += 1
                played.kept += model == first
                played.sticky += answer.headers.get("x-zelvic-sticky") == "1"
                if number:
                    played.overheads.append(float(answer.headers["x-zelvic-overhead-ms"]))
                content = answer.json()["choices"][0]["message"]["content"]
                messages.append({"role": "assistant", "content": content})
    return played


def measure_sticky(
    args: argparse.Namespace, gateways: dict[str, Process], scratch: Path
) -> list[str]:
    load_before = os.getloadavg()[0]
    cpu_before = {name: cpu_seconds(gateway.popen.pid) for name, gateway in gateways.items()}
    latencies, errors = rounds_side_by_side(
        args, gateways, scratch, "sticky", Openings(args.requests)
    )
    cpu = {
        name: (cpu_seconds(gateway.popen.pid) - cpu_before[name]) / requests_served(gateway.url)
        for name, gateway in gateways.items()
    }
    played = {
        (name, routed): play_conversations(gateway.url, routed)
        for routed in CONVERSATION_MODELS
        for name, gateway in gateways.items()
    }
    load_after = os.getloadavg()[0]
    on = gateways["on"].url
    narrowed = sum(counters(on, "zelvic_gateway_capability_narrowed_total").values())
    outcomes = counters(on, "zelvic_gateway_sticky_total")
    how = (
        f'`make loadtest LOADTEST_ARGS="--sticky --encoder {args.encoder}"`: two gateways side '
        f"by side, the same but for the on gateway's capabilities (declared for every model "
        f"of the profile, one with `max_output_tokens` below the requests' `max_tokens` of 16, "
        f"so that every request is narrowed) and `sticky_seconds` 3600; every request opens a "
        f"conversation of its own, so none is spared its embedding"
    )

    def share(p: Played) -> str:
        return f"{p.kept} of {p.turns} ({p.kept / p.turns:.0%})"

    def overhead(p: Played) -> str:
        assert p.overheads
        return f"{percentile(p.overheads, 50):.3f} / {percentile(p.overheads, 99):.3f} ms"

    shown = ", ".join(f"{k.split('=')[1].strip(chr(34))} {v:,.0f}" for k, v in outcomes.items())
    rows = []
    for routed in CONVERSATION_MODELS:
        off, on_played = played[("off", routed)], played[("on", routed)]
        asked = f"`{routed}`" + (" (the profile's default bias)" if routed == "zelvic" else "")
        rows += [
            f"| {asked}: turns answered by the model that answered the conversation's first "
            f"| {share(off)} | {share(on_played)} |",
            f"| {asked}: turns answered with `x-zelvic-sticky: 1` | {off.sticky} "
            f"| {on_played.sticky} |",
            f"| {asked}: the gateway's own overhead of turns 2 to 20 (x-zelvic-overhead-ms), "
            f"p50 / p99 | {overhead(off)} | {overhead(on_played)} |",
        ]
    return [
        side_by_side_intro(args, (load_before, load_after), how),
        "",
        *on_against_off_tables(latencies, errors, "capabilities and stickiness", STICKY_TARGET_MS),
        "",
        f"- CPU time of each gateway process per request over the rounds (all its threads; "
        f"less noisy than latency on a shared machine): off {cpu['off'] * 1e6:.0f} us, on "
        f"{cpu['on'] * 1e6:.0f} us ({(cpu['on'] - cpu['off']) * 1e6:+.0f} us).",
        f"- The on gateway narrowed the candidates of {narrowed:,.0f} requests (every one it "
        f"routed); sticky outcomes: {shown or 'none'}.",
        "",
        f"{len(CONVERSATIONS)} made-up conversations of 20 turns "
        "(`bench/gateway/conversations.py`), played one turn at a time through each gateway, "
        "each turn resending the conversation so far:",
        "",
        "| | stickiness off (today) | stickiness on (target: every turn) |",
        "|---|---|---|",
        *rows,
    ]


def served_model(encoder: str) -> str:
    from zelvic.embed import MINILM, MINILM_STATIC_256

    return MINILM_STATIC_256 if encoder == "static" else MINILM


if __name__ == "__main__":
    sys.exit(main())
