"""The gateway's HTTP client against a raw loopback server that answers with exactly the bytes
a case asks for: the ways an HTTP/1.1 answer can be framed, encoded, reused or broken."""

from __future__ import annotations

import asyncio
import contextlib
import gzip
import os
from collections.abc import Awaitable, Callable
from dataclasses import dataclass, field

import pytest

from zelvic.calling.client import UpstreamClient, UpstreamError
from zelvic.calling.endpoints import Target
from zelvic.config import parse_config

pytestmark = pytest.mark.gateway

BODY = b'{"id": "x", "model": "m"}'


def answer(body: bytes = BODY, *headers: str) -> bytes:
    head = ["HTTP/1.1 200 OK", "content-type: application/json", *headers]
    if not any(h.startswith(("content-length", "transfer-encoding")) for h in headers):
        head.append(f"content-length: {len(body)}")
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


def chunked(*pieces: bytes) -> bytes:
    framed = b"".join(f"{len(p):x}\r\n".encode() + p + b"\r\n" for p in pieces) + b"0\r\n\r\n"
    return answer(framed, "transfer-encoding: chunked")


@dataclass
class RawServer:
    """Answers the n-th request with replies[n] (the last one repeats; None: closes the
    connection without a word; b"": never answers); then keeps the connection or closes it."""

    replies: list[bytes | None]
    close_after: bool = False
    requests: list[bytes] = field(default_factory=list)
    connections: int = 0
    closes: int = 0  # connections this server has closed
    closed: asyncio.Condition = field(default_factory=asyncio.Condition)

    async def until_closed(self, count: int) -> None:
        """Returns once this server has closed `count` connections."""
        async with self.closed:
            await self.closed.wait_for(lambda: self.closes >= count)

    async def handle(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.connections += 1
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = int(head.lower().split(b"content-length: ")[1].split(b"\r\n")[0])
                self.requests.append(head + await reader.readexactly(length))
                reply = self.replies[min(len(self.requests), len(self.replies)) - 1]
                if reply is None:
                    break
                if reply:
                    writer.write(reply)
                    await writer.drain()
                else:
                    await asyncio.sleep(5)  # never answers
                if self.close_after:
                    break
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()
            with contextlib.suppress(ConnectionError):
                await writer.wait_closed()
            async with self.closed:
                self.closes += 1
                self.closed.notify_all()


def run(server: RawServer, scenario: Callable[[UpstreamClient, Target], Awaitable[None]], *,
        query: str = "", timeout: float = 5.0) -> None:  # fmt: skip
    async def main() -> None:
        listener = await asyncio.start_server(server.handle, "127.0.0.1", 0)
        port = listener.sockets[0].getsockname()[1]
        table = {"base_url": f"http://127.0.0.1:{port}/v1{query}", "api_key_env": "K"}
        data = {"upstream": {"raw": {**table, "timeout_seconds": timeout}}}
        endpoint = parse_config(data, "test.toml", {"K": "key"}).endpoints["raw"]
        client = UpstreamClient()
        try:
            await scenario(client, Target("p/m", endpoint, "m"))
        finally:
            await client.close()
            listener.close()

    asyncio.run(main())


async def read(client: UpstreamClient, target: Target) -> tuple[int, bytes]:
    response = await client.open(target, b'{"model": "m"}')
    try:
        return response.status, await response.read()
    finally:
        await response.aclose()


@pytest.mark.parametrize(
    "reply",
    [
        answer(),
        chunked(BODY[:5], BODY[5:]),
        answer(gzip.compress(BODY), "content-encoding: gzip"),
        answer(BODY, "connection: close"),
        b"HTTP/1.1 100 Continue\r\n\r\n" + answer(),
    ],
    ids=["content-length", "chunked", "gzip", "connection close", "interim 100"],
)
def test_answers_are_read_whole_however_framed(reply) -> None:
    server = RawServer([reply])

    async def scenario(client: UpstreamClient, target: Target) -> None:
        assert await read(client, target) == (200, BODY)

    run(server, scenario)


def test_a_body_delimited_by_closing_the_connection() -> None:
    server = RawServer([b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n\r\n" + BODY], True)

    async def scenario(client: UpstreamClient, target: Target) -> None:
        assert await read(client, target) == (200, BODY)

    run(server, scenario)


def test_the_request_sent() -> None:
    server = RawServer([answer()])

    async def scenario(client: UpstreamClient, target: Target) -> None:
        await read(client, target)

    run(server, scenario, query="?api-version=2")
    head, _, body = server.requests[0].partition(b"\r\n\r\n")
    request_line, *header_lines = head.decode().split("\r\n")
    assert request_line == "POST /v1/chat/completions?api-version=2 HTTP/1.1"
    lines = [line.lower() for line in header_lines]  # header names are case-insensitive
    assert "authorization: bearer key" in lines
    assert any(line.startswith("host: 127.0.0.1:") for line in lines)
    assert body == b'{"model": "m"}'


def test_connections_are_kept_alive_and_closed_ones_replaced() -> None:
    """Requests share one connection; when the upstream closes it (here on the third request,
    without answering), the request goes out again on a fresh connection, unseen by the caller;
    a connection seen to close while idle is never used again."""
    server = RawServer([answer(), answer(), None, answer()])

    async def scenario(client: UpstreamClient, target: Target) -> None:
        for _ in range(3):
            assert await read(client, target) == (200, BODY)
        assert (server.connections, len(server.requests)) == (2, 4)
        server.close_after = True
        assert await read(client, target) == (200, BODY)
        await server.until_closed(2)  # both kept connections, before the next request
        assert await read(client, target) == (200, BODY)
        assert (server.connections, len(server.requests)) == (3, 6)

    run(server, scenario)


@pytest.mark.parametrize(
    ("reply", "reason"),
    [
        (answer(BODY, "content-length: 100"), "connection"),  # truncated, then closed
        (b"NOT HTTP AT ALL\r\n\r\n", "connection"),
        (b"", "timeout"),  # never answers
    ],
    ids=["truncated", "garbage", "silent"],
)
def test_broken_answers_are_upstream_errors(reply, reason) -> None:
    server = RawServer([reply], close_after=bool(reply))

    async def scenario(client: UpstreamClient, target: Target) -> None:
        with pytest.raises(UpstreamError) as caught:
            await read(client, target)
        assert caught.value.reason == reason

    run(server, scenario, timeout=0.3)


def test_a_cookie_an_upstream_sets_never_travels_with_a_later_request() -> None:
    server = RawServer([answer(BODY, "set-cookie: session=abc; Path=/")])

    async def scenario(client: UpstreamClient, target: Target) -> None:
        for _ in range(2):
            assert await read(client, target) == (200, BODY)

    run(server, scenario)
    assert len(server.requests) == 2
    assert all(
        b"cookie" not in request.lower().split(b"\r\n\r\n")[0] for request in server.requests
    )


PROXY_VARIABLES = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY")


@pytest.mark.parametrize("excluded", [False, True], ids=["through the proxy", "NO_PROXY"])
def test_proxies_come_from_the_environment(monkeypatch, excluded) -> None:
    """HTTP_PROXY sends the request to the proxy, in the absolute form a proxy reads; an
    upstream NO_PROXY names is called directly."""
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.lower(), raising=False)
    proxy, upstream = RawServer([answer(b'{"via": "proxy"}')]), RawServer([answer()])

    async def main() -> None:
        proxy_listener = await asyncio.start_server(proxy.handle, "127.0.0.1", 0)
        upstream_listener = await asyncio.start_server(upstream.handle, "127.0.0.1", 0)
        proxy_port = proxy_listener.sockets[0].getsockname()[1]
        upstream_port = upstream_listener.sockets[0].getsockname()[1]
        monkeypatch.setenv("HTTP_PROXY", f"http://127.0.0.1:{proxy_port}")
        if excluded:
            monkeypatch.setenv("NO_PROXY", "localhost")
        url = f"http://localhost:{upstream_port}/v1"
        client = UpstreamClient()
        try:
            data = {"upstream": {"u": {"base_url": url, "api_key_env": "K"}}}
            # Proxies are read from the environment the configuration is loaded with.
            environ = {**os.environ, "K": "key"}
            endpoint = parse_config(data, "test.toml", environ).endpoints["u"]
            target = Target("p/m", endpoint, "m")
            expected = BODY if excluded else b'{"via": "proxy"}'
            assert await read(client, target) == (200, expected)
        finally:
            await client.close()
            proxy_listener.close()
            upstream_listener.close()

    asyncio.run(main())
    if excluded:
        assert (len(proxy.requests), len(upstream.requests)) == (0, 1)
    else:
        assert (len(proxy.requests), len(upstream.requests)) == (1, 0)
        request_line = proxy.requests[0].split(b"\r\n")[0].decode()
        assert request_line.startswith("POST http://localhost:")
        assert request_line.endswith("/v1/chat/completions HTTP/1.1")
