"""Standard error of a gateway process: one line per request whatever the request holds, no
control character written, the HTTP server's own lines in the same format, and a bounded queue
of lines that counts what it dropped."""

from __future__ import annotations

import re
import socket
import threading

import httpx
import pytest

from gateway.processes import gateway_process
from zelvic.gateway.logs import BatchedWriter, escaped

pytestmark = pytest.mark.gateway

STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"
FORGED = "2026-12-14%2014:00:00%20POST%20/v1/chat/completions%20200%20meta/llama-3.1-8b%2012.0ms"


def config(fake_url: str, keys: bool) -> str:
    text = f'[upstream.default]\nbase_url = "{fake_url}/v1"\n'
    return text + ('[gateway]\napi_keys_env = ["TEST_CLIENT_KEY"]\n' if keys else "")


@pytest.mark.parametrize("keys", [True, False], ids=["refused-401", "not-found-404"])
def test_a_request_is_one_line_whatever_its_path_holds(upstreams, tmp_path, keys) -> None:
    with gateway_process(tmp_path, config(upstreams.fake_url, keys)) as gateway:
        paths = [f"/x%0A{FORGED}", f"/y%0D%0A{FORGED}", "/z%1B[31mred%1B[0m%E2%80%A8%C2%85%09"]
        with httpx.Client(base_url=gateway.url, timeout=20) as http:
            for path in paths:
                assert http.get(path).status_code == (401 if keys else 404)
            assert http.get("/healthz").status_code == 200
        gateway.wait_for_line(r"GET /healthz 200")
        log = "".join(gateway.seen)
    requests = [line for line in log.splitlines() if re.match(rf"{STAMP} GET /", line)]
    assert len(requests) == 4, log
    assert not re.search(rf"^{STAMP} POST", log, re.MULTILINE), log
    assert not re.search(r"[\x00-\x08\x0b-\x1f\x7f\x85\u2028]", log)
    assert "GET /z\\x1b[31mred\\x1b[0m\\u2028\\x85\\x09 " in log


def test_the_http_servers_own_lines_have_the_same_format(upstreams, tmp_path) -> None:
    with gateway_process(tmp_path, config(upstreams.fake_url, False)) as gateway:
        host, port = gateway.url.removeprefix("http://").split(":")
        with socket.create_connection((host, int(port)), timeout=10) as raw:
            raw.sendall(b"NOT HTTP\x1b[31m AT ALL\r\n\r\n")
            raw.recv(1024)
        line = gateway.wait_for_line(r"Invalid HTTP request").string
    assert re.fullmatch(rf"{STAMP} WARNING Invalid HTTP request received\.\n", line)


@pytest.mark.parametrize(
    ("text", "field"),
    [
        ("/v1/models", "/v1/models"),
        ("/a b", "/a\\x20b"),
        ("/a\nb\r", "/a\\x0ab\\x0d"),
        ("\x1b[2J", "\\x1b[2J"),
        ("back\\slash", "back\\x5cslash"),
        ("/caf\u00e9\u2028\u0085", "/caf\\xe9\\u2028\\x85"),
    ],
)
def test_fields_are_escaped(text, field) -> None:
    assert escaped(text) == field


class BlockedStream:
    """Standard error that nobody reads: every write waits until `release` is set."""

    def __init__(self) -> None:
        self.release = threading.Event()
        self.writing = threading.Event()
        self.written: list[str] = []

    def write(self, text: str) -> None:
        self.writing.set()
        self.release.wait(10)
        self.written.append(text)

    def flush(self) -> None:
        pass


def test_lines_past_the_bound_are_dropped_and_counted() -> None:
    stream = BlockedStream()
    drops: list[int] = []
    writer = BatchedWriter(stream, interval=0.01, max_pending=10, on_drop=lambda: drops.append(1))
    try:
        writer("first")
        assert stream.writing.wait(10)  # the writer holds "first" and waits on the stream
        for index in range(100):
            writer(f"line {index}")
        assert len(writer.lines) == 10 and len(drops) == 90
    finally:
        stream.release.set()
        writer.close()
    text = "".join(stream.written)
    assert "line 9\n" in text and "line 10\n" not in text
    assert re.search(rf"{STAMP} WARNING 90 log lines dropped", text)
