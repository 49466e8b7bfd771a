"""Read deadlines and the connection cap of a gateway process, with raw sockets: a client that
sends nothing is closed, one that trickles its headers or its body is answered 408 and closed,
and past `max_connections` requests are answered 503."""

from __future__ import annotations

import socket
from collections.abc import Iterator
from contextlib import contextmanager

import httpx
import orjson
import pytest

from gateway.conftest import CLIENT_KEY
from gateway.processes import GatewayProcess, gateway_process

pytestmark = pytest.mark.gateway

HEADERS = (
    f"POST /v1/chat/completions HTTP/1.1\r\nhost: gateway\r\nauthorization: Bearer {CLIENT_KEY}\r\n"
)


def config(fake_url: str, **gateway: object) -> str:
    settings = "".join(f"{key} = {value}\n" for key, value in gateway.items())
    return (
        f'[upstream.default]\nbase_url = "{fake_url}/v1"\n'
        f'[gateway]\napi_keys_env = ["TEST_CLIENT_KEY"]\n{settings}'
    )


@contextmanager
def connection(gateway: GatewayProcess) -> Iterator[socket.socket]:
    host, port = gateway.url.removeprefix("http://").split(":")
    with socket.create_connection((host, int(port)), timeout=20) as sock:
        yield sock


def read_all(sock: socket.socket) -> bytes:
    """Everything the server sends until it closes the connection (a 20 s bound)."""
    received = b""
    while chunk := sock.recv(65536):
        received += chunk
    return received


@pytest.fixture(scope="module")
def strict(upstreams, tmp_path_factory) -> Iterator[GatewayProcess]:
    text = config(upstreams.fake_url, header_timeout_seconds=0.5, body_timeout_seconds=0.5)
    with gateway_process(tmp_path_factory.mktemp("deadlines"), text) as gateway:
        yield gateway


def test_a_connection_that_sends_nothing_is_closed(strict) -> None:
    with connection(strict) as sock:
        assert read_all(sock) == b""


@pytest.mark.parametrize(
    "sent",
    [
        b"POST /v1/chat/co",
        HEADERS.encode(),  # every header but the blank line that ends them
    ],
    ids=["request line", "headers"],
)
def test_headers_that_do_not_end_get_408_and_a_closed_connection(strict, sent) -> None:
    with connection(strict) as sock:
        sock.sendall(sent)
        answer = read_all(sock)
    assert answer.startswith(b"HTTP/1.1 408 ")
    assert orjson.loads(answer.partition(b"\r\n\r\n")[2])["error"]["code"] == "request_timeout"


@pytest.mark.parametrize("authorised", [True, False], ids=["read by the app", "refused unread"])
def test_a_body_that_does_not_arrive_gets_408_or_a_closed_connection(strict, authorised) -> None:
    headers = HEADERS if authorised else HEADERS.replace(CLIENT_KEY, "wrong")
    with connection(strict) as sock:
        sock.sendall(f"{headers}content-length: 100\r\n\r\n{{".encode())
        answer = read_all(sock)
    head, _, body = answer.partition(b"\r\n\r\n")
    if authorised:
        assert head.startswith(b"HTTP/1.1 408 ") and b"connection: close" in head.lower()
        assert orjson.loads(body)["error"]["code"] == "request_timeout"
    else:
        assert head.startswith(b"HTTP/1.1 401 ")  # answered at once; closed at the deadline


@pytest.fixture(scope="module")
def patient(upstreams, tmp_path_factory) -> Iterator[GatewayProcess]:
    """Deadlines far away, a short keep-alive, a small body limit."""
    text = config(
        upstreams.fake_url, header_timeout_seconds=60, body_timeout_seconds=60,
        keep_alive_seconds=1, max_body_bytes=1000,
    )  # fmt: skip
    with gateway_process(tmp_path_factory.mktemp("patient"), text) as gateway:
        yield gateway


@pytest.mark.parametrize(
    ("sent", "status"),
    [
        (HEADERS.replace(CLIENT_KEY, "wrong") + "content-length: 100\r\n\r\n{", b"401"),
        (HEADERS + "content-length: 5000\r\n\r\n{", b"413"),
        ("", None),  # an idle connection: nothing to answer
    ],
    ids=["unauthorised", "too large", "idle"],
)
def test_a_refused_or_idle_connection_is_freed_at_once_not_at_its_deadline(
    patient, sent: str, status: bytes | None
) -> None:
    """A body that will never be read, or a connection that never sends a request, does not
    hold its socket until the 60 s deadline: 1,000 of them would make every request wait."""
    with connection(patient) as sock:
        sock.settimeout(10)  # far below the deadlines: a connection left open raises here
        sock.sendall(sent.encode())
        answer = read_all(sock)
    if status is None:
        assert answer == b""
    else:
        assert answer.startswith(b"HTTP/1.1 " + status)
        assert b"connection: close" in answer.lower()


def test_a_prompt_request_is_untouched_by_the_deadlines(strict) -> None:
    body = {"model": "zelvic", "messages": [{"role": "user", "content": "math"}]}
    headers = {"authorization": f"Bearer {CLIENT_KEY}"}
    with httpx.Client(base_url=strict.url, headers=headers, timeout=20) as http:
        for _ in range(3):  # one kept-alive connection
            assert http.post("/v1/chat/completions", json=body).status_code == 200


def test_requests_past_the_connection_cap_get_503(upstreams, tmp_path) -> None:
    text = config(upstreams.fake_url, max_connections=2)
    with gateway_process(tmp_path, text) as gateway:
        with connection(gateway), connection(gateway):
            assert httpx.get(f"{gateway.url}/healthz", timeout=20).status_code == 503
        assert httpx.get(f"{gateway.url}/healthz", timeout=20).status_code == 200
