"""A gateway process (`gateway.serve_fake`: `zelvic serve` with the keyword embedder) in front
of the fake upstreams, its standard error read line by line as it comes."""

from __future__ import annotations

import os
import queue
import re
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path

from gateway.conftest import ENVIRONMENT
from gateway.fakes import profile_document


@dataclass
class GatewayProcess:
    process: subprocess.Popen[str]
    lines: queue.Queue[str]
    url: str = ""
    seen: list[str] = field(default_factory=list)

    def wait_for_line(self, pattern: str, timeout: float = 20) -> re.Match[str]:
        """The first line from here on that matches; every line read is kept in `seen`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.1)
            except queue.Empty:
                continue
            self.seen.append(line)
            match = re.search(pattern, line)
            if match:
                return match
        raise AssertionError(f"no line matching {pattern!r} in:\n{''.join(self.seen)}")

    def rest(self, timeout: float = 0.5) -> str:
        """Every line still to come (until none came for `timeout` seconds), kept in `seen`."""
        while True:
            try:
                self.seen.append(self.lines.get(timeout=timeout))
            except queue.Empty:
                return "".join(self.seen)


@contextmanager
def gateway_process(tmp_path: Path, config_text: str, *arguments: str) -> Iterator[GatewayProcess]:
    """Starts the process with the fake profile and `config_text` (and `arguments`: say,
    `--workers 2`), waits for its address, and stops it (if still running) at the end."""
    profile = tmp_path / "profile.json"
    profile.write_text(profile_document().to_json())
    config = tmp_path / "gateway.toml"
    config.write_text(config_text)
    tests = str(Path(__file__).parents[1])
    env = {
        **os.environ,
        **ENVIRONMENT,
        "PYTHONPATH": os.pathsep.join(filter(None, [tests, os.environ.get("PYTHONPATH")])),
    }
    process = subprocess.Popen(
        [sys.executable, "-m", "gateway.serve_fake", str(profile), str(config), *arguments],
        stderr=subprocess.PIPE,
        text=True,
        errors="backslashreplace",
        env=env,
    )
    lines: queue.Queue[str] = queue.Queue()

    def pump() -> None:
        assert process.stderr is not None
        for line in process.stderr:
            lines.put(line)

    threading.Thread(target=pump, daemon=True).start()
    running = GatewayProcess(process, lines)
    try:
        running.url = running.wait_for_line(r"on (http://127\.0\.0\.1:\d+)").group(1)
        yield running
    finally:
        if process.poll() is None:
            process.kill()  # a supervisor's workers stop on their own once it is gone
        process.wait(20)
