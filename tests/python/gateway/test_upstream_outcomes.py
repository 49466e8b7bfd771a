"""What an upstream's answer makes of a try, driven through the gateway against fake upstreams
that misbehave on purpose: answers too large to read, refused credentials, rate limits, and
the headers and bodies a client gets to see."""

from __future__ import annotations

import threading
import time
from email.utils import formatdate

import openai
import pytest

from gateway.conftest import growth, metric_values
from gateway.fakes import Behaviour

pytestmark = pytest.mark.gateway

CHAT = "/v1/chat/completions"


def user(text: str) -> list[dict[str, str]]:
    return [{"role": "user", "content": text}]


# ==== Answers over max_response_bytes (16384 in the test gateway)


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "stream"])
def test_an_answer_too_large_before_anything_was_sent_falls_back(stack, client, stream) -> None:
    """Neither a whole answer nor a stream's first line is read past the limit: the try fails
    and the next model answers."""
    before = metric_values(stack)
    stack.fake.behaviours["large-v2"] = Behaviour(padding=20_000)
    with client.chat.completions.with_streaming_response.create(
        model="zelvic:0", messages=user("hello"), stream=stream
    ) as response:
        assert response.headers["x-zelvic-model"] == "acme/small"
        assert response.headers["x-zelvic-fallbacks"] == "1"
        if stream:
            assert [c.model for c in response.parse()] == ["acme/small"] * 3
        else:
            assert response.parse().model == "acme/small"
    after = metric_values(stack)
    reason = {"model": "acme/large", "reason": "too large"}
    assert growth(before, after, "zelvic_gateway_upstream_errors_total", **reason) == 1
    assert stack.fake.models_asked() == ["large-v2", "acme/small"]


def test_a_stream_that_grows_too_large_ends_with_an_error_event(stack, client) -> None:
    """Three events of about 7 KB, each sent once the client has the one before: the third
    passes the limit after two reached the client."""
    gates = (threading.Event(), threading.Event())
    stack.fake.behaviours["acme/small"] = Behaviour(padding=7_000, gates=gates)
    received = []
    with pytest.raises(openai.APIError, match="too large"):
        for chunk in client.chat.completions.create(
            model="acme/small", messages=user("hello"), stream=True
        ):
            received.append(chunk.choices[0].delta.content[:6])
            gates[len(received) - 1].set()
    assert received == ["part0 ", "part1 "]
    assert stack.fake.models_asked() == ["acme/small"]


# ==== An upstream that refuses the gateway's credentials

LEAKY = "Incorrect API key provided: Bearer upstream-secret"


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "stream"])
@pytest.mark.parametrize("status", [401, 403])
def test_refused_credentials_are_a_failed_try_and_the_next_model_answers(
    stack, client, status, stream
) -> None:
    before = metric_values(stack)
    stack.fake.behaviours["large-v2"] = Behaviour(status=status, message=LEAKY)
    with client.chat.completions.with_streaming_response.create(
        model="zelvic:0", messages=user("hello"), stream=stream
    ) as response:
        assert response.headers["x-zelvic-model"] == "acme/small"
        assert response.headers["x-zelvic-fallbacks"] == "1"
    after = metric_values(stack)
    reason = {"model": "acme/large", "reason": str(status)}
    assert growth(before, after, "zelvic_gateway_upstream_errors_total", **reason) == 1
    assert growth(before, after, "zelvic_gateway_fallbacks_total") == 1


@pytest.mark.parametrize(
    ("model", "tried"),
    [("acme/small", ["acme/small"]), ("zelvic:0", ["acme/large", "acme/small", "budget/tiny"])],
    ids=["named model", "routed"],
)
@pytest.mark.parametrize("status", [401, 403])
def test_refused_credentials_reach_the_client_as_a_502_never_as_the_upstream_body(
    stack, client, status, model, tried
) -> None:
    """The official client must not raise AuthenticationError (the user would blame their own
    key), and the upstream's message, which may quote the gateway's key, stays behind."""
    for name in ("large-v2", "acme/small"):
        stack.fake.behaviours[name] = Behaviour(status=status, message=LEAKY)
    stack.budget.behaviours["budget/tiny"] = Behaviour(status=status, message=LEAKY)
    with pytest.raises(openai.APIStatusError) as caught:
        client.chat.completions.create(model=model, messages=user("hello"))
    error = caught.value
    assert error.status_code == 502
    assert not isinstance(error, openai.AuthenticationError | openai.PermissionDeniedError)
    body = error.response.json()["error"]
    assert body["code"] == "upstream_failed"
    for model_id in tried:
        assert (
            f"{model_id} ({status}: its upstream refused the gateway's credentials)"
            in (body["message"])
        )
    assert "upstream-secret" not in error.response.text
    assert "Incorrect API key" not in error.response.text
    assert stack.upstream_requests() == len(tried)


