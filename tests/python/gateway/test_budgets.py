"""Hard budgets: a real gateway on loopback caps a client's spend under 50 concurrent requests
(overshoot within one request's reservation), tells when the period resets and resets with it;
two gateways' budgets sharing one store (SQLite, PostgreSQL) see each other's spend; a store
that cannot be read refuses or serves as the client's setting says, logged once per outage."""

from __future__ import annotations

import asyncio
import logging
import time
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import replace
from datetime import UTC, datetime
from pathlib import Path

import httpx
import orjson
import pytest
from prometheus_client.parser import text_string_to_metric_families

from gateway.conftest import ENVIRONMENT, Upstreams, gateway_config
from gateway.fakes import MODELS, Behaviour, KeywordEmbedder, ServerThread
from gateway.fakes import profile_document as fake_profile
from gateway.test_recording import wait_until
from zelvic.calling.money import Price
from zelvic.calling.usage import Usage, text_tokens
from zelvic.config.settings import BudgetSettings, ShadowSettings, StoreSettings
from zelvic.gateway.app import create_app
from zelvic.gateway.budgets import Budgets, reservation_cost
from zelvic.gateway.errors import GatewayError
from zelvic.gateway.ledger import period_of
from zelvic.gateway.metrics import GatewayMetrics
from zelvic.gateway.needs import Needs
from zelvic.gateway.state import Gateway
from zelvic.gateway.storelink import StoreLink
from zelvic.store import Store, StoreUnavailable, parse_store_url

pytestmark = pytest.mark.gateway

PRICES = {
    m.model_id: Price.per_million(m.cost_per_1m_input_tokens, m.cost_per_1m_output_tokens)
    for m in MODELS
}
TEAM = {"authorization": f"Bearer {ENVIRONMENT['TEST_TEAM_KEY']}"}
PROMPT = "twelve chars"
# The request the budget tests send, as its bytes: the gateway estimates its prompt from them,
# and acme/small bills that many prompt tokens (as providers bill the whole payload) and 3
# completion tokens, at 1 and 3 USD per million: its reservation is exactly what it costs.
BODY = orjson.dumps(
    {"model": "zelvic", "messages": [{"role": "user", "content": PROMPT}], "max_tokens": 3}
)
PROMPT_TOKENS = text_tokens(BODY.decode())
COST = (PROMPT_TOKENS * 1.0 + 3 * 3.0) / 1e6
BILLED = Behaviour(prompt_tokens=PROMPT_TOKENS)
# Spent by the tenth request, not by nine: the tenth is admitted with what is left (0.8 of a
# request), which covers its prompt alone (0.7 of one).
BUDGET = 9.8 * COST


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
    upstreams.fake.behaviours["acme/small"] = BILLED
    yield from serve_budgeted(upstreams, tmp_path, clock)


def ask(http: httpx.Client, **body: object) -> httpx.Response:
    content = BODY if not body else BODY[:-1] + b"," + orjson.dumps(body)[1:]
    headers = {"content-type": "application/json"}
    return http.post("/v1/chat/completions", content=content, headers=headers)


def test_the_cap_holds_under_fifty_concurrent_requests(budgeted, upstreams: Upstreams) -> None:
    http, _ = budgeted
    upstreams.fake.behaviours["acme/small"] = replace(BILLED, stall=0.2)  # they overlap
    with ThreadPoolExecutor(max_workers=50) as pool:
        answers = list(pool.map(lambda _: ask(http), range(50)))
    statuses = [a.status_code for a in answers]
    answered = statuses.count(200)
    assert statuses.count(429) == 50 - answered and answered >= 1
    # Admitted while spend and reservations were below the budget: refused, the rest of the
    # budget was held by the requests in flight, not spent.
    refused = next(a for a in answers if a.status_code == 429)
    error = refused.json()["error"]
    assert error["code"] == "budget_reserved"
    assert "reserved by requests in flight" in error["message"]
    assert refused.headers["retry-after"] == "1"
    # One at a time, until the budget itself is spent.
    at_once = answered
    while (last := ask(http)).status_code == 200:
        answered += 1
    error = last.json()["error"]
    assert error["code"] == "budget_exceeded"
    assert "resets at 2026-03-11T00:00:00Z" in error["message"]
    assert last.headers["retry-after"] == "60"
    spend = samples(http.get("/metrics").text, "zelvic_gateway_spend_usd_total")
    spent = spend[(("client", "team-a"), ("model", "acme/small"))]
    assert BUDGET <= spent <= BUDGET + COST + 1e-12
    assert answered == 10
    assert len(upstreams.fake.received) == answered  # the refused reached no upstream
    exceeded = samples(http.get("/metrics").text, "zelvic_gateway_budget_exceeded_total")
    assert exceeded[(("client", "team-a"),)] == 50 - at_once + 1
    reserved = samples(http.get("/metrics").text, "zelvic_gateway_budget_reserved_usd")
    assert reserved[(("client", "team-a"),)] == 0  # every hold given back, to the last unit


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
    found = period_of(now.timestamp(), period)
    assert (found.key, found.end.date().isoformat()) == (start, end)


# ==== Budgets over a store: two gateways, and outages


def team(config_clients: dict[str, object]):
    config = gateway_config("http://127.0.0.1:1", "http://127.0.0.1:1", 1, clients=config_clients)
    return config.clients


