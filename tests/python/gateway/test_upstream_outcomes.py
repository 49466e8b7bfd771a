"""What an upstream's answer makes of a try, driven through the gateway against fake upstreams
that misbehave on purpose: answers too large to read, refused credentials, rate limits, and
the headers and bodies a client gets to see."""

from __future__ import annotations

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
    """Three events of about 7 KB: the third passes the limit after two reached the client."""
    stack.fake.behaviours["acme/small"] = Behaviour(padding=7_000)
    received = []
    with pytest.raises(openai.APIError, match="too large"):
        for chunk in client.chat.completions.create(
            model="acme/small", messages=user("hello"), stream=True
        ):
            received.append(chunk.choices[0].delta.content[:6])
    assert received == ["part0 ", "part1 "]
    assert stack.fake.models_asked() == ["acme/small"]
