"""Conversations keep their model, on a real gateway on loopback: a conversation's later turns go
to the model that answered its first (their decisions recorded with its cluster), a new
conversation is routed afresh, and so is one that was idle too long or whose model it may no
longer use or that cannot serve the turn."""

from __future__ import annotations

import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import httpx
import pytest
from store.reading import stored_decision

from gateway.conftest import ENVIRONMENT, Upstreams, growth, metric_values
from gateway.fakes import CHAT, MATH, Behaviour
from gateway.test_recording import Recorded, serve_recorded
from zelvic.store import Store

pytestmark = pytest.mark.gateway

CHAT_PATH = "/v1/chat/completions"
# At this bias a math prompt goes to budget/tiny, any other to acme/small.
BIAS = "zelvic:0.5"
# budget/tiny cannot take images, and says so.
MODELS: dict[str, object] = {"acme/large": {"name": "large-v2"}, "budget/tiny": {"vision": False}}
IMAGE = {"type": "image_url", "image_url": {"url": "data:image/png;base64,iVBORw0KGgo="}}
STICKY = "zelvic_gateway_sticky_total"


def conversation(*turns: Any) -> list[dict[str, Any]]:
    """The user's turns, each answered."""
    messages: list[dict[str, Any]] = []
    for turn in turns:
        if messages:
            messages.append({"role": "assistant", "content": "an answer"})
        messages.append({"role": "user", "content": turn})
    return messages


def chat(
    served: Recorded, messages: list[dict[str, Any]], headers: dict[str, str] | None = None,
    **body: object,
) -> httpx.Response:  # fmt: skip
    answer = served.http.post(
        CHAT_PATH, json={"model": BIAS, "messages": messages, **body}, headers=headers or {}
    )
    assert answer.status_code == 200, answer.text
    return answer


@pytest.fixture
def served(upstreams: Upstreams, tmp_path: Path) -> Iterator[Recorded]:
    upstreams.fake.reset()
    upstreams.budget.reset()
    upstreams.budget.behaviours["budget/tiny"] = Behaviour(vision=False)
    store = {"url": f"sqlite:///{tmp_path / 'zelvic.db'}", "migrate": True}
    with serve_recorded(upstreams, tmp_path, store, models=MODELS, sticky_seconds=3600) as served:
        yield served


def test_a_conversation_keeps_its_model_and_its_first_decision(served: Recorded) -> None:
    before = metric_values(served)  # type: ignore[arg-type]
    first = chat(served, conversation("some math please"))
    assert (first.headers["x-zelvic-model"], first.headers["x-zelvic-cluster"]) == (
        "budget/tiny",
        str(MATH),
    )
    assert "x-zelvic-sticky" not in first.headers
    turns = ["some math please", "hello there", "and a story?", "thanks"]
    later = [chat(served, conversation(*turns[: n + 1])) for n in range(1, len(turns))]
    for answer in later:  # routed afresh, each would go to acme/small in the chat cluster
        assert answer.headers["x-zelvic-model"] == "budget/tiny"
        assert answer.headers["x-zelvic-sticky"] == "1"
        assert answer.headers["x-zelvic-cluster"] == str(MATH)
    # A new conversation, and the same opening from another client, are routed afresh.
    fresh = chat(served, conversation("hello there"))
    other_key = {"authorization": f"Bearer {ENVIRONMENT['TEST_CLIENT_KEY_2']}"}
    other = chat(served, conversation("some math please", "hello there"), other_key)
    for answer, model in ((fresh, "acme/small"), (other, "acme/small")):
        assert answer.headers["x-zelvic-model"] == model and "x-zelvic-sticky" not in answer.headers
    # A session header names the conversation whatever its messages.
    session = {"x-zelvic-session": "chat-42"}
    chat(served, conversation("some math please"), session)
    named = chat(served, conversation("hello there"), session)
    assert named.headers["x-zelvic-model"] == "budget/tiny" and named.headers["x-zelvic-sticky"]

    after = metric_values(served)  # type: ignore[arg-type]
    assert growth(before, after, STICKY, outcome="hit") == len(later) + 1
    assert growth(before, after, STICKY, outcome="new") == 4
    served.wait_for_rows(len(later) + 5)
    ids = [answer.headers["x-zelvic-decision-id"] for answer in (first, *later)]
    assert len(set(ids)) == len(ids)  # a decision per turn
    with Store.open(served.store_url) as store:
        records = [stored_decision(store, decision_id) for decision_id in ids]
    decided = records[0]
    assert decided is not None
    for record in records[1:]:
        assert record is not None
        assert (record.cluster_id, record.cluster_distance, record.cost_bias) == (
            decided.cluster_id,
            decided.cluster_distance,
            decided.cost_bias,
        )
        assert (record.chosen_model, record.answering_model) == ("budget/tiny", "budget/tiny")


@pytest.mark.parametrize(
    ("turn", "body"),
    [
        ("hello there", {"zelvic": {"models": ["acme/small", "acme/large"]}}),  # not allowed
        ([{"type": "text", "text": "hello there"}, IMAGE], {}),  # not able: an image
    ],
    ids=["disallowed", "unable"],
)
def test_a_conversation_leaves_a_model_it_may_no_longer_use(
    served: Recorded, upstreams: Upstreams, turn: object, body: dict[str, object]
) -> None:
    before = metric_values(served)  # type: ignore[arg-type]
    assert chat(served, conversation("some math please")).headers["x-zelvic-model"] == "budget/tiny"
    left = chat(served, conversation("some math please", turn), **body)
    assert left.headers["x-zelvic-model"] == "acme/small"  # routed afresh: the chat cluster
    assert (left.headers["x-zelvic-cluster"], "x-zelvic-sticky" in left.headers) == (
        str(CHAT),
        False,
    )
    # Its new model is the conversation's from then on.
    kept = chat(served, conversation("some math please", turn, "more math"))
    assert (kept.headers["x-zelvic-model"], kept.headers["x-zelvic-sticky"]) == ("acme/small", "1")
    assert upstreams.budget.models_asked() == ["budget/tiny"]  # never sent the image
    after = metric_values(served)  # type: ignore[arg-type]
    assert growth(before, after, STICKY, outcome="left") == 1


def test_an_idle_conversation_is_routed_afresh(upstreams: Upstreams, tmp_path: Path) -> None:
    upstreams.fake.reset()
    upstreams.budget.reset()
    with serve_recorded(upstreams, tmp_path, None, sticky_seconds=0.2) as served:
        before = metric_values(served)  # type: ignore[arg-type]
        assert chat(served, conversation("math")).headers["x-zelvic-model"] == "budget/tiny"
        time.sleep(0.5)  # idle past sticky_seconds
        later = chat(served, conversation("math", "hello there"))
        after = metric_values(served)  # type: ignore[arg-type]
    assert later.headers["x-zelvic-model"] == "acme/small"
    assert "x-zelvic-sticky" not in later.headers
    assert growth(before, after, STICKY, outcome="expired") == 1


def test_without_stickiness_every_turn_is_routed(upstreams: Upstreams, tmp_path: Path) -> None:
    upstreams.fake.reset()
    upstreams.budget.reset()
    with serve_recorded(upstreams, tmp_path, None) as served:
        chat(served, conversation("math"))
        later = chat(served, conversation("math", "hello there"))
    assert later.headers["x-zelvic-model"] == "acme/small"
    assert "x-zelvic-sticky" not in later.headers
