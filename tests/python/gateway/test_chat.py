"""Chat completions through the gateway, driven with the official `openai` client: what is
routed where, what reaches the upstream, streaming, fallbacks and the errors that end them."""

from __future__ import annotations

import threading
import time
from typing import NamedTuple

import openai
import pytest

from gateway.conftest import CLIENT_KEY, ENVIRONMENT, STALL, growth, metric_values
from gateway.fakes import CHAT, MATH, Behaviour

pytestmark = pytest.mark.gateway

CHAT_PATH = "/v1/chat/completions"

# What each profile model is called upstream (acme/large is renamed in the configuration).
UPSTREAM_NAME = {"acme/large": "large-v2"}


def upstream_name(model_id: str) -> str:
    return UPSTREAM_NAME.get(model_id, model_id)


def user(text: str) -> list[dict[str, str]]:
    return [{"role": "user", "content": text}]


@pytest.mark.parametrize(
    ("model", "options", "text", "answered", "cluster", "bias"),
    [
        ("zelvic", None, "some math please", "budget/tiny", MATH, 0.9),  # the profile's default
        ("zelvic:0", None, "some math please", "acme/large", MATH, 0.0),
        ("zelvic:0", None, "hello there", "acme/large", CHAT, 0.0),
        ("zelvic", {"cost_bias": 0}, "hello there", "acme/large", CHAT, 0.0),
        ("zelvic:0", {"cost_bias": 1.0}, "math", "budget/tiny", MATH, 1.0),  # member wins
        ("zelvic:0", {"models": ["acme/small", "budget/tiny"]}, "hi", "acme/small", CHAT, 0.0),
        ("zelvic:0", {"models": ["far/remote", "acme/small"]}, "hi", "acme/small", CHAT, 0.0),
    ],
)
def test_routed_answer_names_the_model_in_body_and_headers(
    stack, client, model, options, text, answered, cluster, bias
) -> None:
    extra = {"zelvic": options} if options else None
    raw = client.chat.completions.with_raw_response.create(
        model=model, messages=user(text), extra_body=extra
    )
    completion = raw.parse()
    assert completion.model == answered
    assert completion.choices[0].message.content == f"answer from {upstream_name(answered)}"
    assert raw.headers["x-zelvic-model"] == answered
    assert raw.headers["x-zelvic-cluster"] == str(cluster)
    assert float(raw.headers["x-zelvic-cost-bias"]) == pytest.approx(bias)
    assert raw.headers["x-zelvic-fallbacks"] == "0"
    assert float(raw.headers["x-zelvic-overhead-ms"]) > 0


def test_forwarded_body_and_keys(stack, client) -> None:
    """The body goes upstream unchanged but for `model` and the options member; the upstream's
    own key replaces the client's, which never leaves the gateway."""
    messages = [
        {"role": "system", "content": "be brief"},
        {"role": "user", "content": "math: 2 + 2?"},
    ]
    client.chat.completions.create(
        model="zelvic:0",
        messages=messages,
        temperature=0.25,
        max_tokens=7,
        user="someone",
        extra_body={"zelvic": {"cost_bias": 0.0}, "vendor_option": {"a": [1, 2.5, None]}},
    )
    (received,) = stack.fake.received
    assert received.body == {
        "model": "large-v2",
        "messages": messages,
        "temperature": 0.25,
        "max_tokens": 7,
        "user": "someone",
        "vendor_option": {"a": [1, 2.5, None]},
    }
    assert received.headers["authorization"] == f"Bearer {ENVIRONMENT['TEST_UPSTREAM_KEY']}"
    assert not any(CLIENT_KEY in value for value in received.headers.values())

    client.chat.completions.create(model="zelvic:1", messages=user("math"))
    (received,) = stack.budget.received  # budget/* has an upstream of its own, with its key
    assert received.headers["authorization"] == f"Bearer {ENVIRONMENT['TEST_BUDGET_KEY']}"


def test_a_named_profile_model_is_forwarded_without_routing(stack, client) -> None:
    embedded = len(stack.embedder.texts)
    raw = client.chat.completions.with_raw_response.create(
        model="acme/small", messages=user("some math")
    )
    assert raw.parse().model == "acme/small"
    assert raw.headers["x-zelvic-model"] == "acme/small"
    assert "x-zelvic-cluster" not in raw.headers
    assert len(stack.embedder.texts) == embedded  # nothing embedded, nothing routed
    assert stack.fake.models_asked() == ["acme/small"]


