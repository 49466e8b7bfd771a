"""`zelvic serve --workers N`: N gateway processes sharing one port, each with its own encoder,
router and event loop, under a supervisor that starts them, hands them its signals and starts
again one that dies.

The port is shared with SO_REUSEPORT: the supervisor binds it (without listening, so that no
connection waits on it) to learn it and hold it, each worker binds and listens on it too, and
the kernel spreads new connections over the workers. What is per worker and what is shared:
- per worker: the encoder, the router and the serving profile, steering's windows, the sticky
  conversations and the dashboard's memory; a kept-alive connection stays on one worker;
- shared through the store: budgets and shadow grading's cap (as between replicas, so budgets
  with more than one worker need a `[store]`), decisions, spend, graded prompts, profile
  versions;
- shared through a folder of the supervisor's: metrics (gateway/shared_metrics.py), so one
  scrape of any worker shows the whole gateway.
Signals: SIGTERM and SIGINT drain every worker (a second one stops them at once), SIGHUP
reloads every worker; a reload asked of one worker over HTTP reaches the others through the
supervisor. A worker that stops on its own is started again after a second; one that keeps
stopping within seconds of its start stops the gateway."""

from __future__ import annotations

import logging
import os
import queue
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

from zelvic.config.settings import ConfigError, GatewayConfig
from zelvic.gateway.shared_metrics import FOLDER_VARIABLE, INDEX_VARIABLE

log = logging.getLogger("zelvic.gateway")

# What a worker tells its supervisor, one line each on its standard output.
BOUND = "bound"
RELOADED = "reloaded"
RESTART_SECONDS = 1.0
# A worker that stops this soon after its start, this many times in a row, stops the gateway.
EARLY_SECONDS = 10.0
EARLY_STOPS = 3

Command = Callable[[int], list[str]]  # a worker's command, given the port


def check_workers(config: GatewayConfig, workers: int) -> None:
    """Budgets (and shadow grading's cap) hold across workers only through a store: without
    one each worker would spend the whole budget."""
    if workers < 1:
        raise ConfigError(f"{config.source}: gateway.workers: must be at least 1, got {workers}")
    budgeted = [c.name for c in config.clients if c.budget_usd is not None]
    if workers > 1 and config.store is None and (budgeted or config.shadow.on):
        what = f"client {', '.join(budgeted)}'s budget" if budgeted else "shadow grading's cap"
        raise ConfigError(
            f"{config.source}: {workers} workers need a [store] for {what}: without one each "
            "worker would count its own spend, and together pass the budget"
        )


def is_worker() -> bool:
    return os.environ.get(INDEX_VARIABLE) is not None


def tell_supervisor(message: str) -> None:
    """One line to this worker's supervisor (nothing when not a worker)."""
    if is_worker():
        sys.stdout.write(f"{message}\n")
        sys.stdout.flush()


def stop_when_orphaned(check_seconds: float = 1.0) -> None:
    """Makes this worker stop (draining, as on SIGTERM) once its supervisor is gone, whatever
    ended it: a worker never outlives its gateway."""
    supervisor = os.getppid()

    def watch() -> None:
        while os.getppid() == supervisor:
            time.sleep(check_seconds)
        os.kill(os.getpid(), signal.SIGTERM)

    threading.Thread(target=watch, name="zelvic-orphan-watch", daemon=True).start()


def bind_shared(host: str, port: int, listen: bool) -> socket.socket:
    """A socket on host:port that other processes may bind too (SO_REUSEPORT)."""
    family, kind, proto, _, address = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)[0]
    sock = socket.socket(family, kind, proto)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(address)
    if listen:
        sock.listen(2048)
    sock.set_inheritable(True)
    return sock


@dataclass
class Worker:
    index: int
    process: subprocess.Popen[str]
    started: float
    early_stops: int = 0


