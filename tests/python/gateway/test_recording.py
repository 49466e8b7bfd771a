"""Decisions recorded by a real gateway on loopback: an id on every routed answer, the record
of each in the store (SQLite and PostgreSQL), outcomes sent to /v1/feedback, and a store that
goes down while the gateway keeps answering."""

from __future__ import annotations

import math
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

import httpx
import numpy as np
import pytest
from starlette.testclient import TestClient
from store.reading import stored_decision, stored_outcome
from store.test_writer import locked

from gateway.conftest import ENVIRONMENT, KEY, Upstreams, gateway_config
from gateway.fakes import CHAT, MATH, MODELS, KeywordEmbedder, ServerThread
from gateway.fakes import profile_document as fake_profile
from zelvic.cli import main
from zelvic.config import ConfigError
from zelvic.gateway.app import create_app
from zelvic.gateway.state import Gateway
from zelvic.profiles import ProfileDocument, load_profile
from zelvic.store import Store, StoreError, connections, schema
from zelvic.store.ids import looks_like_id
from zelvic.toolkit.estimates import estimates_path, fit_estimates

pytestmark = pytest.mark.gateway

PRICES = {m.model_id: (m.cost_per_1m_input_tokens, m.cost_per_1m_output_tokens) for m in MODELS}


@dataclass
class Recorded:
    url: str
    store_url: str
    http: httpx.Client
    anonymous: httpx.Client

    def chat(self, text: str, model: str = "zelvic", **body: object) -> httpx.Response:
        messages = [{"role": "user", "content": text}]
        return self.http.post(
            "/v1/chat/completions", json={"model": model, "messages": messages, **body}
        )

    def metric(self, name: str) -> float:
        for line in self.http.get("/metrics").text.splitlines():
            if line.startswith(f"zelvic_gateway_store_{name} "):
                return float(line.split()[1])
        raise AssertionError(f"no metric {name}")

    def wait_for_rows(self, rows: int) -> None:
        wait_until(lambda: self.metric("rows_written_total") >= rows)


def wait_until(condition: Callable[[], bool], seconds: float = 20.0) -> None:
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("not reached in time")
        time.sleep(0.02)


@contextmanager
def serve_recorded(
    upstreams: Upstreams,
    tmp_path: Path,
    store: dict[str, object] | None,
    clients: dict[str, object] | None = None,
    **gateway_settings: object,
) -> Iterator[Recorded]:
    profile_path = tmp_path / "profile.json"
    profile_path.write_text(fake_profile().to_json())
    config = gateway_config(
        upstreams.fake_url,
        upstreams.budget_url,
        upstreams.refusing.port,
        store=store,
        clients=clients,
        **gateway_settings,
    )
    embedder = KeywordEmbedder()
    gateway = Gateway(config, profile_path, lambda name: embedder)
    with (
        ServerThread(create_app(gateway)) as server,
        httpx.Client(base_url=server.url, headers=KEY, timeout=20) as http,
        httpx.Client(base_url=server.url, timeout=20) as anonymous,
    ):
        yield Recorded(server.url, str((store or {}).get("url", "")), http, anonymous)
    gateway.close()


@pytest.fixture
def recorded(upstreams: Upstreams, tmp_path: Path, store_url: str) -> Iterator[Recorded]:
    upstreams.fake.reset()
    upstreams.budget.reset()
    with serve_recorded(upstreams, tmp_path, {"url": store_url, "migrate": True}) as served:
        yield served


