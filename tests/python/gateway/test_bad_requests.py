"""Bad requests, sent as raw HTTP: each gets its OpenAI-style error and status, and none of it is
embedded or reaches an upstream."""

from __future__ import annotations

import orjson
import pytest

pytestmark = pytest.mark.gateway

CHAT = "/v1/chat/completions"
ROUTE = "/v1/route"
HELLO = [{"role": "user", "content": "hello"}]


def chat(**members: object) -> bytes:
    return orjson.dumps({"model": "zelvic", "messages": HELLO, **members})


# (path, body, status, param, code); `param` None means the error names no member.
CASES = {
    "malformed JSON": (CHAT, b'{"model": "zelvic", ', 400, None, "invalid_json"),
    "not an object": (CHAT, b"[1, 2]", 400, None, "invalid_json"),
    "no messages": (CHAT, b'{"model": "zelvic"}', 400, "messages", None),
    "empty messages": (CHAT, chat(messages=[]), 400, "messages", None),
    "messages not a list": (CHAT, chat(messages="hello"), 400, "messages", None),
    "message not an object": (CHAT, chat(messages=["hello"]), 400, "messages", None),
    "no user message": (
        CHAT,
        chat(messages=[{"role": "system", "content": "be brief"}]),
        400,
        "messages",
        None,
    ),
    "blank user text": (
        CHAT,
        chat(messages=[{"role": "user", "content": " \n"}]),
        400,
        "messages",
        None,
    ),
    "no text part": (
        CHAT,
        chat(messages=[{"role": "user", "content": [{"type": "image_url", "image_url": {}}]}]),
        400,
        "messages",
        None,
    ),
    "no model": (CHAT, orjson.dumps({"messages": HELLO}), 400, "model", None),
    "unknown model": (CHAT, chat(model="gpt-4o"), 404, "model", "model_not_found"),
    "bias above 1": (CHAT, chat(model="zelvic:1.5"), 400, "model", None),
    "bias below 0": (CHAT, chat(model="zelvic:-0.1"), 400, "model", None),
    "bias not a number": (CHAT, chat(model="zelvic:cheap"), 400, "model", None),
    "bias nan": (CHAT, chat(model="zelvic:nan"), 400, "model", None),
    # The bias in a model name is a plain decimal, nothing around it.
    "bias with blanks": (CHAT, chat(model="zelvic: 0.5\n"), 400, "model", None),
    "bias with a sign": (CHAT, chat(model="zelvic:+0.5"), 400, "model", None),
    "bias with an exponent": (CHAT, chat(model="zelvic:5e-1"), 400, "model", None),
    "bias with underscores": (CHAT, chat(model="zelvic:0_5"), 400, "model", None),
    "no user message has text": (
        CHAT,
        chat(
            messages=[
                {"role": "user", "content": " "},
                {"role": "assistant", "content": "an answer"},
                {"role": "user", "content": [{"type": "image_url", "image_url": {}}]},
            ]
        ),
        400,
        "messages",
        None,
    ),
    "member bias a string": (
        CHAT,
        chat(zelvic={"cost_bias": "0.3"}),
        400,
        "zelvic.cost_bias",
        None,
    ),
    "member bias a boolean": (
        CHAT,
        chat(zelvic={"cost_bias": True}),
        400,
        "zelvic.cost_bias",
        None,
    ),
    "member bias 2": (CHAT, chat(zelvic={"cost_bias": 2}), 400, "zelvic.cost_bias", None),
    "member not an object": (CHAT, chat(zelvic=0.3), 400, "zelvic", None),
    "member unknown key": (CHAT, chat(zelvic={"bias": 0.3}), 400, "zelvic", None),
    "unknown allowed id": (
        CHAT,
        chat(zelvic={"models": ["acme/small", "nope/missing"]}),
        400,
        "zelvic.models",
        "model_not_found",
    ),
    "empty allow-list": (CHAT, chat(zelvic={"models": []}), 400, "zelvic.models", None),
    "allow-list not a list": (
        CHAT,
        chat(zelvic={"models": "acme/small"}),
        400,
        "zelvic.models",
        None,
    ),
    "named model not allowed": (
        CHAT,
        chat(model="acme/large", zelvic={"models": ["acme/small"]}),
        400,
        "model",
        None,
    ),
    "route: two inputs": (
        ROUTE,
        orjson.dumps({"input": "hi", "embedding": [1, 0, 0, 0]}),
        400,
        None,
        None,
    ),
    "route: no input": (ROUTE, orjson.dumps({"cost_bias": 0.5}), 400, None, None),
    "route: blank input": (ROUTE, orjson.dumps({"input": "  "}), 400, "input", None),
    "route: embedding too short": (
        ROUTE,
        orjson.dumps({"embedding": [1, 0, 0]}),
        400,
        "embedding",
        None,
    ),
    "route: embedding of strings": (
        ROUTE,
        orjson.dumps({"embedding": ["1", "0", "0", "0"]}),
        400,
        "embedding",
        None,
    ),
    "route: embedding nested": (
        ROUTE,
        orjson.dumps({"embedding": [[1, 0, 0, 0]]}),
        400,
        "embedding",
        None,
    ),
    # The router refuses rows it cannot route; the gateway names the member.
    "route: embedding ragged": (
        ROUTE,
        orjson.dumps({"embedding": [1, [2, 3]]}),
        400,
        "embedding",
        None,
    ),
    "route: embedding zero": (
        ROUTE,
        orjson.dumps({"embedding": [0, 0, 0, 0]}),
        400,
        "embedding",
        None,
    ),
    "route: embedding overflows": (
        ROUTE,
        orjson.dumps({"embedding": [1e308] * 4}),
        400,
        "embedding",
        None,
    ),
    "route: unknown key": (
        ROUTE,
        orjson.dumps({"input": "hi", "stream": True}),
        400,
        "stream",
        None,
    ),
    "route: unknown allowed id": (
        ROUTE,
        orjson.dumps({"input": "hi", "models": ["nope/missing"]}),
        400,
        "models",
        "model_not_found",
    ),
    "route: bias 3": (ROUTE, orjson.dumps({"input": "hi", "cost_bias": 3}), 400, "cost_bias", None),
}


