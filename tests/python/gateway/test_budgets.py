"""Hard budgets: a real gateway on loopback caps a client's spend under 50 concurrent requests
(overshoot within one request's reservation), tells when the period resets and resets with it;
two gateways' budgets sharing one store (SQLite, PostgreSQL) see each other's spend; a store
that cannot be read refuses or serves as the client's setting says, logged once per outage."""

from __future__ import annotations

import asyncio
import logging
from collections.abc import Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from datetime import UTC, datetime
from functools import partial
from pathlib import Path

import httpx
import pytest
from prometheus_client.parser import text_string_to_metric_families

from gateway.conftest import ENVIRONMENT, Upstreams, gateway_config
from gateway.fakes import MODELS, Behaviour, KeywordEmbedder, ServerThread
from gateway.fakes import profile_document as fake_profile
from gateway.test_recording import wait_until
from zelvic.gateway.app import create_app
from zelvic.gateway.budgets import Budgets, period_bounds
from zelvic.gateway.errors import GatewayError
from zelvic.gateway.metrics import GatewayMetrics
from zelvic.gateway.spending import Bill, SpendMeter
from zelvic.gateway.state import Gateway
from zelvic.store import Store, StoreUnavailable, parse_store_url
from zelvic.store.writer import StoreWriter

pytestmark = pytest.mark.gateway

PRICES = {m.model_id: (m.cost_per_1m_input_tokens, m.cost_per_1m_output_tokens) for m in MODELS}
TEAM = {"authorization": f"Bearer {ENVIRONMENT['TEST_TEAM_KEY']}"}
# acme/small answers with usage 3 + 3 at 1 and 3 USD per million: 12 µUSD. A 12-character
# prompt with max_tokens 3 reserves exactly that (3 prompt tokens estimated, 3 completion).
COST = (3 * 1.0 + 3 * 3.0) / 1e6
PROMPT = "twelve chars"
BUDGET = 9.5 * COST  # spent by the tenth request, not by nine


class Clock:
    def __init__(self, when: datetime) -> None:
        self.now = when.timestamp()

    def __call__(self) -> float:
        return self.now


def samples(text: str, name: str) -> dict[tuple[tuple[str, str], ...], float]:
    """One metric's samples in a /metrics text, by their labels."""
    return {
        tuple(sorted(sample.labels.items())): sample.value
        for family in text_string_to_metric_families(text)
        for sample in family.samples
        if sample.name == name
    }


def serve_budgeted(
    upstreams: Upstreams, tmp_path: Path, clock: Clock, **client: object
) -> Iterator[tuple[httpx.Client, str]]:
    store_url = f"sqlite:///{tmp_path / 'zelvic.db'}"
    team = {"key_env": "TEST_TEAM_KEY", "budget_usd": BUDGET, "models": ["acme/small"], **client}
    config = gateway_config(
        upstreams.fake_url, upstreams.budget_url, upstreams.refusing.port,
        store={"url": store_url, "migrate": True}, clients={"team-a": team},
    )  # fmt: skip
    profile_path = tmp_path / "profile.json"
    profile_path.write_text(fake_profile().to_json())
    embedder = KeywordEmbedder()
    gateway = Gateway(config, profile_path, lambda name: embedder)
    with (
        ServerThread(create_app(gateway, clock=clock)) as server,
        httpx.Client(base_url=server.url, headers=TEAM, timeout=30) as http,
    ):
        yield http, store_url
    gateway.close()


@pytest.fixture
def clock() -> Clock:
    return Clock(datetime(2026, 3, 10, 23, 59, 0, tzinfo=UTC))


@pytest.fixture
def budgeted(upstreams: Upstreams, tmp_path: Path, clock: Clock):
    upstreams.fake.reset()
    upstreams.budget.reset()
    yield from serve_budgeted(upstreams, tmp_path, clock)


def ask(http: httpx.Client, **body: object) -> httpx.Response:
    messages = [{"role": "user", "content": PROMPT}]
    return http.post(
        "/v1/chat/completions",
        json={"model": "zelvic", "messages": messages, "max_tokens": 3, **body},
    )


def test_the_cap_holds_under_fifty_concurrent_requests(budgeted, upstreams: Upstreams) -> None:
    http, _ = budgeted
    upstreams.fake.behaviours["acme/small"] = Behaviour(stall=0.2)  # they overlap
    with ThreadPoolExecutor(max_workers=50) as pool:
        answers = list(pool.map(lambda _: ask(http), range(50)))
    statuses = [a.status_code for a in answers]
    answered = statuses.count(200)
    assert statuses.count(429) == 50 - answered
    # Admitted while spend and reservations were below the budget: ten, whatever the order.
    assert answered == 10
    spend = samples(http.get("/metrics").text, "zelvic_gateway_spend_usd_total")
    spent = spend[(("client", "team-a"), ("model", "acme/small"))]
    assert spent <= BUDGET + COST + 1e-12
    assert len(upstreams.fake.received) == answered  # the refused reached no upstream
    refused = next(a for a in answers if a.status_code == 429)
    error = refused.json()["error"]
    assert error["code"] == "budget_exceeded"
    assert "resets at 2026-03-11T00:00:00Z" in error["message"]
    assert refused.headers["retry-after"] == "60"
    exceeded = samples(http.get("/metrics").text, "zelvic_gateway_budget_exceeded_total")
    assert exceeded[(("client", "team-a"),)] == 50 - answered