def test_every_routed_answer_carries_a_decision_id_and_is_recorded(recorded: Recorded) -> None:
    whole = recorded.chat("some math please", model="zelvic:0")
    stream = recorded.chat("hello there", stream=True)
    by_prompt = recorded.http.post("/v1/route", json={"input": "math"})
    by_embedding = recorded.http.post("/v1/route", json={"embedding": [0.0, 1.0, 0.0, 0.0]})
    failed = recorded.chat("hello", zelvic={"models": ["far/remote"]})
    pinned = recorded.chat("hello", model="acme/small")
    assert [r.status_code for r in (whole, stream, by_prompt, by_embedding, failed, pinned)] == [
        200, 200, 200, 200, 502, 200,
    ]  # fmt: skip
    ids = [
        whole.headers["x-zelvic-decision-id"],
        stream.headers["x-zelvic-decision-id"],
        by_prompt.json()["decision_id"],
        by_embedding.json()["decision_id"],
        failed.headers["x-zelvic-decision-id"],
    ]
    assert all(looks_like_id(i) for i in ids) and len(set(ids)) == 5
    assert ids == sorted(ids)  # made one after the other, they sort in that order
    assert "x-zelvic-decision-id" not in pinned.headers  # not routed: nothing decided
    recorded.wait_for_rows(5)
    with Store.open(recorded.store_url) as store:
        chat, streamed, routed, embedded, broken = (stored_decision(store, i) for i in ids)
        assert store.stats().rows["decisions"] == 5
    assert chat is not None and streamed is not None and routed is not None
    assert embedded is not None and broken is not None
    assert (chat.kind, chat.chosen_model, chat.answering_model) == (
        "chat",
        "acme/large",
        "acme/large",
    )
    assert (chat.cluster_id, chat.cost_bias, chat.status, chat.fallbacks) == (0, 0.0, 200, 0)
    assert chat.candidates[0] == "acme/large" and len(chat.candidates) == 4
    assert (chat.prompt_tokens, chat.completion_tokens) == (3, 3)
    price_in, price_out = PRICES["acme/large"]
    assert chat.cost_usd == pytest.approx(3 * (price_in + price_out) / 1e6)
    assert chat.client == "TEST_CLIENT_KEY" and chat.latency_ms > 0
    assert chat.encoder == "test-keyword-embedder (fp32)"
    assert (streamed.kind, streamed.answering_model, streamed.cluster_id) == (
        "chat",
        "budget/tiny",
        1,
    )
    assert (routed.kind, routed.answering_model, routed.status) == ("route", None, None)
    assert routed.encoder is not None and embedded.encoder is None
    assert (broken.status, broken.answering_model, broken.fallbacks) == (502, None, 1)
    assert chat.profile_digest == routed.profile_digest and len(chat.clusters_digest) == 64


def test_feedback_is_validated_and_one_outcome_per_decision_is_kept(recorded: Recorded) -> None:
    decision_id = recorded.chat("math").headers["x-zelvic-decision-id"]
    for score in (0.25, 1):
        answer = recorded.http.post(
            "/v1/feedback", json={"decision_id": decision_id, "score": score}
        )
        assert answer.status_code == 200, answer.text
        assert answer.json() == {"decision_id": decision_id, "score": score, "recorded": True}
    unknown = recorded.http.post("/v1/feedback", json={"decision_id": "0" * 26, "score": 0.5})
    assert unknown.status_code == 404 and unknown.json()["error"]["code"] == "unknown_decision"
    for body, param in [
        ({"decision_id": decision_id, "score": 1.5}, "score"),
        ({"decision_id": decision_id, "score": -0.01}, "score"),
        ({"decision_id": decision_id, "score": "0.5"}, "score"),
        ({"decision_id": decision_id, "score": True}, "score"),
        ({"decision_id": decision_id}, "score"),
        ({"decision_id": "not-an-id", "score": 0.5}, "decision_id"),
        ({"score": 0.5}, "decision_id"),
    ]:
        answer = recorded.http.post("/v1/feedback", json=body)
        assert answer.status_code == 400, body
        assert answer.json()["error"]["param"] == param
    assert recorded.http.post("/v1/feedback", content=b"[1, 2]").status_code == 400
    anonymous = recorded.anonymous.post(
        "/v1/feedback", json={"decision_id": decision_id, "score": 0.0}
    )
    assert anonymous.status_code == 401
    with Store.open(recorded.store_url) as store:
        outcome = stored_outcome(store, decision_id)
    assert outcome is not None
    assert (outcome.score, outcome.source, outcome.client) == (1.0, "feedback", "TEST_CLIENT_KEY")