@pytest.mark.parametrize(
    ("messages", "routed_text", "cluster"),
    [
        ([{"role": "user", "content": "math"}, {"role": "user", "content": "hi"}], "hi", CHAT),
        (
            [
                {"role": "user", "content": "hello"},
                {"role": "assistant", "content": "hello"},
                {
                    "role": "user",
                    "content": [
                        {"type": "text", "text": "math"},
                        {"type": "image_url", "image_url": {"url": "data:,"}},
                        {"type": "text", "text": "sum"},
                    ],
                },
                {"role": "tool", "content": "42", "tool_call_id": "x"},
            ],
            "math\nsum",
            MATH,
        ),
    ],
)
def test_the_last_user_text_is_routed(stack, client, messages, routed_text, cluster) -> None:
    raw = client.chat.completions.with_raw_response.create(model="zelvic", messages=messages)
    assert stack.embedder.texts[-1] == routed_text
    assert raw.headers["x-zelvic-cluster"] == str(cluster)
    assert stack.embedder.threads[-1].startswith("zelvic-embed")  # off the event loop


def test_stream_is_relayed_chunk_by_chunk(stack, client) -> None:
    """The upstream sends each of its first chunks only once the client has the one before: a
    gateway that buffered any of them would never deliver it (the fake then ends the stream
    without the rest)."""
    gates = (threading.Event(), threading.Event())
    stack.fake.behaviours["acme/small"] = Behaviour(gates=gates)
    before = metric_values(stack)
    with client.chat.completions.with_streaming_response.create(
        model="zelvic:0",
        messages=user("hello"),
        stream=True,
        extra_body={"zelvic": {"models": ["acme/small"]}},
    ) as response:
        assert response.headers["x-zelvic-model"] == "acme/small"
        assert response.headers["x-zelvic-fallbacks"] == "0"
        assert float(response.headers["x-zelvic-overhead-ms"]) > 0
        chunks = iter(response.parse())
        received = []
        for gate in gates:
            received.append(next(chunks))
            gate.set()
        received.extend(chunks)
    assert [c.choices[0].delta.content for c in received] == ["part0 ", "part1 ", "part2 "]
    assert {c.model for c in received} == {"acme/small"}
    # Counted as the 200 it was; waiting for it also keeps its count out of the next test's.
    deadline = time.monotonic() + 10  # the request is counted as its stream's end is sent
    while time.monotonic() < deadline:
        after = metric_values(stack)
        if growth(before, after, "zelvic_gateway_requests_total", path=CHAT_PATH, status="200"):
            break
        time.sleep(0.01)
    assert growth(before, after, "zelvic_gateway_requests_total", path=CHAT_PATH, status="200") == 1


def test_a_stream_broken_after_its_first_chunk_ends_with_an_error_event(stack, client) -> None:
    """Once chunks reached the client no other model can take over: the client gets what was
    relayed, then an error."""
    stack.fake.behaviours["acme/small"] = Behaviour(break_after=1)
    received = []
    before = metric_values(stack)
    with pytest.raises(openai.APIError, match="mid-stream"):
        for chunk in client.chat.completions.create(
            model="acme/small", messages=user("hello"), stream=True
        ):
            received.append(chunk.choices[0].delta.content)
    assert received == ["part0 "]
    assert stack.fake.models_asked() == ["acme/small"]
    # Logged and counted as the failure it was, not as the 200 its header said.
    requests = "zelvic_gateway_requests_total"
    deadline = time.monotonic() + 10  # the request is counted as its stream's end is sent
    while time.monotonic() < deadline:
        after = metric_values(stack)
        if sum(growth(before, after, requests, path=CHAT_PATH, status=s) for s in ("200", "502")):
            break
        time.sleep(0.01)
    assert growth(before, after, requests, path=CHAT_PATH, status="502") == 1
    assert growth(before, after, requests, path=CHAT_PATH, status="200") == 0


class Fallback(NamedTuple):
    """A prompt and routing options, the failure set up (by upstream model name), the model that
    answers in the end and how many tries failed before it; `hasty` cases run on the gateway
    whose budget/* upstream gives up after SHORT_TIMEOUT seconds, and stall for STALL."""

    text: str
    options: dict[str, object]
    behaviours: dict[str, Behaviour]
    answered: str
    failed: int
    hasty: bool = False