def test_a_spent_budget_refuses_streams_too_and_resets_with_the_period(
    budgeted, clock: Clock
) -> None:
    http, store_url = budgeted
    statuses = [ask(http).status_code for _ in range(12)]
    assert statuses[:10] == [200] * 10 and statuses[-1] == 429
    stream = ask(http, stream=True)
    assert (stream.status_code, stream.json()["error"]["code"]) == (429, "budget_exceeded")
    clock.now = datetime(2026, 3, 11, 0, 0, 1, tzinfo=UTC).timestamp()
    assert ask(http).status_code == 200  # a new day, a new budget

    def by_day() -> dict[str, int]:
        with Store.open(store_url) as store:
            return {s.day: s.requests for s in store.spend.rows("team-a")}

    wait_until(lambda: by_day() == {"2026-03-10": 10, "2026-03-11": 1})


@pytest.mark.parametrize(
    ("now", "period", "start", "end"),
    [
        (datetime(2026, 3, 10, 12, tzinfo=UTC), "day", "2026-03-10", "2026-03-11"),
        (datetime(2026, 3, 31, 23, 59, tzinfo=UTC), "month", "2026-03-01", "2026-04-01"),
        (datetime(2026, 12, 5, tzinfo=UTC), "month", "2026-12-01", "2027-01-01"),
        (datetime(2026, 12, 31, 23, 59, 59, tzinfo=UTC), "day", "2026-12-31", "2027-01-01"),
    ],
)
def test_periods_are_utc_days_and_months(now, period, start, end) -> None:
    first, after = period_bounds(now.timestamp(), period)
    assert (first.date().isoformat(), after.date().isoformat()) == (start, end)


# ==== Budgets over a store: two gateways, and outages


def team(config_clients: dict[str, object]):
    config = gateway_config("http://127.0.0.1:1", "http://127.0.0.1:1", 1, clients=config_clients)
    return config.clients


async def spend_once(budgets: Budgets, meter: SpendMeter, client) -> None:
    reservation = await budgets.admit(client, len(PROMPT), 3, PRICES, ("acme/small",))
    bill = Bill(meter, client.name, PRICES, len(PROMPT), reservation)
    bill.settle("acme/small", {"prompt_tokens": 3, "completion_tokens": 3}, 0)


def test_two_gateways_sharing_a_store_share_the_cap(store_url: str) -> None:
    Store.open(store_url, migrate=True).close()
    clients = team({"team-a": {"key_env": "TEST_TEAM_KEY", "budget_usd": BUDGET}})
    client = clients[-1]
    clock = Clock(datetime(2026, 3, 10, 12, tzinfo=UTC))
    writers = [StoreWriter(parse_store_url(store_url)) for _ in range(2)]
    try:
        replicas = []
        for writer in writers:
            metrics = GatewayMetrics()
            budgets = Budgets(clients, metrics, lambda w=writer: w, clock=clock)
            replicas.append((budgets, SpendMeter(metrics, lambda w=writer: w, clock)))

        async def run() -> list[int]:
            served = [0, 0]
            for turn in range(30):  # the replicas take turns, each refreshing between
                index = turn % 2
                budgets, meter = replicas[index]
                await budgets.refresh()
                try:
                    await spend_once(budgets, meter, client)
                    served[index] += 1
                except GatewayError as error:
                    assert error.code == "budget_exceeded"
                # Its read goes behind its spend: once it returns, the other can see that.
                await budgets.refresh()
            return served

        served = asyncio.run(run())
    finally:
        for writer in writers:
            writer.close()
    assert sum(served) == 10 and min(served) == 5  # one budget between the two
    with Store.open(store_url) as store:
        assert store.spend.total("team-a", "2026-03-10") == pytest.approx(10 * COST)


class BrokenWriter:
    """A writer whose store cannot be read (or can again, once `fixed`: then it has no spend,
    and grants every share asked of it)."""

    def __init__(self) -> None:
        self.fixed = False

    def put(self, record: object) -> None:
        pass

    def put_read(self, read: partial[float]) -> Future[float]:
        future: Future[float] = Future()
        if self.fixed:
            future.set_result(read.keywords.get("amount", 0.0))
        else:
            future.set_exception(StoreUnavailable("store sqlite:///x: unreachable"))
        return future


@pytest.mark.parametrize(("setting", "status"), [("closed", 503), ("open", 200)])
def test_a_store_outage_refuses_or_serves_as_configured(
    setting: str, status: int, caplog: pytest.LogCaptureFixture
) -> None:
    table = {"key_env": "TEST_TEAM_KEY", "budget_usd": BUDGET}
    clients = team({"team-a": {**table, "on_store_outage": setting}})
    client = clients[-1]
    writer = BrokenWriter()
    metrics = GatewayMetrics()
    budgets = Budgets(clients, metrics, lambda: writer)
    unlimited = clients[0]  # an api_keys_env client: no budget, never refused

    def attempt() -> int:
        try:
            asyncio.run(budgets.admit(client, 10, 3, PRICES, ())).settle(0.0)
            return 200
        except GatewayError as error:
            assert error.code == "budget_unavailable" and error.headers["retry-after"] == "1"
            return error.status

    caplog.set_level(logging.WARNING, logger="zelvic.gateway")
    for _ in range(3):
        asyncio.run(budgets.refresh())
        assert attempt() == status
        asyncio.run(budgets.admit(unlimited, 10, 3, PRICES, ())).settle(0.0)
    outage = samples(metrics.render().decode(), "zelvic_gateway_budget_outage_requests_total")
    action = "refused" if setting == "closed" else "served"
    assert outage == {(("action", action), ("client", "team-a")): 3.0}
    writer.fixed = True
    asyncio.run(budgets.refresh())
    assert attempt() == 200
    messages = [r.getMessage() for r in caplog.records]
    assert sum("cannot be read" in m for m in messages) == 1  # once per outage
    assert sum("can be read again" in m for m in messages) == 1
