"""One gateway for the gateway tests, in front of two fake upstreams and a port that refuses
connections, all on loopback; each test starts from well-behaved upstreams. Upstream timeouts
are generous, so that a busy machine never makes a test fall back; the tests about timeouts
use a second gateway whose budget upstream gives up soon, and make that upstream stall far
longer."""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

import httpx
import openai
import pytest
from prometheus_client.parser import text_string_to_metric_families

from gateway.fakes import FakeUpstream, KeywordEmbedder, RefusingPort, ServerThread
from gateway.fakes import profile_document as fake_profile
from zelvic.config import GatewayConfig, parse_config
from zelvic.gateway.app import create_app
from zelvic.gateway.state import Gateway

CLIENT_KEY = "client-key-1"
KEY = {"authorization": f"Bearer {CLIENT_KEY}"}
ENVIRONMENT = {
    "TEST_UPSTREAM_KEY": "upstream-secret",
    "TEST_BUDGET_KEY": "budget-secret",
    "TEST_CLIENT_KEY": CLIENT_KEY,
    "TEST_CLIENT_KEY_2": "client-key-2",
    "TEST_TEAM_KEY": "team-key",
}


# Seconds an upstream may take: far beyond any loopback answer on a loaded machine; and the
# budget upstream's limit in the tests about timeouts, whose upstreams stall for STALL.
GENEROUS_TIMEOUT = 30.0
SHORT_TIMEOUT = 0.5
STALL = 60.0


def gateway_config(
    fake_url: str,
    budget_url: str,
    dead_port: int,
    budget_timeout: float = GENEROUS_TIMEOUT,
    store: dict[str, object] | None = None,
    clients: dict[str, object] | None = None,
    judge: dict[str, object] | None = None,
    learning: dict[str, object] | None = None,
    models: dict[str, object] | None = None,
    **gateway: object,
) -> GatewayConfig:
    """acme/* go to the main fake, budget/* to the second, far/* to a port that refuses;
    decisions recorded in `store` if given (the `[store]` table); `clients` the `[client]`
    tables besides the two clients of `api_keys_env`; `judge` and `learning` those tables;
    `models` the `[model]` tables (by default acme/large's, renamed upstream)."""
    settings = {
        "api_keys_env": ["TEST_CLIENT_KEY", "TEST_CLIENT_KEY_2"],
        "max_fallbacks": 2,
        "max_body_bytes": 65536,
        "max_response_bytes": 16384,
        "embed_threads": 2,
        **gateway,
    }
    data = {
        "upstream": {
            "default": {
                "base_url": f"{fake_url}/v1",
                "api_key_env": "TEST_UPSTREAM_KEY",
                "timeout_seconds": GENEROUS_TIMEOUT,
            },
            "budget": {
                "base_url": f"{budget_url}/v1/",
                "api_key_env": "TEST_BUDGET_KEY",
                "timeout_seconds": budget_timeout,
            },
            "far": {"base_url": f"http://127.0.0.1:{dead_port}/v1"},
        },
        "model": {"acme/large": {"name": "large-v2"}} if models is None else models,
        "gateway": settings,
    }
    if store is not None:
        data["store"] = store
    if clients is not None:
        data["client"] = clients
    if judge is not None:
        data["judge"] = judge
    if learning is not None:
        data["learning"] = learning
    return parse_config(data, "test.toml", ENVIRONMENT)


@dataclass
class Stack:
    url: str
    gateway: Gateway
    embedder: KeywordEmbedder
    fake: FakeUpstream
    budget: FakeUpstream
    profile_path: Path
    fake_url: str
    budget_url: str
    dead_port: int

    http: httpx.Client  # sends the client key
    anonymous: httpx.Client  # sends no key
    client: openai.OpenAI  # the official client, as users call the gateway

    def upstream_requests(self) -> int:
        return len(self.fake.received) + len(self.budget.received)

    def reset(self) -> Stack:
        self.fake.reset()
        self.budget.reset()
        return self


@dataclass
class Upstreams:
    fake: FakeUpstream
    fake_url: str
    budget: FakeUpstream
    budget_url: str
    refusing: RefusingPort


@pytest.fixture(scope="package")
def upstreams() -> Iterator[Upstreams]:
    fake, budget = FakeUpstream(), FakeUpstream()
    with (
        ServerThread(fake.app()) as fake_server,
        ServerThread(budget.app()) as budget_server,
        RefusingPort() as refusing,
    ):
        yield Upstreams(fake, fake_server.url, budget, budget_server.url, refusing)


@contextmanager
def serving_stack(upstreams: Upstreams, folder: Path, budget_timeout: float) -> Iterator[Stack]:
    fake, fake_url = upstreams.fake, upstreams.fake_url
    budget, budget_url = upstreams.budget, upstreams.budget_url
    profile_path = folder / "profile.json"
    profile_path.write_text(fake_profile().to_json())
    dead_port = upstreams.refusing.port
    embedder = KeywordEmbedder()
    config = gateway_config(fake_url, budget_url, dead_port, budget_timeout)
    gateway = Gateway(config, profile_path, lambda name: embedder)
    try:
        with (
            ServerThread(create_app(gateway)) as server,
            httpx.Client(base_url=server.url, headers=KEY, timeout=20) as http,
            httpx.Client(base_url=server.url, timeout=20) as anonymous,
        ):
            # Made once per gateway: making one takes a while.
            client = openai.OpenAI(
                base_url=f"{server.url}/v1", api_key=CLIENT_KEY, max_retries=0, timeout=20
            )
            yield Stack(
                server.url, gateway, embedder, fake, budget, profile_path, fake_url, budget_url,
                dead_port, http, anonymous, client,
            )  # fmt: skip
            client.close()
    finally:
        gateway.close()


@pytest.fixture(scope="package")
def stack_once(upstreams: Upstreams, tmp_path_factory) -> Iterator[Stack]:
    with serving_stack(upstreams, tmp_path_factory.mktemp("gateway"), GENEROUS_TIMEOUT) as stack:
        yield stack


@pytest.fixture
def stack(stack_once: Stack) -> Stack:
    return stack_once.reset()


@pytest.fixture(scope="package")
def hasty_once(upstreams: Upstreams, tmp_path_factory) -> Iterator[Stack]:
    with serving_stack(upstreams, tmp_path_factory.mktemp("hasty"), SHORT_TIMEOUT) as stack:
        yield stack


@pytest.fixture
def hasty(hasty_once: Stack) -> Stack:
    """The gateway whose budget upstream gives up after SHORT_TIMEOUT seconds."""
    return hasty_once.reset()


@pytest.fixture(scope="package")
def client(stack_once: Stack) -> openai.OpenAI:
    """The official client, as users call the gateway."""
    return stack_once.client


def metric_values(stack: Stack) -> dict[tuple[str, tuple[tuple[str, str], ...]], float]:
    """Every sample of the gateway's /metrics, by name and labels."""
    text = stack.http.get("/metrics").text
    return {
        (sample.name, tuple(sorted(sample.labels.items()))): sample.value
        for family in text_string_to_metric_families(text)
        for sample in family.samples
    }


def growth(
    before: dict[tuple[str, tuple[tuple[str, str], ...]], float],
    after: dict[tuple[str, tuple[tuple[str, str], ...]], float],
    name: str,
    **labels: str,
) -> float:
    """How much one sample grew between two `metric_values` snapshots."""
    key = (name, tuple(sorted(labels.items())))
    return after.get(key, 0.0) - before.get(key, 0.0)
