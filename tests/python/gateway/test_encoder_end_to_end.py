"""`zelvic serve` as users run it: the example profile, its real prompt encoder on onnxruntime,
a fake upstream, and the official client; the gateway routes exactly as the profile's router
does with the encoder's vector."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import time
from pathlib import Path

import httpx
import openai
import pytest

from gateway.conftest import ENVIRONMENT
from zelvic.routing import ProfileRouter

pytestmark = [pytest.mark.gateway, pytest.mark.encoder]

ROOT = Path(__file__).parents[3]
PROFILE = ROOT / "examples/profile.json"
PROMPTS = ["Solve 3x + 7 = 2x - 5", "Write a short poem about autumn leaves"]


def test_zelvic_serve_routes_with_the_profiles_encoder(upstreams, tmp_path) -> None:
    from zelvic.embed import load_embedder

    router = ProfileRouter.from_file(PROFILE)
    embedder = load_embedder(router.profile.embedding_model, precision="fp32", threads=1)
    expected = [router.route(embedder.embed([prompt]), 0.3)[0] for prompt in PROMPTS]
    assert len({d.selected_model for d in expected}) == len(PROMPTS)  # a prompt decides

    config = tmp_path / "gateway.toml"
    config.write_text(
        f'[upstream.default]\nbase_url = "{upstreams.fake_url}/v1"\n'
        'api_key_env = "TEST_UPSTREAM_KEY"\n'
    )
    log = tmp_path / "gateway.log"
    command = [sys.executable, "-m", "zelvic", "serve", "--profile", str(PROFILE)]
    command += ["--config", str(config), "--port", "0"]
    env = {**os.environ, **ENVIRONMENT, "OMP_NUM_THREADS": "1"}
    with open(log, "wb") as stream:
        process = subprocess.Popen(command, stderr=stream, env=env)
    try:
        url = wait_for_address(process, log)
        wait_until_ready(url, process, log)
        client = openai.OpenAI(base_url=f"{url}/v1", api_key="unused", max_retries=0)
        upstreams.fake.reset()
        for prompt, decision in zip(PROMPTS, expected, strict=True):
            raw = client.chat.completions.with_raw_response.create(
                model="zelvic:0.3", messages=[{"role": "user", "content": prompt}]
            )
            assert raw.parse().model == decision.selected_model
            assert raw.headers["x-zelvic-cluster"] == str(decision.cluster_id)
        assert upstreams.fake.models_asked() == [d.selected_model for d in expected]
    finally:
        process.terminate()
        process.wait(20)


def wait_until_ready(url: str, process: subprocess.Popen[bytes], log: Path) -> None:
    """The server listens at once; it is ready when the encoder has loaded."""
    deadline = time.monotonic() + 120  # the first start builds the encoder's graph
    while time.monotonic() < deadline and process.poll() is None:
        ready = httpx.get(f"{url}/readyz", timeout=5)
        if ready.status_code == 200:
            assert ready.json()["profile"] == PROFILE.name
            return
        assert ready.json() == {"status": "loading", "profile": PROFILE.name}
        time.sleep(0.1)
    raise AssertionError(f"zelvic serve did not get ready:\n{log.read_text(errors='replace')}")


def wait_for_address(process: subprocess.Popen[bytes], log: Path) -> str:
    deadline = time.monotonic() + 120  # the first start builds the encoder's graph
    while time.monotonic() < deadline:
        found = re.search(r"on (http://127\.0\.0\.1:\d+)", log.read_text(errors="replace"))
        if found:
            return found.group(1)
        if process.poll() is not None:
            break
        time.sleep(0.1)
    raise AssertionError(f"zelvic serve did not start:\n{log.read_text(errors='replace')}")
