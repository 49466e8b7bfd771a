"""One budget shared by gateway processes (`zelvic serve`) on one store, SQLite or PostgreSQL:
serving at once, they keep within the bound docs/serving.md states (each gateway alone within
one reservation of the budget; together, beyond that, only by what one had not yet read of the
others' spend), add up their spend in the store without losing any, and both refuse once the
budget is spent."""

from __future__ import annotations

import re
import time
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from contextlib import ExitStack, contextmanager
from pathlib import Path

import httpx
import pytest

from gateway.conftest import Upstreams
from gateway.fakes import Behaviour
from gateway.processes import gateway_process
from gateway.test_budgets import BUDGET, COST, PROMPT, TEAM, samples
from gateway.test_recording import wait_until
from zelvic.gateway.spending import utc_day
from zelvic.store import Spend, Store

pytestmark = pytest.mark.gateway

CLIENT = (("client", "team-a"),)
SPENT = (("client", "team-a"), ("model", "acme/small"))


def config_text(upstreams: Upstreams, store_url: str, refresh_seconds: float) -> str:
    return (
        f'[upstream.default]\nbase_url = "{upstreams.fake_url}/v1"\n'
        'api_key_env = "TEST_UPSTREAM_KEY"\ntimeout_seconds = 30\n'
        f"[gateway]\nbudget_refresh_seconds = {refresh_seconds}\n"
        f'[store]\nurl = "{store_url}"\n'
        '[client.team-a]\nkey_env = "TEST_TEAM_KEY"\n'
        f'budget_usd = {BUDGET!r}\nmodels = ["acme/small"]\n'
    )


@contextmanager
def replicas(
    upstreams: Upstreams, tmp_path: Path, store_url: str, refresh_seconds: float
) -> Iterator[list[httpx.Client]]:
    """Two gateway processes on the store, each with a client sending the team's key."""
    text = config_text(upstreams, store_url, refresh_seconds)
    with ExitStack() as stack:
        clients = []
        for index in range(2):
            folder = tmp_path / f"replica{index}"
            folder.mkdir()
            process = stack.enter_context(gateway_process(folder, text))
            clients.append(
                stack.enter_context(httpx.Client(base_url=process.url, headers=TEAM, timeout=30))
            )
        yield clients


def ask(http: httpx.Client) -> httpx.Response:
    messages = [{"role": "user", "content": PROMPT}]
    return http.post(
        "/v1/chat/completions", json={"model": "zelvic", "messages": messages, "max_tokens": 3}
    )


def serve_at_once(gateways: list[httpx.Client], each: int) -> list[list[httpx.Response]]:
    """`each` requests to every gateway, all gateways at once, 10 at a time per gateway."""
    with ThreadPoolExecutor(max_workers=10 * len(gateways)) as pool:
        futures = [[pool.submit(ask, http) for _ in range(each)] for http in gateways]
        return [[f.result() for f in batch] for batch in futures]


def spent_by(http: httpx.Client) -> float:
    return samples(http.get("/metrics").text, "zelvic_gateway_spend_usd_total").get(SPENT, 0.0)


def seen(http: httpx.Client) -> float:
    """The period's spend the gateway has read and counted."""
    return samples(http.get("/metrics").text, "zelvic_gateway_budget_spend_usd")[CLIENT]


def store_total(store_url: str) -> float:
    with Store.open(store_url) as store:
        return sum(s.usd for s in store.spend("team-a"))


@pytest.fixture
def shared_store(store_url: str, upstreams: Upstreams) -> str:
    Store.open(store_url, migrate=True).close()
    upstreams.fake.reset()
    upstreams.budget.reset()
    upstreams.fake.behaviours["acme/small"] = Behaviour(stall=0.05)  # requests overlap
    return store_url


def test_two_gateways_serving_at_once_share_one_budget(
    shared_store: str, upstreams: Upstreams, tmp_path: Path
) -> None:
    with replicas(upstreams, tmp_path, shared_store, refresh_seconds=0.1) as gateways:
        answers = serve_at_once(gateways, 40)
        answered = [sum(a.status_code == 200 for a in batch) for batch in answers]
        for batch in answers:
            refused = [a for a in batch if a.status_code != 200]
            assert refused, "each gateway refuses once the budget is spent"
            assert {(a.status_code, a.json()["error"]["code"]) for a in refused} == {
                (429, "budget_exceeded")
            }
            assert all(int(a.headers["retry-after"]) >= 1 for a in refused)
        assert len(upstreams.fake.received) == sum(answered)  # the refused reached no upstream
        own = [spent_by(http) for http in gateways]
        # Each gateway counts its own spend in full: alone, it stays within one reservation.
        assert all(o <= BUDGET + COST + 1e-12 for o in own)
        assert own == pytest.approx([n * COST for n in answered])
        # Their spend adds up in the store, none lost between the processes.
        wait_until(lambda: store_total(shared_store) == pytest.approx(sum(own)))
        total = sum(own)
        assert BUDGET <= total <= 2 * (BUDGET + COST) + 1e-12
        # Once each has read the store, both refuse: the budget is spent for both.
        for http in gateways:
            wait_until(lambda h=http: seen(h) >= total - 1e-12)
            again = ask(http)
            assert (again.status_code, again.json()["error"]["code"]) == (429, "budget_exceeded")
            assert re.search(
                r"resets at \d{4}-\d\d-\d\dT00:00:00Z", again.json()["error"]["message"]
            )


def test_the_cap_is_passed_only_by_what_a_gateway_has_not_read(
    shared_store: str, upstreams: Upstreams, tmp_path: Path
) -> None:
    """The bound at its widest: gateways that read the store at start only (a refresh longer
    than the test) never see each other's spend. Each admits while what it has read (4 COST
    spent before) plus its own is below 9.5 COST: 6 requests each, whatever the order; so the
    total passes the budget by the other's unread spend, within one reservation."""
    with Store.open(shared_store) as store:
        store.add_spend([Spend("team-a", "acme/small", utc_day(time.time()), 4 * COST, 12, 12, 4)])
    with replicas(upstreams, tmp_path, shared_store, refresh_seconds=3600) as gateways:
        answers = serve_at_once(gateways, 12)
        answered = [sum(a.status_code == 200 for a in batch) for batch in answers]
        assert answered == [6, 6]
        own = [spent_by(http) for http in gateways]
        wait_until(lambda: store_total(shared_store) == pytest.approx(4 * COST + sum(own)))
    total = 4 * COST + sum(own)
    unread = own[1]  # by the first gateway; and the other way round
    assert BUDGET < total <= BUDGET + COST + unread + 1e-12
