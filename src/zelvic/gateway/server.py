"""Running the gateway: uvicorn on a socket bound here (so the real port is known even when
port 0 was asked for), logging to standard error, reload on SIGHUP; one process, or one of the
workers of `zelvic serve --workers N` (gateway/workers.py), whose socket shares the port."""

from __future__ import annotations

import logging
import math
import os
import socket
import sys
from collections.abc import Mapping

import uvicorn

from zelvic.config.settings import ModelSettings
from zelvic.gateway.app import create_app
from zelvic.gateway.deadlines import deadline_protocol
from zelvic.gateway.drain import DrainingServer
from zelvic.gateway.logs import BatchedWriter, start_logging
from zelvic.gateway.metrics import GatewayMetrics
from zelvic.gateway.shared_metrics import INDEX_VARIABLE
from zelvic.gateway.state import Gateway
from zelvic.gateway.workers import (
    BOUND,
    Command,
    Supervisor,
    bind_shared,
    is_worker,
    stop_when_orphaned,
    tell_supervisor,
)

log = logging.getLogger("zelvic.gateway")


def bind(host: str, port: int) -> socket.socket:
    family, kind, proto, _, address = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)[0]
    sock = socket.socket(family, kind, proto)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(address)
    sock.listen(2048)
    sock.set_inheritable(True)
    return sock


def serve(gateway: Gateway, host: str = "127.0.0.1", port: int = 8000) -> int:
    """Serves until SIGINT or SIGTERM (then drains: gateway/drain.py); SIGHUP reloads the
    profile. The exit status: 0 after a drain, 1 when a second signal stopped it at once."""
    metrics = GatewayMetrics()
    lines = BatchedWriter(sys.stderr, on_drop=metrics.log_lines_dropped.inc)
    stop_logging = start_logging(lines)
    worker = is_worker()
    sock = bind_shared(host, port, listen=True) if worker else bind(host, port)
    if worker:
        stop_when_orphaned()
    bound_host, bound_port = sock.getsockname()[:2]
    tell_supervisor(BOUND)
    app = create_app(gateway, metrics=metrics, access_log=lines, reload_on_sighup=True)
    # uvicorn's own access log is off: the gateway writes one line per request itself; its
    # other records go to the gateway's lines (no logging configuration of its own). No
    # forwarded-header rewriting either: nothing here reads the client's address.
    settings = gateway.config.server
    config = uvicorn.Config(
        app,
        http=deadline_protocol(settings),
        limit_concurrency=settings.max_connections,
        timeout_keep_alive=math.ceil(settings.keep_alive_seconds),
        log_config=None,
        log_level="warning",
        access_log=False,
        proxy_headers=False,
        lifespan="on",
    )
    serving = gateway.serving
    log.info(
        "zelvic gateway %son http://%s:%d: profile %s, %s; %s",
        f"worker {os.environ[INDEX_VARIABLE]} " if worker else "",
        bound_host,
        bound_port,
        gateway.profile_path,
        "loading" if serving is None else f"{len(serving.targets)} models",
        declared_capabilities(gateway.config.models),
    )
    server = DrainingServer(config, app.state.drain)
    try:
        server.run(sockets=[sock])
    finally:
        sock.close()
        gateway.close()
        stop_logging()
        lines.close()
    return 1 if server.forced else 0


def serve_workers(workers: int, command: Command, host: str, port: int) -> int:
    """Runs `workers` gateway processes on one port (gateway/workers.py), each started with
    `command(port)`, until SIGINT or SIGTERM; the exit status as `serve`'s."""
    lines = BatchedWriter(sys.stderr)
    stop_logging = start_logging(lines)
    try:
        return Supervisor(workers, command, host, port).run()
    finally:
        stop_logging()
        lines.close()


def declared_capabilities(models: Mapping[str, ModelSettings]) -> str:
    """What the model tables declare each model can do; a model without declarations may be
    sent anything."""
    declared = [f"{model} ({settings.declared()})" for model, settings in models.items()
                if settings.declared()]  # fmt: skip
    if not declared:
        return "capabilities: none declared, every model may be sent anything"
    return f"capabilities: {'; '.join(declared)}; models not listed are unrestricted"