@dataclass
class Supervisor:
    workers: int
    command: Command
    host: str
    port: int
    events: queue.Queue[tuple[str, int, str]] = field(default_factory=queue.Queue)
    running: dict[int, Worker] = field(default_factory=dict)
    signals: int = 0  # stop signals received
    forced: bool = False

    def run(self) -> int:
        """Starts the workers and supervises them until they have all stopped; 0 when every
        one drained, 1 when one had to be stopped at once or kept failing."""
        holder = bind_shared(self.host, self.port, listen=False)
        port = holder.getsockname()[1]
        with tempfile.TemporaryDirectory(prefix="zelvic-workers-") as folder:
            try:
                for index in range(self.workers):
                    self.start(index, port, Path(folder))
                self.wait_bound()
            finally:
                holder.close()  # every worker holds the port now
            log.info("zelvic gateway on http://%s:%d: %d workers", self.host, port, self.workers)
            previous = {
                number: signal.signal(number, self.on_signal)
                for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
            }
            try:
                status = self.supervise(port, Path(folder))
            finally:
                for number, handler in previous.items():
                    signal.signal(number, handler)
        return status

    def start(self, index: int, port: int, folder: Path) -> None:
        env = {**os.environ, FOLDER_VARIABLE: str(folder), INDEX_VARIABLE: str(index)}
        process = subprocess.Popen(
            self.command(port), stdout=subprocess.PIPE, text=True, env=env,
            start_new_session=True,  # a terminal's Ctrl-C reaches the supervisor alone
        )  # fmt: skip
        early = self.running[index].early_stops if index in self.running else 0
        self.running[index] = Worker(index, process, time.monotonic(), early)
        threading.Thread(
            target=self.read, args=(index, process), name=f"zelvic-worker-{index}", daemon=True
        ).start()

    def read(self, index: int, process: subprocess.Popen[str]) -> None:
        """A worker's lines, then its end, as events for the supervising loop."""
        assert process.stdout is not None
        for line in process.stdout:
            self.events.put((line.strip(), index, ""))
        process.wait()
        self.events.put(("stopped", index, str(process.returncode)))

    def wait_bound(self) -> None:
        bound: set[int] = set()
        while len(bound) < self.workers:
            event, index, detail = self.events.get(timeout=120)
            if event == BOUND:
                bound.add(index)
            elif event == "stopped":
                raise RuntimeError(f"worker {index} stopped while starting (status {detail})")

    def on_signal(self, number: int, frame: object) -> None:
        """Runs between two steps of the supervising loop: it only forwards."""
        if number == signal.SIGHUP:
            self.forward(signal.SIGHUP)
            return
        self.signals += 1
        self.forced = self.forced or self.signals > 1
        self.forward(number)

    def forward(self, number: int, unless: int | None = None) -> None:
        for worker in self.running.values():
            if worker.index != unless and worker.process.poll() is None:
                worker.process.send_signal(number)

    def supervise(self, port: int, folder: Path) -> int:
        statuses: dict[int, int] = {}
        while self.running:
            try:
                event, index, detail = self.events.get(timeout=0.2)
            except queue.Empty:
                continue
            if event == RELOADED:  # one worker was asked over HTTP: the others follow
                self.forward(signal.SIGHUP, unless=index)
            elif event == "stopped":
                worker = self.running.pop(index)
                status = int(detail)
                if not self.signals:
                    self.restart(worker, status, port, folder)
                    continue
                # A worker the signal found still starting had nothing to drain.
                statuses[index] = 0 if -status in (signal.SIGTERM, signal.SIGINT) else status
                if statuses[index]:
                    log.warning("worker %d stopped with status %d", index, status)
        if self.forced or any(statuses.values()):
            return 1
        return 0

    def restart(self, worker: Worker, status: int, port: int, folder: Path) -> None:
        early = time.monotonic() - worker.started < EARLY_SECONDS
        stops = worker.early_stops + 1 if early else 0
        if stops >= EARLY_STOPS:
            log.error(
                "worker %d stopped %d times soon after starting (status %d): stopping the "
                "gateway", worker.index, stops, status,
            )  # fmt: skip
            self.signals += 1
            self.forward(signal.SIGTERM)
            return
        log.warning("worker %d stopped (status %d): starting it again", worker.index, status)
        time.sleep(RESTART_SECONDS)
        self.running[worker.index] = worker  # keeps its count of early stops
        worker.early_stops = stops
        self.start(worker.index, port, folder)