NEEDS = Needs(prompt_tokens=PROMPT_TOKENS, max_output_tokens=3, choices=1, tools=False, images=0,
              json_schema=False)  # fmt: skip
SMALL = PRICES["acme/small"]


def budgets_over(link: StoreLink, clients, metrics: GatewayMetrics, clock) -> Budgets:
    return Budgets(clients, ShadowSettings(), BudgetSettings(), link, metrics, clock)


async def spend_once(budgets: Budgets, client) -> None:
    cost = reservation_cost(NEEDS, [SMALL], [None], 4096)
    reservation = await budgets.admit(client, cost, NEEDS)
    budgets.settle(reservation, "acme/small", Usage(PROMPT_TOKENS, 3), SMALL)


def test_two_gateways_sharing_a_store_share_the_cap(store_url: str) -> None:
    Store.open(store_url, migrate=True).close()
    clients = team({"team-a": {"key_env": "TEST_TEAM_KEY", "budget_usd": BUDGET}})
    client = clients[-1]
    clock = Clock(datetime(2026, 3, 10, 12, tzinfo=UTC))
    links = [StoreLink(StoreSettings(parse_store_url(store_url))) for _ in range(2)]
    try:
        replicas = []
        for link in links:
            link.open()
            replicas.append(budgets_over(link, clients, GatewayMetrics(), clock))

        async def run() -> list[int]:
            served = [0, 0]
            for turn in range(30):  # the replicas take turns, each refreshing between
                index = turn % 2
                budgets = replicas[index]
                await budgets.refresh()
                try:
                    await spend_once(budgets, client)
                    served[index] += 1
                except GatewayError as error:
                    assert error.code in ("budget_exceeded", "budget_reserved")
                # Its read goes behind its spend: once it returns, the other can see that.
                await budgets.refresh()
            return served

        served = asyncio.run(run())
    finally:
        for link in links:
            link.close()
    # One budget between the two; each answers about half (a share one holds unspent may let
    # it answer one more than the other).
    assert sum(served) == 10 and min(served) >= 4
    with Store.open(store_url) as store:
        assert store.spend.total("team-a", "2026-03-10") == pytest.approx(10 * COST)


class EmptyStore:
    """A store with no spend, that grants every share asked of it."""

    class Spend:
        def total(self, client: str, period: str) -> float:
            return 0.0

    class Shares:
        def granted(self, client: str, period: str) -> float:
            return 0.0

        def take(self, client: str, period: str, budget: float, amount: float) -> float:
            return amount

        def give_back(self, client: str, period: str, amount: float) -> float:
            return amount

    spend = Spend()
    budgets = Shares()


class BrokenLink(StoreLink):
    """A store link whose store cannot be read (or can again, once `fixed`)."""

    def __init__(self) -> None:
        super().__init__(StoreSettings(parse_store_url("sqlite:///x")))
        self.fixed = False

    def put(self, row: object) -> None:
        pass

    async def read(self, call):  # type: ignore[no-untyped-def]
        if not self.fixed:
            raise StoreUnavailable("store sqlite:///x: unreachable")
        return call(EmptyStore())


@pytest.mark.parametrize(
    ("setting", "read_before", "status"),
    [("closed", True, 503), ("open", True, 200), ("open", False, 503)],
    ids=["closed", "open", "open, never read"],
)
def test_a_store_outage_refuses_or_serves_as_configured(
    setting: str, read_before: bool, status: int, caplog: pytest.LogCaptureFixture
) -> None:
    """Open serves during an outage only once the period's spend has been read: a gateway that
    starts during one knows nothing of what others spent."""
    table = {"key_env": "TEST_TEAM_KEY", "budget_usd": BUDGET}
    clients = team({"team-a": {**table, "on_store_outage": setting}})
    client = clients[-1]
    link = BrokenLink()
    metrics = GatewayMetrics()
    budgets = budgets_over(link, clients, metrics, time.time)
    unlimited = clients[0]  # an api_keys_env client: no budget, never refused
    cost = reservation_cost(NEEDS, [SMALL], [None], 4096)

    def attempt(who=client) -> int:  # type: ignore[no-untyped-def]
        try:
            asyncio.run(budgets.admit(who, cost, NEEDS)).hold.release()
            return 200
        except GatewayError as error:
            assert error.code == "budget_unavailable" and error.headers["retry-after"] == "1"
            return error.status

    caplog.set_level(logging.WARNING, logger="zelvic.gateway")
    if read_before:
        link.fixed = True
        asyncio.run(budgets.refresh())
        link.fixed = False
    for _ in range(3):
        asyncio.run(budgets.refresh())
        assert attempt() == status
        assert attempt(unlimited) == 200
    outage = samples(metrics.render().decode(), "zelvic_gateway_budget_outage_requests_total")
    action = "served" if status == 200 else "refused"
    assert outage == {(("action", action), ("client", "team-a")): 3.0}
    link.fixed = True
    asyncio.run(budgets.refresh())
    assert attempt() == 200
    messages = [r.getMessage() for r in caplog.records]
    assert sum("cannot be read" in m for m in messages) == 1  # once per outage
    assert sum("can be read again" in m for m in messages) == 1