@pytest.mark.parametrize("case", CASES)
def test_bad_request_gets_its_error_and_reaches_nothing(stack, case) -> None:
    path, body, status, param, code = CASES[case]
    embedded = len(stack.embedder.texts)
    http = stack.http
    response = http.post(path, content=body, headers={"content-type": "application/json"})
    assert response.status_code == status, response.text
    error = response.json()["error"]
    assert set(error) == {"message", "type", "param", "code"}
    assert error["message"]
    assert (error["param"], error["code"]) == (param, code)
    assert len(stack.embedder.texts) == embedded
    assert stack.upstream_requests() == 0


def test_error_messages_name_what_is_wrong(stack) -> None:
    http = stack.http
    unknown = http.post(CHAT, content=chat(zelvic={"models": ["acme/small", "nope/missing"]}))
    short = http.post(ROUTE, json={"embedding": [1, 0, 0]})
    model = http.post(CHAT, content=chat(model="gpt-4o"))
    ragged = http.post(ROUTE, json={"embedding": [1, [2, 3]]})
    large = http.post(ROUTE, json={"embedding": [1e308] * 4})
    assert "nope/missing" in unknown.json()["error"]["message"]
    assert "acme/small" not in unknown.json()["error"]["message"]
    assert "3" in short.json()["error"]["message"] and "4" in short.json()["error"]["message"]
    assert "gpt-4o" in model.json()["error"]["message"]
    assert ragged.json()["error"]["message"].startswith("embedding must be numbers")
    assert "too large to normalise" in large.json()["error"]["message"]


@pytest.mark.parametrize("declared", [True, False], ids=["content-length", "chunked"])
def test_a_body_over_the_limit_is_413(stack, declared) -> None:
    """The limit (64 KiB here) holds whether or not the client declares the length."""
    body = chat(padding="x" * 70_000)
    content = body if declared else iter([body[:40_000], body[40_000:]])
    http = stack.http
    response = http.post(CHAT, content=content)
    assert response.status_code == 413
    assert response.json()["error"]["code"] == "body_too_large"
    assert stack.upstream_requests() == 0


def test_echoed_values_are_cut(stack) -> None:
    """A client's value is quoted in an error only in part: a 60 KB model name or key is not
    sent back whole, and control characters in it are escaped."""
    http = stack.http
    name = "gpt-" + "x" * 60_000 + "\n\x1b[31m"
    for body in (chat(model=name), chat(zelvic={name: 1}), chat(model=f"zelvic:{name}")):
        response = http.post(CHAT, content=body)
        assert response.status_code in (400, 404)
        message = response.json()["error"]["message"]
        assert len(response.content) < 2_000 and "more characters" in message
    route = http.post(ROUTE, json={"input": "hi", name: 1}).json()["error"]
    assert len(route["message"]) + len(route["param"]) < 2_000


def test_the_last_user_message_with_text_is_routed(stack) -> None:
    """An image-only follow-up routes on the user's earlier text."""
    messages = [
        {"role": "user", "content": [{"type": "text", "text": "math homework"}]},
        {"role": "assistant", "content": "Send a picture."},
        {"role": "user", "content": [{"type": "image_url", "image_url": {"url": "data:,"}}]},
    ]
    response = stack.http.post(ROUTE, json={"messages": messages, "cost_bias": 0})
    assert response.status_code == 200, response.text
    assert response.json()["cluster_id"] == 0  # "math" routes to cluster 0
    assert stack.embedder.texts[-1] == "math homework"
