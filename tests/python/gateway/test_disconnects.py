"""A client that leaves before its answer ended: the gateway ends the upstream call at once,
tries no other model, and logs and counts the request as 499."""

from __future__ import annotations

import socket
import threading
import time
from collections.abc import Callable
from urllib.parse import urlsplit

import orjson
import pytest

from gateway.conftest import CLIENT_KEY, growth, metric_values
from gateway.fakes import Behaviour

pytestmark = pytest.mark.gateway

CHAT = "/v1/chat/completions"
BOUND = 20.0  # seconds any wait below may take before the test gives up


def wait_until(condition: Callable[[], bool], what: str) -> None:
    deadline = time.monotonic() + BOUND
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"never happened: {what}")
        time.sleep(0.01)


def request_and_leave(url: str, body: dict[str, object], leave: Callable[[bytes], bool]) -> None:
    """Sends a chat request on a connection of its own and closes it as soon as `leave` holds
    for what has arrived so far."""
    address = urlsplit(url)
    payload = orjson.dumps(body)
    head = (
        f"POST {CHAT} HTTP/1.1\r\nhost: {address.netloc}\r\n"
        f"authorization: Bearer {CLIENT_KEY}\r\ncontent-type: application/json\r\n"
        f"content-length: {len(payload)}\r\n\r\n"
    )
    with socket.create_connection((address.hostname, address.port), timeout=BOUND) as sock:
        sock.sendall(head.encode() + payload)
        received = b""
        sock.setblocking(False)
        deadline = time.monotonic() + BOUND
        while not leave(received):
            if time.monotonic() > deadline:
                raise AssertionError(f"the client never saw what it waited for: {received!r}")
            try:
                received += sock.recv(65536)
            except BlockingIOError:
                time.sleep(0.01)


@pytest.mark.parametrize(
    ("stream", "behaviour", "leave_once"),
    [
        (False, Behaviour(hang=True), "asked"),
        (True, Behaviour(hang=True), "asked"),  # before the first chunk
        (True, Behaviour(gates=(threading.Event(),)), "first chunk"),
    ],
    ids=["whole", "stream before its first chunk", "stream after its first chunk"],
)
def test_a_client_that_leaves_ends_the_upstream_call_and_every_fallback(
    stack, stream, behaviour, leave_once
) -> None:
    before = metric_values(stack)
    stack.fake.behaviours["large-v2"] = behaviour
    body = {"model": "zelvic:0", "messages": [{"role": "user", "content": "hi"}], "stream": stream}

    def leave(received: bytes) -> bool:
        if leave_once == "asked":
            return bool(stack.fake.received)
        return b"part0" in received

    request_and_leave(stack.url, body, leave)
    wait_until(lambda: bool(stack.fake.abandoned), "the upstream call ended")

    def counted() -> bool:
        after = metric_values(stack)
        chat = [
            key
            for key in after
            if key[0] == "zelvic_gateway_requests_total" and ("path", CHAT) in key[1]
        ]
        return sum(after[key] - before.get(key, 0.0) for key in chat) >= 1

    wait_until(counted, "the request was counted")
    after = metric_values(stack)
    assert growth(before, after, "zelvic_gateway_requests_total", path=CHAT, status="499") == 1
    assert stack.fake.abandoned == ["large-v2"]
    assert stack.fake.models_asked() == ["large-v2"]  # no other model was tried
    assert growth(before, after, "zelvic_gateway_fallbacks_total") == 0
