"""One budget shared by gateway processes (`zelvic serve`) on one store, SQLite or PostgreSQL:
serving at once, they spend at most the budget plus one reservation each (their shares come
from the store, never more than the budget in all), add up their spend in the store without
losing any, and both refuse once it is spent; a share one leaves unused, idle once the store
has none left or stopping, the other can spend."""

from __future__ import annotations

import time
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from contextlib import ExitStack, contextmanager
from dataclasses import dataclass, replace
from pathlib import Path

import httpx
import pytest

from gateway.conftest import Upstreams
from gateway.processes import GatewayProcess, gateway_process
from gateway.test_budgets import BILLED, BODY, BUDGET, COST, PROMPT_TOKENS, TEAM, samples
from gateway.test_recording import wait_until
from zelvic.gateway.ledger import utc_day
from zelvic.store import Spend, Store

pytestmark = pytest.mark.gateway

CLIENT = (("client", "team-a"),)
SPENT = (("client", "team-a"), ("model", "acme/small"))


@dataclass
class Replica:
    process: GatewayProcess
    http: httpx.Client  # sends the team's key

    def ask(self) -> httpx.Response:
        headers = {"content-type": "application/json"}
        return self.http.post("/v1/chat/completions", content=BODY, headers=headers)

    def gauge(self, name: str, labels: tuple[tuple[str, str], ...] = CLIENT) -> float:
        return samples(self.http.get("/metrics").text, name).get(labels, 0.0)

    def spent(self) -> float:
        """What this gateway spent itself."""
        return self.gauge("zelvic_gateway_spend_usd_total", SPENT)

    def share(self) -> float:
        return self.gauge("zelvic_gateway_budget_share_usd")


@contextmanager
def replicas(
    upstreams: Upstreams, tmp_path: Path, store_url: str, refresh_seconds: float, budget: float
) -> Iterator[list[Replica]]:
    """Two gateway processes on the store, the team's budget `budget`."""
    text = (
        f'[upstream.default]\nbase_url = "{upstreams.fake_url}/v1"\n'
        'api_key_env = "TEST_UPSTREAM_KEY"\ntimeout_seconds = 30\n'
        f"[gateway]\nbudget_refresh_seconds = {refresh_seconds}\n"
        f'[store]\nurl = "{store_url}"\n'
        '[client.team-a]\nkey_env = "TEST_TEAM_KEY"\n'
        f'budget_usd = {budget!r}\nmodels = ["acme/small"]\n'
    )
    with ExitStack() as stack:
        running = []
        for index in range(2):
            folder = tmp_path / f"replica{index}"
            folder.mkdir()
            process = stack.enter_context(gateway_process(folder, text))
            http = stack.enter_context(httpx.Client(base_url=process.url, headers=TEAM, timeout=30))
            running.append(Replica(process, http))
        yield running


def serve_at_once(gateways: list[Replica], each: int) -> list[list[httpx.Response]]:
    """`each` requests to every gateway, all gateways at once, 10 at a time per gateway."""
    with ThreadPoolExecutor(max_workers=10 * len(gateways)) as pool:
        futures = [[pool.submit(g.ask) for _ in range(each)] for g in gateways]
        return [[f.result() for f in batch] for batch in futures]


def store_total(store_url: str) -> float:
    with Store.open(store_url) as store:
        return sum(s.usd for s in store.spend.rows("team-a"))


def refused(answer: httpx.Response) -> bool:
    if answer.status_code == 200:
        return False
    assert answer.status_code == 429
    assert answer.json()["error"]["code"] in ("budget_exceeded", "budget_reserved")
    assert int(answer.headers["retry-after"]) >= 1
    return True


@pytest.fixture
def shared_store(store_url: str, upstreams: Upstreams) -> str:
    Store.open(store_url, migrate=True).close()
    upstreams.fake.reset()
    upstreams.budget.reset()
    upstreams.fake.behaviours["acme/small"] = replace(BILLED, stall=0.05)  # requests overlap
    return store_url