def test_feedback_only_from_the_decisions_own_client_or_an_admin(
    upstreams: Upstreams, tmp_path: Path, store_url: str
) -> None:
    """Outcomes feed refits: another client's outcome of a decision is answered exactly as one
    of an unknown decision, and nothing is recorded; an admin key may score any decision."""
    store = {"url": store_url, "migrate": True}
    with serve_recorded(upstreams, tmp_path, store, admin_keys_env=["TEST_BUDGET_KEY"]) as recorded:
        decision_id = recorded.chat("math").headers["x-zelvic-decision-id"]
        other = {"authorization": "Bearer client-key-2"}
        admin = {"authorization": f"Bearer {ENVIRONMENT['TEST_BUDGET_KEY']}"}

        def send(decision: str, score: float, headers: dict[str, str]) -> httpx.Response:
            body = {"decision_id": decision, "score": score}
            return recorded.anonymous.post("/v1/feedback", json=body, headers=headers)

        theirs = send(decision_id, 0.0, other)
        unknown = send("0" * 26, 0.0, other)
        assert theirs.status_code == unknown.status_code == 404
        assert theirs.json()["error"]["code"] == unknown.json()["error"]["code"]
        assert send(decision_id, 0.75, KEY).status_code == 200
        with Store.open(store_url) as opened:
            assert stored_outcome(opened, decision_id).score == 0.75
        assert send(decision_id, 0.5, admin).status_code == 200
        with Store.open(store_url) as opened:
            assert stored_outcome(opened, decision_id).score == 0.5


def test_without_a_store_answers_still_carry_ids_and_feedback_says_why_not(
    upstreams: Upstreams, tmp_path: Path
) -> None:
    with serve_recorded(upstreams, tmp_path, None) as recorded:
        decision_id = recorded.chat("math").headers["x-zelvic-decision-id"]
        answer = recorded.http.post("/v1/feedback", json={"decision_id": decision_id, "score": 1})
        assert answer.status_code == 503
        assert "no [store]" in answer.json()["error"]["message"]


