"""Budgets against a client that tries to spend past them on its own, one request at a time:
prompts that are more than message text (tools, schemas, images), streams left after their
first line, many choices, absurd output limits, and upstreams that report absurd usage. A real
gateway on loopback, with a store, in front of fake upstreams that bill what they are told."""

from __future__ import annotations

from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from datetime import UTC, datetime
from pathlib import Path
from typing import Any

import httpx
import orjson
import pytest

from gateway.conftest import ENVIRONMENT, Upstreams, gateway_config
from gateway.fakes import Behaviour, KeywordEmbedder, ServerThread
from gateway.fakes import profile_document as fake_profile
from gateway.test_budgets import Clock, samples
from gateway.test_recording import wait_until
from zelvic.calling.usage import MAX_REPORTED_TOKENS, text_tokens
from zelvic.gateway.app import create_app
from zelvic.gateway.needs import IMAGE_TOKENS
from zelvic.gateway.state import Gateway
from zelvic.store import Store

pytestmark = pytest.mark.gateway

TEAM = {"authorization": f"Bearer {ENVIRONMENT['TEST_TEAM_KEY']}"}
OTHER = {"authorization": f"Bearer {ENVIRONMENT['TEST_CLIENT_KEY']}"}
WHO = (("client", "team-a"), ("model", "acme/small"))
# acme/small: 1 USD per million input tokens, 3 per million output tokens.
PRICE_IN, PRICE_OUT = 1.0e-6, 3.0e-6


@dataclass
class Budgeted:
    http: httpx.Client  # the team's key
    other: httpx.Client  # another client, unbudgeted
    store_url: str

    def chat(self, extra: dict[str, Any] | None = None, **body: Any) -> httpx.Response:
        payload = {
            "model": "zelvic",
            "messages": [{"role": "user", "content": "hello"}],
            "max_tokens": 3,
            **body,
        }
        return self.http.post("/v1/chat/completions", json=payload | (extra or {}))

    def metric(self, name: str, labels: tuple[tuple[str, str], ...] = WHO) -> float:
        return samples(self.http.get("/metrics").text, name).get(labels, 0.0)

    def tokens(self, kind: str) -> float:
        labels = (("client", "team-a"), ("kind", kind), ("model", "acme/small"))
        return self.metric("zelvic_gateway_tokens_total", labels)


@pytest.fixture
def budgeted(upstreams: Upstreams, tmp_path: Path) -> Iterator[Budgeted]:
    """team-a may use acme/small only, with a budget of $0.05 a day; acme/small's outputs are
    limited to 1,000 tokens."""
    upstreams.fake.reset()
    upstreams.budget.reset()
    store_url = f"sqlite:///{tmp_path / 'zelvic.db'}"
    team = {"key_env": "TEST_TEAM_KEY", "budget_usd": 0.05, "models": ["acme/small"]}
    config = gateway_config(
        upstreams.fake_url, upstreams.budget_url, upstreams.refusing.port,
        store={"url": store_url, "migrate": True}, clients={"team-a": team},
        max_body_bytes=2_000_000,
        models={"acme/large": {"name": "large-v2"}, "acme/small": {"max_output_tokens": 1000}},
    )  # fmt: skip
    profile_path = tmp_path / "profile.json"
    profile_path.write_text(fake_profile().to_json())
    embedder = KeywordEmbedder()
    gateway = Gateway(config, profile_path, lambda name: embedder)
    clock = Clock(datetime(2026, 3, 10, 12, tzinfo=UTC))
    with (
        ServerThread(create_app(gateway, clock=clock)) as server,
        httpx.Client(base_url=server.url, headers=TEAM, timeout=30) as http,
        httpx.Client(base_url=server.url, headers=OTHER, timeout=30) as other,
    ):
        yield Budgeted(http, other, store_url)
    gateway.close()


TOOL = {
    "type": "function",
    "function": {
        "name": "lookup",
        "description": "d" * 40_000,
        "parameters": {"type": "object", "properties": {}},
    },
}
IMAGE = {"type": "image_url", "image_url": {"url": "data:image/png;base64," + "A" * 40_000}}