def test_two_gateways_serving_at_once_keep_within_one_budget(
    shared_store: str, upstreams: Upstreams, tmp_path: Path
) -> None:
    with replicas(upstreams, tmp_path, shared_store, 0.1, BUDGET) as gateways:
        # 80 requests at once, the budget is 9.8 of them: each gateway refuses some.
        answers = serve_at_once(gateways, 40)
        assert all(any(refused(a) for a in batch) for batch in answers)
        answered = sum(a.status_code == 200 for batch in answers for a in batch)
        assert len(upstreams.fake.received) == answered  # the refused reached no upstream
        # The cap across both: the budget plus one reservation per gateway, at most.
        own = [g.spent() for g in gateways]
        assert sum(own) == pytest.approx(answered * COST)
        assert sum(own) <= BUDGET + 2 * COST + 1e-12
        # Their spend adds up in the store, none lost between the processes.
        wait_until(lambda: store_total(shared_store) == pytest.approx(sum(own)))
        # One at a time to each in turn until both refuse, neither holds an unspent share and
        # the store has none left: the whole budget is spent, and no more.
        wait_until(lambda: spent_out(gateways, shared_store, BUDGET))
        total = sum(g.spent() for g in gateways)
        assert BUDGET <= total <= BUDGET + 2 * COST + 1e-12


def spent_out(gateways: list[Replica], store_url: str, budget: float) -> bool:
    """Asks each gateway once: whether both refused with nothing left to spend anywhere (a
    gateway refused while the store had nothing left waits for its refresh to ask again)."""
    if not all([refused(g.ask()) for g in gateways]):
        return False
    with Store.open(store_url) as store:
        granted = store.budgets.granted("team-a", utc_day(time.time()))
    return granted >= budget - 1e-12 and all(g.share() <= g.spent() + 1e-12 for g in gateways)


def test_what_the_period_spent_before_counts(
    shared_store: str, upstreams: Upstreams, tmp_path: Path
) -> None:
    """Spend in the store before any share was taken (a gateway of an earlier version, say) is
    counted as taken: 4 of the 9.8 spent, both gateways together answer 6 more. A gateway that
    is refused stops taking until its next refresh (here: never), so neither is left holding a
    share it does not spend."""
    with Store.open(shared_store) as store:
        spent = Spend(
            "team-a", "acme/small", utc_day(time.time()), 4 * COST, 4 * PROMPT_TOKENS, 12, 4
        )
        store.spend.add([spent])
    with replicas(upstreams, tmp_path, shared_store, 3600, BUDGET) as gateways:
        answers = serve_at_once(gateways, 12)
        assert all(any(refused(a) for a in batch) for batch in answers)
        assert sum(a.status_code == 200 for batch in answers for a in batch) == 6
        own = [g.spent() for g in gateways]
        wait_until(lambda: store_total(shared_store) == pytest.approx(10 * COST))
    assert sum(own) == pytest.approx(6 * COST)


@pytest.mark.parametrize("leaves", ["idle", "stopping"])
def test_a_share_left_unused_is_given_back(
    shared_store: str, upstreams: Upstreams, tmp_path: Path, leaves: str
) -> None:
    """A budget of 40 requests is taken 2 at a time: the first gateway answers one and holds
    the other's worth. Once the store has nothing left, that worth is given back when the first
    has been idle for a refresh, or when it stops: the second answers all the other 39."""
    refresh = 0.1 if leaves == "idle" else 3600
    with replicas(upstreams, tmp_path, shared_store, refresh, 40 * COST) as (first, second):
        assert first.ask().status_code == 200
        assert first.share() == pytest.approx(2 * COST)
        if leaves == "stopping":
            first.process.process.terminate()
            assert first.process.process.wait(20) == 0
        answered = 0
        while not refused(second.ask()):
            answered += 1
        if leaves == "idle":
            wait_until(lambda: first.share() == pytest.approx(COST))  # given back
            if answered < 39:  # refused before: it asks the store again at its next refresh
                wait_until(lambda: second.ask().status_code == 200)
                answered += 1
                assert refused(second.ask())
        assert answered == 39
        wait_until(lambda: store_total(shared_store) == pytest.approx(40 * COST))
