"""What the gateway load test runs against: the upstream and gateway processes, and the request
bodies (short made-up prompts, unit embeddings)."""

from __future__ import annotations

import re
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import httpx
import numpy as np
import orjson

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
PROFILE = ROOT / "examples/profile.json"
# The same data trained on the static encoder's vectors (examples/build_example.py makes it).
STATIC_PROFILE = ROOT / "examples/profile-static.json"

# Short prompts of the kind a chat application sends, made up here (no evaluation data).
TOPICS = ("prime numbers", "a haiku about rain", "the French revolution", "binary search",
          "photosynthesis", "a SQL join", "the speed of light", "a birthday message")  # fmt: skip
ASKS = ("Explain {} in one sentence.", "Tell me about {}.", "Give me an example of {}.",
        "What should I know about {}?", "Write two lines on {}.", "Quick question: {}?",
        "Summarise {} for a child.", "Why does {} matter?")  # fmt: skip
PROMPTS = [ask.format(topic) for ask in ASKS for topic in TOPICS]


# ==== Processes


@dataclass
class Process:
    popen: subprocess.Popen[bytes]
    url: str

    def rss_mib(self) -> float:
        status = Path(f"/proc/{self.popen.pid}/status").read_text()
        return int(re.search(r"VmRSS:\s+(\d+) kB", status).group(1)) / 1024  # type: ignore[union-attr]

    def stop(self) -> None:
        self.popen.terminate()
        try:
            self.popen.wait(20)
        except subprocess.TimeoutExpired:
            self.popen.kill()
            self.popen.wait(5)


def start_upstream(env: dict[str, str], *args: str, script: str = "upstream.py") -> Process:
    """A fake upstream of this folder (`script`, given `args`) that prints "port N"."""
    popen = subprocess.Popen(
        [sys.executable, str(HERE / script), *args], stdout=subprocess.PIPE, env=env
    )
    assert popen.stdout is not None
    line = popen.stdout.readline().decode()
    if not line.startswith("port "):
        popen.kill()
        raise RuntimeError(f"the upstream did not start: {line!r}")
    return Process(popen, f"http://127.0.0.1:{int(line.split()[1])}")


def start_gateway(
    encoder: str,
    config: Path,
    log: Path,
    env: dict[str, str],
    client: str = "gateway",
    profile: Path | None = None,
) -> Process:
    """`client` "httpx" forwards with the reference httpx client (stand-in encoder only);
    `profile` replaces the example profile of a real encoder."""
    if encoder in ("real", "static"):
        if client != "gateway":
            raise ValueError("the reference client runs with the stand-in encoder only")
        profile = profile or (PROFILE if encoder == "real" else STATIC_PROFILE)
        command = [sys.executable, "-m", "zelvic", "serve", "--profile", str(profile)]
        command += ["--config", str(config), "--port", "0"]
    else:
        command = [sys.executable, str(HERE / "serve_hashed.py"), str(PROFILE), str(config)]
        if client != "gateway":
            command += ["--client", client]
    with open(log, "wb") as stream:
        popen = subprocess.Popen(command, stderr=stream, env=env)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        found = re.search(r"on (http://127\.0\.0\.1:\d+)", log.read_text(errors="replace"))
        # It listens at once, and is ready to route once its encoder has loaded.
        if found and httpx.get(f"{found.group(1)}/readyz", timeout=10).status_code == 200:
            return Process(popen, found.group(1))
        if popen.poll() is not None:
            raise RuntimeError(f"the gateway stopped:\n{log.read_text(errors='replace')}")
        time.sleep(0.1)
    popen.kill()
    raise RuntimeError("the gateway did not start within 120 s")


# ==== Bodies


def chat_bodies(model: str) -> list[bytes]:
    return [
        orjson.dumps(
            {"model": model, "messages": [{"role": "user", "content": p}], "max_tokens": 16}
        )
        for p in PROMPTS
    ]


def route_text_bodies() -> list[bytes]:
    """`/v1/route` asked with the message text: the gateway embeds it."""
    return [orjson.dumps({"messages": [{"role": "user", "content": p}]}) for p in PROMPTS]


def route_bodies(dim: int, count: int = 16) -> list[bytes]:
    """Unit embeddings as a client sends them: JSON numbers with float32 precision."""
    rows = np.random.default_rng(7).standard_normal((count, dim)).astype(np.float32)
    rows /= np.linalg.norm(rows, axis=1, keepdims=True)
    return [orjson.dumps({"embedding": [float(f"{v:.7g}") for v in row]}) for row in rows]
