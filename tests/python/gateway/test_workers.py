"""`--workers 2`: two gateway processes on one port under a supervisor, with the keyword
embedder, in front of the fake upstreams: both serve, one scrape counts both, a budget on a
store holds across them, a reload asked of one reaches the other, a worker that dies is started
again, and a signal drains them all. Budgets without a store are refused at start."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import replace
from pathlib import Path

import httpx
import pytest
from prometheus_client.parser import text_string_to_metric_families

from gateway.conftest import CLIENT_KEY, ENVIRONMENT, Upstreams
from gateway.fakes import MODELS, ModelEntry, profile_document
from gateway.processes import GatewayProcess, gateway_process
from gateway.test_budgets import BILLED, BODY, COST
from gateway.test_recording import wait_until

pytestmark = pytest.mark.gateway

TEAM = {"authorization": f"Bearer {ENVIRONMENT['TEST_TEAM_KEY']}"}
KEY = {"authorization": f"Bearer {CLIENT_KEY}"}


def config(upstreams: Upstreams, store_url: str | None, budget: float | None = None) -> str:
    text = (
        f'[upstream.default]\nbase_url = "{upstreams.fake_url}/v1"\ntimeout_seconds = 30\n'
        f'[upstream.budget]\nbase_url = "{upstreams.budget_url}/v1"\n'
        '[gateway]\napi_keys_env = ["TEST_CLIENT_KEY"]\nbudget_refresh_seconds = 0.1\n'
        '[client.team-a]\nkey_env = "TEST_TEAM_KEY"\nmodels = ["acme/small"]\n'
    )
    if budget is not None:
        text += f"budget_usd = {budget!r}\n"
    if store_url is not None:
        text += f'[store]\nurl = "{store_url}"\nmigrate = true\n'
    return text


def workers_of(gateway: GatewayProcess) -> list[int]:
    """The process ids of a supervisor's workers."""
    found = subprocess.run(
        ["pgrep", "-P", str(gateway.process.pid)], capture_output=True, text=True
    )
    return [int(pid) for pid in found.stdout.split()]


def metric(url: str, name: str, **labels: str) -> list[tuple[dict[str, str], float]]:
    text = httpx.get(f"{url}/metrics", headers=KEY, timeout=20).text
    return [
        (sample.labels, sample.value)
        for family in text_string_to_metric_families(text)
        for sample in family.samples
        if sample.name == name and all(sample.labels.get(k) == v for k, v in labels.items())
    ]


def fresh(url: str, path: str, **kwargs: object) -> httpx.Response:
    """A request on a connection of its own: the kernel may hand it to either worker."""
    with httpx.Client(base_url=url, timeout=20) as http:
        return http.request(kwargs.pop("method", "GET"), path, **kwargs)  # type: ignore[arg-type]


@pytest.fixture
def two(upstreams: Upstreams, tmp_path: Path) -> Iterator[GatewayProcess]:
    """Two workers on a SQLite store (budgets across processes on PostgreSQL too:
    test_budget_replicas.py)."""
    store_url = f"sqlite:///{tmp_path / 'zelvic.db'}"
    upstreams.fake.reset()
    upstreams.budget.reset()
    upstreams.fake.behaviours["acme/small"] = replace(BILLED, stall=0.05)
    with gateway_process(
        tmp_path, config(upstreams, store_url, budget=30 * COST), "--workers", "2"
    ) as gateway:
        if "2 workers" not in "".join(gateway.seen):  # its address may have come from a worker
            gateway.wait_for_line(r"2 workers")
        wait_until(lambda: fresh(gateway.url, "/readyz").status_code == 200)
        yield gateway


def test_two_workers_serve_one_port_and_one_scrape_counts_both(two: GatewayProcess) -> None:
    assert len(workers_of(two)) == 2
    for _ in range(20):
        chat = {"model": "zelvic", "messages": [{"role": "user", "content": "hello"}]}
        assert fresh(two.url, "/v1/chat/completions", method="POST", json=chat, headers=KEY)
    wait_until(lambda: sum(v for _, v in metric(two.url, "zelvic_gateway_routed_total")) == 20)
    # Each worker's gauges are its own reading: one series per worker, both in one scrape.
    shares = metric(two.url, "zelvic_gateway_budget_share_usd", client="team-a")
    assert sorted(labels["worker"] for labels, _ in shares) == ["0", "1"]


def test_a_budget_on_a_store_holds_across_workers(two: GatewayProcess) -> None:
    """30 requests' worth of budget, 80 asked at once: the two workers, each a gateway of the
    store's, spend it and at most one request's reservation more each."""
    headers = {**TEAM, "content-type": "application/json"}

    def ask(_: int) -> int:
        return fresh(two.url, "/v1/chat/completions", method="POST", content=BODY,
                     headers=headers).status_code  # fmt: skip

    with ThreadPoolExecutor(max_workers=16) as pool:
        statuses = list(pool.map(ask, range(80)))
    while ask(0) == 200:  # then one at a time until both refuse
        statuses.append(200)
    answered = statuses.count(200)
    assert 29 <= answered <= 32 and statuses.count(429) >= 1
    spend = metric(two.url, "zelvic_gateway_spend_usd_total", client="team-a")
    assert sum(v for _, v in spend) <= 32 * COST + 1e-12


def test_a_reload_asked_of_one_worker_reaches_the_other(
    two: GatewayProcess, tmp_path: Path
) -> None:
    path = tmp_path / "profile.json"
    path.write_text(
        profile_document([*MODELS, ModelEntry("acme", "new", 1, 1, (0.0, 0.0))]).to_json()
    )
    # No admin keys: the client key reloads.
    assert fresh(two.url, "/admin/reload", method="POST", headers=KEY).status_code == 200

    def models() -> set[str]:
        answer = fresh(two.url, "/v1/models", headers=KEY)
        return {m["id"] for m in answer.json()["data"]}

    wait_until(lambda: all("acme/new" in models() for _ in range(10)))


def test_a_worker_that_dies_is_started_again_and_a_signal_drains_them_all(
    two: GatewayProcess,
) -> None:
    first, _ = workers_of(two)
    os.kill(first, signal.SIGKILL)
    two.wait_for_line(r"worker \d stopped .*starting it again")
    two.wait_for_line(r"worker \d on http")
    wait_until(lambda: len(workers_of(two)) == 2 and first not in workers_of(two))
    wait_until(lambda: fresh(two.url, "/readyz").status_code == 200)
    running = workers_of(two)
    two.process.send_signal(signal.SIGTERM)
    assert two.process.wait(30) == 0
    time.sleep(0.5)
    assert not any(os.path.exists(f"/proc/{pid}") and not zombie(pid) for pid in running)


def zombie(pid: int) -> bool:
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(")")[1].split()[0] == "Z"
    except OSError:
        return True


def test_budgets_with_several_workers_need_a_store(upstreams: Upstreams, tmp_path: Path) -> None:
    (tmp_path / "gateway.toml").write_text(config(upstreams, None, budget=1.0))
    (tmp_path / "profile.json").write_text(profile_document().to_json())
    done = subprocess.run(
        [sys.executable, "-m", "zelvic", "serve", "--profile", str(tmp_path / "profile.json"),
         "--config", str(tmp_path / "gateway.toml"), "--port", "0", "--workers", "2"],
        capture_output=True, text=True, env={**os.environ, **ENVIRONMENT}, timeout=60,
    )  # fmt: skip
    assert done.returncode == 1
    assert "2 workers need a [store] for client team-a's budget" in done.stderr
    assert len(done.stderr.strip().splitlines()) == 1