# far/* listens nowhere (connection refused). "after 200" cases answer with a success status
# and headers, then fail before the body (a stream: before its first chunk), which no client
# has seen yet: another model can still take over.
FALLBACKS = {
    "500": Fallback(
        "hello", {"cost_bias": 0}, {"large-v2": Behaviour(status=500)}, "acme/small", 1
    ),
    "429": Fallback(
        "hello", {"cost_bias": 0}, {"large-v2": Behaviour(status=429)}, "acme/small", 1
    ),
    "timeout": Fallback(
        "math", {"cost_bias": 1}, {"budget/tiny": Behaviour(stall=STALL)}, "acme/small", 1, True
    ),
    "stall after 200": Fallback(
        "math",
        {"cost_bias": 1},
        {"budget/tiny": Behaviour(body_stall=STALL)},
        "acme/small",
        1,
        True,
    ),
    "break after 200": Fallback(
        "hello", {"cost_bias": 0}, {"large-v2": Behaviour(body_breaks=True)}, "acme/small", 1
    ),
    "200 not JSON": Fallback(
        "hello",
        {"cost_bias": 0},
        {"large-v2": Behaviour(body=b"<html>busy</html>")},
        "acme/small",
        1,
    ),
    "200 not an object": Fallback(
        "hello", {"cost_bias": 0}, {"large-v2": Behaviour(body=b'["ok"]')}, "acme/small", 1
    ),
    "refused": Fallback(
        "math", {"cost_bias": 0, "models": ["far/remote", "acme/small"]}, {}, "acme/small", 1
    ),
    "two failures": Fallback(
        "math", {"cost_bias": 0}, {"large-v2": Behaviour(status=502)}, "acme/small", 2
    ),
}


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "stream"])
@pytest.mark.parametrize("case", FALLBACKS)
def test_failed_upstreams_fall_back_to_the_alternatives(request, case, stream) -> None:
    text, options, behaviours, answered, failed, hasty = FALLBACKS[case]
    stack = request.getfixturevalue("hasty" if hasty else "stack")
    stack.fake.behaviours.update(behaviours)
    stack.budget.behaviours.update(behaviours)
    with stack.client.chat.completions.with_streaming_response.create(
        model="zelvic", messages=user(text), stream=stream, extra_body={"zelvic": options}
    ) as response:
        assert response.headers["x-zelvic-model"] == answered
        assert response.headers["x-zelvic-fallbacks"] == str(failed)
        if stream:
            chunks = list(response.parse())
            assert [c.choices[0].delta.content for c in chunks] == ["part0 ", "part1 ", "part2 "]
            assert {c.model for c in chunks} == {answered}
        else:
            assert response.parse().model == answered


def test_upstream_client_errors_are_passed_through_without_fallback(stack) -> None:
    stack.fake.behaviours["large-v2"] = Behaviour(status=400)
    http = stack.http
    response = http.post(
        "/v1/chat/completions", json={"model": "zelvic:0", "messages": user("hello")}
    )
    assert response.status_code == 400
    assert response.json() == {"error": {"message": "fake 400", "type": "fake"}}
    assert response.headers["x-zelvic-model"] == "acme/large"
    assert stack.fake.models_asked() == ["large-v2"]


@pytest.mark.parametrize(
    ("model", "tried"),
    [
        # max_fallbacks 2: three tries, the fourth model of the route is never asked.
        ("zelvic:0", ["acme/large", "acme/small", "budget/tiny"]),
        # A named model has no alternatives; one that cannot be reached (far/* listens nowhere)
        # is a 502 too (its error answers are relayed as sent: test_upstream_outcomes.py).
        ("far/remote", ["far/remote"]),
    ],
)
def test_all_upstreams_failing_is_a_502_naming_the_models_tried(stack, client, model, tried):
    for name in ("large-v2", "acme/small"):
        stack.fake.behaviours[name] = Behaviour(status=500)
    stack.budget.behaviours["budget/tiny"] = Behaviour(status=503)
    with pytest.raises(openai.APIStatusError) as caught:
        client.chat.completions.create(model=model, messages=user("hello"))
    error = caught.value
    assert error.status_code == 502
    assert error.response.headers["x-zelvic-fallbacks"] == str(len(tried))
    message = error.response.json()["error"]["message"]
    assert [
        m for m in ("acme/large", "acme/small", "budget/tiny", "far/remote") if m in message
    ] == (tried)
    assert stack.upstream_requests() == len([m for m in tried if not m.startswith("far/")])
