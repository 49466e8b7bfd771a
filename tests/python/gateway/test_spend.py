"""Spend on a real gateway: each answer's cost from its usage at the answering model's prices,
in /metrics by model and client and in the store's day counters (read by `zelvic spend`); a
stream asks its upstream for usage and hides it from a client that did not ask; an answer
without usage is counted with an estimate, flagged."""

from __future__ import annotations

import json
import time
from collections.abc import Iterator
from pathlib import Path

import orjson
import pytest
from prometheus_client.parser import text_string_to_metric_families
from store.reading import stored_decision

from gateway.conftest import ENVIRONMENT, Upstreams
from gateway.fakes import MODELS, Behaviour
from gateway.test_recording import Recorded, serve_recorded, wait_until
from zelvic.calling.usage import text_tokens
from zelvic.cli import main
from zelvic.gateway.ledger import utc_day
from zelvic.store import DecisionRecord, Spend, Store

pytestmark = pytest.mark.gateway

PRICES = {m.model_id: (m.cost_per_1m_input_tokens, m.cost_per_1m_output_tokens) for m in MODELS}
TEAM = {"authorization": f"Bearer {ENVIRONMENT['TEST_TEAM_KEY']}"}


def cost(model: str, prompt: int, completion: int) -> float:
    price_in, price_out = PRICES[model]
    return (prompt * price_in + completion * price_out) / 1e6


@pytest.fixture
def served(upstreams: Upstreams, tmp_path: Path) -> Iterator[Recorded]:
    upstreams.fake.reset()
    upstreams.budget.reset()
    store = {"url": f"sqlite:///{tmp_path / 'zelvic.db'}", "migrate": True}
    with serve_recorded(
        upstreams, tmp_path, store, {"team-a": {"key_env": "TEST_TEAM_KEY"}}
    ) as recorded:
        yield recorded


def samples(served: Recorded, name: str) -> dict[tuple[tuple[str, str], ...], float]:
    text = served.http.get("/metrics").text
    return {
        tuple(sorted(sample.labels.items())): sample.value
        for family in text_string_to_metric_families(text)
        for sample in family.samples
        if sample.name == name
    }


def events(response) -> list[object]:
    return [
        orjson.loads(line[5:])
        for line in response.text.splitlines()
        if line.startswith("data:") and line[5:].strip() != "[DONE]"
    ]


def test_answers_are_paid_for_by_model_and_client(served: Recorded, upstreams: Upstreams) -> None:
    whole = served.chat("some math please", model="zelvic:0")  # acme/large, usage 3 + 3
    team = served.http.post(
        "/v1/chat/completions",
        json={"model": "acme/small", "messages": [{"role": "user", "content": "hi"}]},
        headers=TEAM,
    )
    stream = served.chat("hello there", stream=True)  # budget/tiny, 3 chunks: usage 3 + 3
    assert [r.status_code for r in (whole, team, stream)] == [200, 200, 200]
    assert stream.headers["x-zelvic-model"] == "budget/tiny"
    # The stream asked its upstream for usage; the client, which did not, sees none of it.
    asked = upstreams.budget.received[-1].body
    assert asked["stream_options"] == {"include_usage": True}
    chunks = events(stream)
    assert len(chunks) == 3 and all("usage" not in c and c["choices"] for c in chunks)
    assert "\n\n\n" not in stream.text
    spend = samples(served, "zelvic_gateway_spend_usd_total")
    assert spend[(("client", "TEST_CLIENT_KEY"), ("model", "acme/large"))] == pytest.approx(
        cost("acme/large", 3, 3)
    )
    assert spend[(("client", "team-a"), ("model", "acme/small"))] == pytest.approx(
        cost("acme/small", 3, 3)
    )
    assert spend[(("client", "TEST_CLIENT_KEY"), ("model", "budget/tiny"))] == pytest.approx(
        cost("budget/tiny", 3, 3)
    )
    tokens = samples(served, "zelvic_gateway_tokens_total")
    key = (("client", "team-a"), ("kind", "completion"), ("model", "acme/small"))
    assert tokens[key] == 3
    assert not samples(served, "zelvic_gateway_usage_estimated_total")
    wait_until(lambda: len(store_spend(served)) == 3)
    rows = {(s.client, s.model): s for s in store_spend(served)}
    assert rows[("team-a", "acme/small")].usd == pytest.approx(cost("acme/small", 3, 3))
    assert {s.day for s in rows.values()} == {utc_day(time.time())}
    assert all(s.requests == 1 and s.estimated == 0 for s in rows.values())
    written = "zelvic_gateway_store_spend_rows_written_total"
    wait_until(lambda: samples(served, written) == {(): 3.0})
    assert samples(served, "zelvic_gateway_store_spend_rows_failed_total") == {(): 0.0}

    # The stream was recorded at its first chunk; its usage, from its last, joins the record.
    def streamed() -> DecisionRecord | None:
        with Store.open(served.store_url) as store:
            return stored_decision(store, stream.headers["x-zelvic-decision-id"])

    wait_until(lambda: getattr(streamed(), "prompt_tokens", None) is not None)
    decision = streamed()
    assert decision is not None
    assert (decision.prompt_tokens, decision.completion_tokens) == (3, 3)
    assert decision.cost_usd == pytest.approx(cost("budget/tiny", 3, 3))