def test_a_locked_sqlite_store_fails_no_request(
    upstreams: Upstreams, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(connections, "BUSY_TIMEOUT_SECONDS", 0.05)
    url = f"sqlite:///{tmp_path / 'zelvic.db'}"
    with serve_recorded(upstreams, tmp_path, {"url": url, "migrate": True}) as recorded:
        recorded.chat("warm up")
        recorded.wait_for_rows(1)
        with locked(url):
            answers = [recorded.chat(f"hello {i}") for i in range(20)]
            assert all(a.status_code == 200 for a in answers)
            wait_until(lambda: recorded.metric("rows_failed_total") > 0)
            decision_id = answers[-1].headers["x-zelvic-decision-id"]
            refused = recorded.http.post(
                "/v1/feedback", json={"decision_id": decision_id, "score": 1}
            )
            assert refused.status_code == 503
        after = recorded.chat("math again")
        wait_until(lambda: recorded.metric("rows_written_total") >= 2)
        with Store.open(url) as store:
            assert stored_decision(store, after.headers["x-zelvic-decision-id"]) is not None


def test_a_stopped_postgresql_server_fails_no_request(
    upstreams: Upstreams, tmp_path: Path, postgres_server
) -> None:
    url = postgres_server.new_database()
    with serve_recorded(upstreams, tmp_path, {"url": url, "migrate": True}) as recorded:
        recorded.chat("warm up")
        recorded.wait_for_rows(1)
        postgres_server.stop()
        try:
            answers = [recorded.chat(f"hello {i}") for i in range(10)]
            assert all(a.status_code == 200 for a in answers)
            wait_until(lambda: recorded.metric("rows_failed_total") > 0)
        finally:
            postgres_server.start()

        def written_again() -> bool:
            return recorded.chat("back").status_code == 200 and (
                recorded.metric("rows_written_total") >= 2
            )

        wait_until(written_again)
        assert math.isfinite(recorded.metric("rows_dropped_total"))


def test_a_store_of_a_newer_schema_stops_the_gateway_from_starting(tmp_path: Path) -> None:
    url = f"sqlite:///{tmp_path / 'zelvic.db'}"
    with Store.open(url, migrate=True) as store:
        store.db.execute(
            f"INSERT INTO {schema.VERSION_TABLE} (version, applied_ms) VALUES (?, 0)",
            [schema.LATEST + 1],
        )
    config = gateway_config("http://127.0.0.1:1", "http://127.0.0.1:1", 1, store={"url": url})
    profile_path = tmp_path / "profile.json"
    profile_path.write_text(fake_profile().to_json())
    embedder = KeywordEmbedder()
    gateway = Gateway(config, profile_path, lambda name: embedder)
    with pytest.raises(StoreError, match="newer than this zelvic"), TestClient(create_app(gateway)):
        pass  # the app's start-up fails, and the server with it
    gateway.close()


@pytest.mark.parametrize(
    ("table", "message"),
    [
        ({"url": "mysql://me@db/zelvic"}, "store.url: store mysql://me@db/zelvic: unknown scheme"),
        ({"url": "postgresql://me:pw@db/zelvic"}, "ZELVIC_STORE_PASSWORD"),
        ({}, "store.url: is required"),
        ({"url": "sqlite:///z.db", "migrate": "yes"}, "store.migrate: must be true or false"),
        (
            {"url": "sqlite:///z.db", "queue_size": 0},
            "store.queue_size: must be greater than or equal to 1, got 0",
        ),
        (
            {"url": "sqlite:///z.db", "retention_days": -1},
            "store.retention_days: must be greater than 0, got -1",
        ),
        ({"url": "sqlite:///z.db", "flush": 1}, "store.flush: unknown key"),
    ],
)
def test_store_settings_are_checked_at_start_up(table: dict[str, object], message: str) -> None:
    with pytest.raises(ConfigError, match=message) as raised:
        gateway_config("http://127.0.0.1:1", "http://127.0.0.1:1", 1, store=table)
    assert "me:pw" not in str(raised.value)


def test_outcomes_sent_to_the_gateway_move_the_cells_they_concern_in_a_refit(
    upstreams: Upstreams, tmp_path: Path
) -> None:
    url = f"sqlite:///{tmp_path / 'zelvic.db'}"
    with serve_recorded(upstreams, tmp_path, {"url": url, "migrate": True}) as recorded:
        served = tmp_path / "profile.json"
        document = fake_profile()
        # The profile's training evidence: 20 prompts per cluster, every model right on all.
        labels = np.repeat([0, 1], 20)
        fit_estimates(document, labels, np.zeros((40, 4)), 10.0).save(estimates_path(served))
        # Math prompts at bias 0 go to acme/large in cluster 0; users say each answer failed.
        for i in range(30):
            answer = recorded.chat(f"math {i}", model="zelvic:0")
            assert answer.headers["x-zelvic-model"] == "acme/large"
            feedback = {"decision_id": answer.headers["x-zelvic-decision-id"], "score": 0.0}
            assert recorded.http.post("/v1/feedback", json=feedback).status_code == 200
    refitted = tmp_path / "refit.json"
    assert main(["refit", str(served), "--store", url, "-o", str(refitted)]) == 0
    old = document.error_rates
    new = ProfileDocument.of(load_profile(refitted)).error_rates
    large = document.model_ids.index("acme/large")
    # 30 failures beside 20 right answers, shrunk toward the model's overall 30 of 70.
    assert new[MATH, large] == pytest.approx((30 + 10 * 30 / 70) / (50 + 10), abs=1e-6)
    assert new[CHAT, large] == pytest.approx(10 * (30 / 70) / 30, abs=1e-6)  # the prior only
    others = [j for j in range(len(document.models)) if j != large]
    np.testing.assert_array_equal(new[:, others], np.zeros((2, 3), np.float32))
    assert not np.array_equal(new[:, others], old[:, others])  # rebuilt from the evidence