# ==== Rate limits, and a named model's errors


def http_date_in(seconds: float) -> str:
    return formatdate(time.time() + seconds, usegmt=True)


@pytest.mark.parametrize(
    ("waits", "expected"),
    [
        (("30", "7", "date:120"), "7"),
        (("date:90", None, "45"), "45"),
        (("2.5", "garbage", None), "3"),  # rounded up: never earlier than asked
        ((None, None, None), None),
    ],
)
def test_every_try_rate_limited_is_a_429_with_the_shortest_wait(stack, waits, expected) -> None:
    behaviours = []
    for wait in waits:
        headers = {}
        if wait is not None:
            headers["retry-after"] = (
                http_date_in(float(wait[5:])) if wait.startswith("date:") else wait
            )
        behaviours.append(Behaviour(status=429, headers=headers))
    stack.fake.behaviours["large-v2"], stack.fake.behaviours["acme/small"] = behaviours[:2]
    stack.budget.behaviours["budget/tiny"] = behaviours[2]
    response = stack.http.post(CHAT, json={"model": "zelvic:0", "messages": user("hello")})
    assert response.status_code == 429
    assert response.headers.get("retry-after") == expected
    assert response.headers["x-zelvic-fallbacks"] == "3"
    error = response.json()["error"]
    assert error["code"] == "rate_limited"
    assert "acme/large (429), acme/small (429), budget/tiny (429)" in error["message"]


def test_rate_limits_mixed_with_other_failures_are_a_502(stack) -> None:
    stack.fake.behaviours["large-v2"] = Behaviour(status=429, headers={"retry-after": "5"})
    stack.fake.behaviours["acme/small"] = Behaviour(status=500)
    stack.budget.behaviours["budget/tiny"] = Behaviour(status=429)
    response = stack.http.post(CHAT, json={"model": "zelvic:0", "messages": user("hello")})
    assert response.status_code == 502
    assert "retry-after" not in response.headers


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "stream"])
@pytest.mark.parametrize(
    ("status", "headers"),
    [
        (429, {"retry-after": "30", "x-ratelimit-remaining-requests": "0"}),
        (503, {"retry-after": "120"}),
        (500, {}),
    ],
)
def test_a_named_model_error_is_relayed_as_sent(stack, status, headers, stream) -> None:
    """With no alternative to try, the upstream's own answer tells the client most."""
    before = metric_values(stack)
    stack.fake.behaviours["acme/small"] = Behaviour(
        status=status, headers=headers, message="slow down"
    )
    body = {"model": "acme/small", "messages": user("hello"), "stream": stream}
    response = stack.http.post(CHAT, json=body)
    assert response.status_code == status
    assert response.json() == {"error": {"message": "slow down", "type": "fake"}}
    assert {name: response.headers.get(name) for name in headers} == headers
    assert response.headers["x-zelvic-model"] == "acme/small"
    assert stack.fake.models_asked() == ["acme/small"]
    after = metric_values(stack)
    reason = {"model": "acme/small", "reason": str(status)}
    assert growth(before, after, "zelvic_gateway_upstream_errors_total", **reason) == 1


# ==== The upstream's headers

END_TO_END = {
    "x-request-id": "req-123",
    "request-id": "req-456",
    "x-ratelimit-remaining-requests": "99",
    "x-ratelimit-reset-tokens": "6ms",
}
KEPT_BEHIND = {
    "set-cookie": "session=abc",
    "keep-alive": "timeout=5",
    "x-internal-route": "shard-7",
    "x-zelvic-model": "forged",
}


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "stream"])
def test_the_upstream_end_to_end_headers_are_relayed_and_no_others(stack, stream) -> None:
    stack.fake.behaviours["acme/small"] = Behaviour(headers={**END_TO_END, **KEPT_BEHIND})
    body = {"model": "acme/small", "messages": user("hello"), "stream": stream}
    response = stack.http.post(CHAT, json=body)
    assert response.status_code == 200
    assert {name: response.headers.get(name) for name in END_TO_END} == END_TO_END
    assert response.headers["x-zelvic-model"] == "acme/small"
    for name in ("set-cookie", "keep-alive", "x-internal-route"):
        assert name not in response.headers
    media_type = "text/event-stream" if stream else "application/json"
    assert response.headers["content-type"].startswith(media_type)
    assert not stack.http.cookies


def test_a_redirect_is_relayed_with_its_location(stack) -> None:
    location = "https://elsewhere.example.invalid/v1/chat/completions"
    stack.fake.behaviours["acme/small"] = Behaviour(status=307, headers={"location": location})
    response = stack.http.post(CHAT, json={"model": "acme/small", "messages": user("hi")})
    assert response.status_code == 307
    assert response.headers["location"] == location
    assert stack.fake.models_asked() == ["acme/small"]  # not followed
