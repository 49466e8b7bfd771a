"""Routing only to models that can answer, on a real gateway on loopback: the fake upstreams
refuse what their model cannot do (a 400, as providers do), and the gateway, told what each
model can do, never sends them such a request; told nothing, it routes as before."""

from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from gateway.conftest import ENVIRONMENT, KEY, Upstreams, growth, metric_values
from gateway.fakes import Behaviour
from gateway.processes import gateway_process
from gateway.test_recording import Recorded, serve_recorded
from gateway.test_shadow import serve_shadowed, stored, wait_until
from zelvic.gateway.capabilities import Capabilities
from zelvic.gateway.needs import IMAGE_TOKENS, Needs

pytestmark = pytest.mark.gateway

CHAT_PATH = "/v1/chat/completions"
TEAM = {"authorization": f"Bearer {ENVIRONMENT['TEST_TEAM_KEY']}"}

# What each model can do, as the [model] tables declare it and its fake upstream enforces it.
# At the default bias a prompt goes to budget/tiny first, then acme/small, far/remote (which
# refuses connections) and acme/large.
DECLARED: dict[str, object] = {
    "acme/large": {"name": "large-v2", "context_window": 128_000, "tools": True, "vision": True},
    "acme/small": {"vision": False},
    "budget/tiny": {
        "tools": False, "vision": False, "json_schema": False, "context_window": 4096,
        "max_output_tokens": 1000,
    },
    "far/remote": {"vision": False},
}  # fmt: skip
ENFORCED = {  # by upstream model name
    "large-v2": Behaviour(context_window=128_000),
    "acme/small": Behaviour(vision=False),
    "budget/tiny": Behaviour(
        tools=False, vision=False, json_schema=False, context_window=4096, max_output_tokens=1000
    ),
}
TOOL = {"type": "function", "function": {"name": "add", "parameters": {"type": "object"}}}
IMAGE = {"type": "image_url", "image_url": {"url": "data:image/png;base64,iVBORw0KGgo="}}
SCHEMA = {"type": "json_schema", "json_schema": {"name": "answer", "schema": {"type": "object"}}}
EARLIER_TOOL_CALL = [
    {"role": "user", "content": "add 2 and 3"},
    {"role": "assistant", "tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "add", "arguments": "{}"}}]},
    {"role": "tool", "tool_call_id": "c1", "content": "5"},
    {"role": "user", "content": "thanks, and now?"},
]  # fmt: skip


def user(content: object) -> list[dict[str, Any]]:
    return [{"role": "user", "content": content}]


# A request's need, the body that has it, the model able to answer it first in the route, and
# the capability that narrowed its candidates.
NEEDS = {
    "tools": ({"messages": user("hello"), "tools": [TOOL]}, "acme/small", "tools"),
    "earlier tool calls": ({"messages": EARLIER_TOOL_CALL}, "acme/small", "tools"),
    "image": (
        {"messages": user([{"type": "text", "text": "what is this?"}, IMAGE])},
        "acme/large",
        "vision",
    ),
    "json_schema": ({"messages": user("hello"), "response_format": SCHEMA}, "acme/small",
                    "json_schema"),
    "long prompt": ({"messages": user("hello " * 5000)}, "acme/small", "context_window"),
    "max_tokens": ({"messages": user("hello"), "max_tokens": 2000}, "acme/small",
                   "max_output_tokens"),
}  # fmt: skip


@pytest.fixture(scope="module")
def gateways(upstreams: Upstreams, tmp_path_factory: pytest.TempPathFactory) -> Iterator[
    dict[bool, Recorded]
]:  # fmt: skip
    """Two gateways in front of the same fakes: with the capabilities declared, and without."""
    clients = {"team-a": {"key_env": "TEST_TEAM_KEY", "models": ["acme/small", "budget/tiny"]}}
    with (
        serve_recorded(upstreams, tmp_path_factory.mktemp("declared"), None, clients,
                       models=DECLARED) as declared,
        serve_recorded(upstreams, tmp_path_factory.mktemp("undeclared"), None) as undeclared,
    ):  # fmt: skip
        yield {True: declared, False: undeclared}


@pytest.fixture
def enforced(upstreams: Upstreams) -> Upstreams:
    for fake in (upstreams.fake, upstreams.budget):
        fake.reset()
        fake.behaviours.update(ENFORCED)
    return upstreams


def asked(upstreams: Upstreams) -> list[str]:
    return upstreams.fake.models_asked() + upstreams.budget.models_asked()


@pytest.mark.parametrize("need", NEEDS)
def test_a_request_reaches_only_models_able_to_answer_it(
    gateways: dict[bool, Recorded], enforced: Upstreams, need: str
) -> None:
    body, able, capability = NEEDS[need]
    served = gateways[True]
    before = metric_values(served)  # type: ignore[arg-type]
    answer = served.http.post(CHAT_PATH, json={"model": "zelvic", **body})
    assert answer.status_code == 200, answer.text
    assert answer.headers["x-zelvic-model"] == able
    assert answer.headers["x-zelvic-fallbacks"] == "0"
    assert asked(enforced) == [{"acme/large": "large-v2"}.get(able, able)]
    after = metric_values(served)  # type: ignore[arg-type]
    narrowed = "zelvic_gateway_capability_narrowed_total"
    assert growth(before, after, narrowed, capability=capability) == 1


@pytest.mark.parametrize("need", NEEDS)
def test_without_declarations_the_route_is_as_before(
    gateways: dict[bool, Recorded], enforced: Upstreams, need: str
) -> None:
    """The router's first choice is asked, refuses, and its refusal is relayed as sent."""
    body, _, _ = NEEDS[need]
    answer = gateways[False].http.post(CHAT_PATH, json={"model": "zelvic", **body})
    assert answer.status_code == 400
    assert answer.headers["x-zelvic-model"] == "budget/tiny"
    assert answer.json()["error"]["message"].startswith("this model")  # the fake's refusal
    assert asked(enforced) == ["budget/tiny"]


@pytest.mark.parametrize(
    ("body", "headers", "param", "message"),
    [
        (
            {"messages": user([{"type": "text", "text": "hi"}, IMAGE]),
             "zelvic": {"models": ["acme/small", "budget/tiny"]}},
            KEY, "messages", "it needs image input (acme/small and budget/tiny lack it)",
        ),
        (  # the client's own models
            {"messages": user([{"type": "text", "text": "hi"}, IMAGE])},
            TEAM, "messages", "it needs image input (acme/small and budget/tiny lack it)",
        ),
        (
            {"messages": user("hi"), "tools": [TOOL], "zelvic": {"models": ["budget/tiny"]}},
            KEY, "tools", "it needs tool calling (budget/tiny lacks it)",
        ),
        (
            {"messages": user("hello " * 5000), "max_tokens": 500,
             "zelvic": {"models": ["budget/tiny"]}},
            KEY, "messages", "tokens for its prompt (estimated low) and max_tokens (budget/tiny "
            "has 4,096)",
        ),
        (
            {"messages": user("hi"), "max_completion_tokens": 2000, "response_format": SCHEMA,
             "zelvic": {"models": ["budget/tiny"]}},
            KEY, "response_format", "it needs structured output to a json_schema (budget/tiny "
            "lacks it) and 2,000 output tokens (budget/tiny allows 1,000)",
        ),
    ],
)  # fmt: skip
def test_a_request_no_model_can_serve_is_refused_naming_its_need(
    gateways: dict[bool, Recorded],
    enforced: Upstreams,
    body: dict[str, object],
    headers: dict[str, str],
    param: str,
    message: str,
) -> None:
    served = gateways[True]
    before = metric_values(served)  # type: ignore[arg-type]
    refused = served.http.post(CHAT_PATH, json={"model": "zelvic", **body}, headers=headers)
    assert refused.status_code == 400
    error = refused.json()["error"]
    assert (error["code"], error["param"]) == ("no_capable_model", param)
    assert message in error["message"]
    assert asked(enforced) == []
    after = metric_values(served)  # type: ignore[arg-type]
    assert growth(before, after, "zelvic_gateway_no_capable_model_total") == 1


def test_a_pinned_model_is_sent_the_request_as_asked(
    gateways: dict[bool, Recorded], enforced: Upstreams
) -> None:
    body = {"model": "budget/tiny", "messages": user("hi"), "tools": [TOOL]}
    answer = gateways[True].http.post(CHAT_PATH, json=body)
    assert answer.status_code == 400  # its own refusal, relayed
    assert "does not support tools" in answer.text
    assert asked(enforced) == ["budget/tiny"]


def test_shadow_grading_grades_only_models_able_to_answer(
    upstreams: Upstreams, tmp_path: Path
) -> None:
    """Its answers are asked without the tools, which budget/tiny would take: it could not
    have answered the request, so it is not graded for it (far/remote refuses connections)."""
    store_url = f"sqlite:///{tmp_path / 'zelvic.db'}"
    with serve_shadowed(upstreams, tmp_path, store_url, model_tables=DECLARED) as served:
        served.chat("hello", tools=[TOOL])
        wait_until(lambda: served.settled() == 1)
        served.store_written(1)
    (graded,) = stored(store_url)
    assert set(graded.grades) == {"acme/large", "acme/small"}


@pytest.mark.parametrize(
    ("prompt_tokens", "images", "max_output", "kept"),
    [
        (1_200, 0, None, True),  # the estimate passes the window by a fifth: kept
        (1_300, 0, None, False),  # by more than a quarter: left out
        (2 * IMAGE_TOKENS + 100, 2, None, True),  # images count low: 80 + 2 x 85 tokens
        (800, 0, 300, True),  # 640 + 300
        (800, 0, 400, False),  # 640 + 400
    ],
)
def test_the_context_window_is_checked_on_a_low_estimate(
    prompt_tokens: int, images: int, max_output: int | None, kept: bool
) -> None:
    """The estimate errs high (for money); a model is left out only when the request surely
    does not fit its window."""
    from zelvic.config.settings import ModelSettings

    capabilities = Capabilities({"a/b": ModelSettings(context_window=1_000)}, ["a/b", "c/d"])
    needs = Needs(prompt_tokens, max_output, 1, False, images, False)
    ruled = dict(capabilities.ruled_out(needs))
    assert ("context_window" not in ruled) == kept
    if not kept:
        assert ruled["context_window"] == {"a/b"}


def test_the_start_up_line_lists_the_declared_capabilities(
    tmp_path: Path, upstreams: Upstreams
) -> None:
    config = (
        f'[upstream.default]\nbase_url = "{upstreams.fake_url}/v1"\n'
        f'[model."budget/tiny"]\ncontext_window = 4096\ntools = false\nvision = false\n'
    )
    with gateway_process(tmp_path, config) as running:
        line = running.seen[-1]
    assert "capabilities: budget/tiny (context 4,096, no tools, no vision); models not " in line
