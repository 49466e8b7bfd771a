"""Stopping a gateway process: a drain that ends with status 0, streams cut with an error event
at the drain deadline (and a line saying so), and a second signal that stops at once."""

from __future__ import annotations

import signal
import threading
from collections.abc import Iterator

import httpx
import pytest

from gateway.conftest import KEY
from gateway.fakes import Behaviour
from gateway.processes import gateway_process

pytestmark = pytest.mark.gateway

STREAM = {
    "model": "acme/small",
    "messages": [{"role": "user", "content": "hello"}],
    "stream": True,
}


def config(fake_url: str, drain_seconds: float) -> str:
    return (
        f'[upstream.default]\nbase_url = "{fake_url}/v1"\n'
        f'[gateway]\napi_keys_env = ["TEST_CLIENT_KEY"]\ndrain_seconds = {drain_seconds}\n'
    )


@pytest.fixture
def stalled_stream(upstreams) -> Iterator[threading.Event]:
    """acme/small streams one chunk, then waits for the gate (set at the end, to free it)."""
    gate = threading.Event()
    upstreams.fake.behaviours["acme/small"] = Behaviour(gates=(gate,))
    yield gate
    gate.set()
    upstreams.fake.reset()


def read_stream(url: str, received: list[str], started: threading.Event) -> None:
    """Reads the stream's lines into `received`; a connection cut short adds "(cut)"."""
    try:
        with (
            httpx.Client(base_url=url, headers=KEY, timeout=30) as http,
            http.stream("POST", "/v1/chat/completions", json=STREAM) as response,
        ):
            for line in response.iter_lines():
                received.append(line)
                started.set()
    except httpx.RemoteProtocolError:
        received.append("(cut)")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_drained_gateway_exits_with_status_0(upstreams, tmp_path, sig) -> None:
    with gateway_process(tmp_path, config(upstreams.fake_url, 30)) as gateway:
        assert httpx.get(f"{gateway.url}/healthz", timeout=10).status_code == 200
        gateway.process.send_signal(sig)
        assert gateway.process.wait(20) == 0
        assert f"{sig.name}: stopping" in gateway.rest()


def test_open_streams_end_with_an_error_event_at_the_drain_deadline(
    upstreams, tmp_path, stalled_stream
) -> None:
    with gateway_process(tmp_path, config(upstreams.fake_url, 0.5)) as gateway:
        received: list[str] = []
        started = threading.Event()
        reader = threading.Thread(target=read_stream, args=(gateway.url, received, started))
        reader.start()
        assert started.wait(10)
        gateway.process.send_signal(signal.SIGTERM)
        reader.join(20)
        assert not reader.is_alive()
        assert gateway.process.wait(20) == 0
        log = gateway.rest()
    events = [line for line in received if line.startswith("data:")]
    assert "part0" in events[0]
    assert "drain deadline" in events[-1] and '"error"' in events[-1]
    assert "1 open streams cut" in log
    assert "POST /v1/chat/completions 503 acme/small" in log  # not the 200 it began with


def test_a_second_signal_stops_at_once(upstreams, tmp_path, stalled_stream) -> None:
    with gateway_process(tmp_path, config(upstreams.fake_url, 600)) as gateway:
        received: list[str] = []
        started = threading.Event()
        reader = threading.Thread(
            target=read_stream, args=(gateway.url, received, started), daemon=True
        )
        reader.start()
        assert started.wait(10)
        gateway.process.send_signal(signal.SIGTERM)
        gateway.wait_for_line("SIGTERM: stopping")
        gateway.process.send_signal(signal.SIGTERM)
        assert gateway.process.wait(20) == 1  # well before the 600 s drain
        assert "SIGTERM again: stopping at once" in gateway.rest()
        reader.join(20)
    assert received[-1] == "(cut)"