@pytest.mark.parametrize(
    ("part", "billed_at_least"),
    [
        ({"tools": [TOOL]}, 10_000),
        ({"functions": [TOOL["function"]]}, 10_000),
        (
            {"response_format": {"type": "json_schema", "json_schema": {"x": "s" * 40_000}}},
            10_000,
        ),
        (
            {"messages": [
                {"role": "user", "content": "hello"},
                {"role": "assistant", "tool_calls": [
                    {"id": "1", "type": "function",
                     "function": {"name": "f", "arguments": "a" * 40_000}},
                ]},
                {"role": "tool", "tool_call_id": "1", "content": "done"},
                {"role": "user", "content": "and now?"},
            ]},
            10_000,
        ),
        (
            {"messages": [{"role": "user", "content": [{"type": "text", "text": "hi"}, IMAGE]}]},
            IMAGE_TOKENS,
        ),
    ],
    ids=["tools", "functions", "json schema", "tool call arguments", "an image"],
)  # fmt: skip
def test_an_answer_without_usage_is_paid_for_its_whole_prompt(
    budgeted: Budgeted, upstreams: Upstreams, part: dict[str, Any], billed_at_least: int
) -> None:
    """The upstream bills everything it was sent; when it says nothing of it, the prompt is
    counted from the whole payload (an image at its stated allowance, not its bytes)."""
    upstreams.fake.behaviours["acme/small"] = Behaviour(usage=False)
    assert budgeted.chat(part).status_code == 200
    prompt = budgeted.tokens("prompt")
    assert billed_at_least <= prompt <= billed_at_least * 1.2 + 100
    spend = budgeted.metric("zelvic_gateway_spend_usd_total")
    assert spend == pytest.approx(prompt * PRICE_IN + budgeted.tokens("completion") * PRICE_OUT)


def stream_and_leave(budgeted: Budgeted, description: str) -> int:
    """A stream whose tools hold `description`, left after its first line; its status."""
    tool = {**TOOL, "function": {**TOOL["function"], "description": description}}
    body = {
        "model": "zelvic",
        "messages": [{"role": "user", "content": "hello"}],
        "tools": [tool],
        "stream": True,
    }
    with budgeted.http.stream(
        "POST", "/v1/chat/completions", content=orjson.dumps(body),
        headers={"content-type": "application/json"},
    ) as answer:  # fmt: skip
        if answer.status_code == 200:
            next(answer.iter_lines())
        return answer.status_code


def test_streams_left_after_their_first_line_cannot_pass_the_budget(
    budgeted: Budgeted, upstreams: Upstreams
) -> None:
    """Tools of 30,000 characters ($0.0075 of prompt at $1 per million tokens), streamed and
    left after one line with no usage, over and over: each is counted at its whole prompt, so
    the $0.05 budget refuses after 7. 900,000 characters ($0.225) pass the budget in one
    request: refused at once, its prompt alone costing more than what is left."""
    upstreams.fake.behaviours["acme/small"] = Behaviour(chunks=20, usage=False)
    assert stream_and_leave(budgeted, "d" * 900_000) == 429
    statuses = [stream_and_leave(budgeted, "d" * 30_000) for _ in range(40)]
    served = statuses.count(200)
    assert statuses[:served] == [200] * served and 6 <= served <= 7
    spend = budgeted.metric("zelvic_gateway_spend_usd_total")
    assert 0.05 - 0.0075 <= spend <= 0.05 + 0.0075
    assert upstreams.fake.models_asked().count("acme/small") == served


@pytest.mark.parametrize(
    ("body", "param"),
    [
        ({"stream": 1}, "stream"),
        ({"stream": "yes"}, "stream"),
        ({"n": 16}, "n"),  # past max_choices
        ({"best_of": 9}, "best_of"),
        ({"n": 0}, "n"),
        ({"max_tokens": -1}, "max_tokens"),
        ({"max_completion_tokens": 1.5}, "max_completion_tokens"),
        ({"max_tokens": True}, "max_tokens"),
    ],
)
def test_members_an_upstream_bills_by_are_checked_before_anything_is_forwarded(
    budgeted: Budgeted, upstreams: Upstreams, body: dict[str, Any], param: str
) -> None:
    answer = budgeted.chat(**body)
    assert answer.status_code == 400 and answer.json()["error"]["param"] == param
    assert upstreams.fake.received == []


