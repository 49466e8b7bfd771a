"""Named clients on a real gateway: a client routes only among the models it is allowed, is
refused the others, and its decisions are recorded under its name."""

from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path

import pytest
from store.reading import stored_decision

from gateway.conftest import ENVIRONMENT, Upstreams
from gateway.test_recording import Recorded, serve_recorded
from zelvic.store import Store

pytestmark = pytest.mark.gateway

TEAM = {"authorization": f"Bearer {ENVIRONMENT['TEST_TEAM_KEY']}"}
ALLOWED = ["acme/small", "budget/tiny"]


@pytest.fixture
def served(upstreams: Upstreams, tmp_path: Path) -> Iterator[Recorded]:
    upstreams.fake.reset()
    upstreams.budget.reset()
    store = {"url": f"sqlite:///{tmp_path / 'zelvic.db'}", "migrate": True}
    clients = {"team-a": {"key_env": "TEST_TEAM_KEY", "models": ALLOWED}}
    with serve_recorded(upstreams, tmp_path, store, clients) as recorded:
        yield recorded


def chat(served: Recorded, model: str, headers: dict[str, str], **body: object):
    messages = [{"role": "user", "content": "some math please"}]
    return served.http.post(
        "/v1/chat/completions",
        json={"model": model, "messages": messages, **body},
        headers=headers,
    )


def test_a_client_routes_among_its_allowed_models_only(served: Recorded) -> None:
    # At bias 0 a math prompt goes to acme/large; the team may not use it.
    team = chat(served, "zelvic:0", TEAM)
    legacy = chat(served, "zelvic:0", {})
    assert (team.status_code, legacy.status_code) == (200, 200)
    assert team.headers["x-zelvic-model"] == "acme/small"
    assert legacy.headers["x-zelvic-model"] == "acme/large"
    routed = served.http.post("/v1/route", json={"input": "math", "cost_bias": 0}, headers=TEAM)
    assert routed.json()["selected_model"] == "acme/small"
    assert set(routed.json()["alternatives"]) <= set(ALLOWED)
    narrowed = chat(served, "zelvic:0", TEAM, zelvic={"models": ["budget/tiny"]})
    assert narrowed.headers["x-zelvic-model"] == "budget/tiny"
    served.wait_for_rows(4)
    with Store.open(served.store_url) as store:
        team_record = stored_decision(store, team.headers["x-zelvic-decision-id"])
        legacy_record = stored_decision(store, legacy.headers["x-zelvic-decision-id"])
    assert team_record is not None and legacy_record is not None
    assert (team_record.client, legacy_record.client) == ("team-a", "TEST_CLIENT_KEY")


@pytest.mark.parametrize(
    ("path", "body", "param"),
    [
        ("/v1/chat/completions", {"model": "acme/large"}, "model"),
        ("/v1/chat/completions", {"model": "zelvic", "zelvic": {"models": ["acme/large"]}},
         "zelvic.models"),
        ("/v1/route", {"models": ["acme/small", "far/remote"]}, "models"),
    ],
)  # fmt: skip
def test_a_model_the_client_may_not_use_is_refused(
    served: Recorded, upstreams: Upstreams, path: str, body: dict[str, object], param: str
) -> None:
    prompt = {"messages": [{"role": "user", "content": "hi"}]}
    refused = served.http.post(path, json={**prompt, **body}, headers=TEAM)
    assert refused.status_code == 403
    error = refused.json()["error"]
    assert (error["code"], error["param"], error["type"]) == (
        "model_not_allowed",
        param,
        "permission_error",
    )
    assert "acme/small, budget/tiny" in error["message"]
    assert len(upstreams.fake.received) + len(upstreams.budget.received) == 0
    allowed = served.http.post(path, json={**prompt, **body})  # the other client may
    assert allowed.status_code == 200