def store_spend(served: Recorded) -> list:
    with Store.open(served.store_url) as store:
        return store.spend.rows()


def test_a_client_that_asks_for_usage_gets_it(served: Recorded, upstreams: Upstreams) -> None:
    stream = served.chat("hello there", stream=True, stream_options={"include_usage": True})
    chunks = events(stream)
    assert chunks[-1]["choices"] == [] and chunks[-1]["usage"]["completion_tokens"] == 3
    assert chunks[-1]["model"] == "budget/tiny"
    assert all(c["usage"] is None for c in chunks[:-1])
    spend = samples(served, "zelvic_gateway_spend_usd_total")
    assert spend[(("client", "TEST_CLIENT_KEY"), ("model", "budget/tiny"))] == pytest.approx(
        cost("budget/tiny", 3, 3)
    )


@pytest.mark.parametrize("stream", [False, True])
def test_an_answer_without_usage_is_estimated_and_flagged(
    served: Recorded, upstreams: Upstreams, stream: bool
) -> None:
    """The prompt is counted at the estimate its request was admitted on: its whole body, the
    message's text and the JSON around it; the answer from its text."""
    upstreams.budget.behaviours["budget/tiny"] = Behaviour(usage=False)
    text = "hello there, " + "y" * 387  # 400 characters: 100 tokens
    answer = served.chat(text, stream=stream)
    assert answer.headers["x-zelvic-model"] == "budget/tiny"
    who = (("client", "TEST_CLIENT_KEY"), ("model", "budget/tiny"))
    estimated = samples(served, "zelvic_gateway_usage_estimated_total")
    assert estimated == {who: 1.0}
    completion = (
        sum(text_tokens(f"part{i} ") for i in range(3))
        if stream
        else text_tokens("answer from budget/tiny")
    )
    tokens = samples(served, "zelvic_gateway_tokens_total")
    prompt = tokens[(*who[:1], ("kind", "prompt"), *who[1:])]
    assert 100 < prompt < 130  # the text, and its request's JSON
    assert tokens[(*who[:1], ("kind", "completion"), *who[1:])] == completion
    spend = samples(served, "zelvic_gateway_spend_usd_total")
    assert spend[who] == pytest.approx(cost("budget/tiny", prompt, completion))
    wait_until(lambda: len(store_spend(served)) == 1)
    assert store_spend(served)[0].estimated == 1


def test_zelvic_spend_sums_the_days(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    url = f"sqlite:///{tmp_path / 'spend.db'}"
    with Store.open(url, migrate=True) as store:
        store.spend.add(
            [
                Spend("team-a", "acme/large", "2026-01-30", 1.5, 100, 50),
                Spend("team-a", "acme/large", "2026-02-01", 0.25, 10, 5, estimated=1),
                Spend("team-b", "acme/small", "2026-02-01", 0.125, 8, 4),
            ]
        )
    assert main(["spend", "--store", url, "--json"]) == 0
    rows = [json.loads(line) for line in capsys.readouterr().out.splitlines()]
    assert [(r["client"], r["model"], r["usd"], r["requests"]) for r in rows] == [
        ("team-a", "acme/large", 1.75, 2),
        ("team-b", "acme/small", 0.125, 1),
    ]
    assert main(["spend", "--store", url, "--client", "team-a", "--since", "2026-02-01"]) == 0
    out = capsys.readouterr().out
    assert "since 2026-02-01" in out and "0.250000" in out and "team-b" not in out
    assert main(["spend", "--store", url, "--since", "yesterday"]) == 1
    assert "--since: expected YYYY-MM-DD or Nd" in capsys.readouterr().err


def test_a_stream_cut_mid_way_is_recorded_with_its_failure(
    served: Recorded, upstreams: Upstreams
) -> None:
    """Recorded at its first chunk as the 200 its header said, the stream's decision ends with
    the 502 its client saw when its upstream broke off."""
    upstreams.budget.behaviours["budget/tiny"] = Behaviour(break_after=1)
    stream = served.chat("hello there", stream=True)
    assert stream.headers["x-zelvic-model"] == "budget/tiny"
    assert "mid-stream" in stream.text

    def status() -> int | None:
        with Store.open(served.store_url) as store:
            decision = stored_decision(store, stream.headers["x-zelvic-decision-id"])
        return None if decision is None else decision.status

    wait_until(lambda: status() == 502)