@pytest.mark.parametrize(("choices", "refused"), [(1, 0), (8, 2)])
def test_choices_multiply_the_reservation(
    budgeted: Budgeted, upstreams: Upstreams, choices: int, refused: int
) -> None:
    """5 requests at once for `choices` answers of 1,000 tokens each: one choice holds $0.003,
    8 hold $0.024, so of 5 requests at 8 choices the $0.05 budget admits 3 (the third holds
    the little left), and refuses 2."""
    upstreams.fake.behaviours["acme/small"] = Behaviour(stall=0.5)
    with ThreadPoolExecutor(max_workers=5) as pool:
        answers = list(pool.map(lambda _: budgeted.chat(n=choices, max_tokens=1000), range(5)))
    statuses = [answer.status_code for answer in answers]
    assert statuses.count(429) == refused and statuses.count(200) == 5 - refused


def test_an_absurd_output_limit_holds_nothing_and_the_models_limit_is_given_back_whole(
    budgeted: Budgeted, upstreams: Upstreams
) -> None:
    """max_tokens 2^64 - 1 is more than acme/small, the team's one model, allows: refused before
    anything is held. A request without max_tokens is admitted at the model's output limit, and
    after 300 of them the reservations have come back to exactly nothing (money is counted in
    whole nano-dollars)."""
    labels = (("client", "team-a"),)
    refused = budgeted.chat(max_tokens=2**64 - 1, max_completion_tokens=5)
    assert (refused.status_code, refused.json()["error"]["code"]) == (400, "no_capable_model")
    assert upstreams.fake.received == []
    for _ in range(300):
        answer = budgeted.chat(max_tokens=None)
        assert answer.status_code == 200, answer.text
    assert budgeted.metric("zelvic_gateway_budget_reserved_usd", labels) == 0
    assert budgeted.metric("zelvic_gateway_budget_spend_usd", labels) <= 0.05


def test_absurd_usage_is_clamped_counted_and_loses_no_other_record(
    budgeted: Budgeted, upstreams: Upstreams
) -> None:
    """An upstream reporting 2^63 prompt tokens is counted at 10^9, flagged, and the team's
    budget refuses after it; every other client's decisions and spend still reach the store."""
    upstreams.fake.behaviours["acme/small"] = Behaviour(prompt_tokens=2**63)
    assert budgeted.chat().status_code == 200
    assert budgeted.tokens("prompt") == MAX_REPORTED_TOKENS
    assert budgeted.metric("zelvic_gateway_usage_suspicious_total") == 1
    assert budgeted.chat().status_code == 429
    for _ in range(3):
        answer = budgeted.other.post("/v1/chat/completions", json={
            "model": "zelvic", "messages": [{"role": "user", "content": "hello"}],
        })  # fmt: skip
        assert answer.status_code == 200

    def stored() -> tuple[int, int]:
        with Store.open(budgeted.store_url) as store:
            rows = store.db.execute("SELECT COUNT(*), COUNT(DISTINCT client) FROM decisions")
        return int(rows[0][0]), int(rows[0][1])

    wait_until(lambda: stored() == (4, 2))


def test_an_answer_reported_at_no_tokens_is_priced_from_its_text(
    budgeted: Budgeted, upstreams: Upstreams
) -> None:
    text = "a long answer " * 50
    upstreams.fake.behaviours["acme/small"] = Behaviour(
        reply=lambda request: text, completion_tokens=0
    )
    assert budgeted.chat().status_code == 200
    assert budgeted.tokens("completion") == text_tokens(text) > 100
    assert budgeted.metric("zelvic_gateway_usage_suspicious_total") == 1
