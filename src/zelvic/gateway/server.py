"""Running the gateway: uvicorn on a socket bound here (so the real port is known even when
port 0 was asked for), logging to standard error, reload on SIGHUP."""

from __future__ import annotations

import logging
import logging.handlers
import queue
import socket
import sys

import uvicorn

from zelvic.gateway.access import BatchedWriter
from zelvic.gateway.app import create_app
from zelvic.gateway.state import Gateway

log = logging.getLogger("zelvic.gateway")


def bind(host: str, port: int) -> socket.socket:
    family, kind, proto, _, address = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)[0]
    sock = socket.socket(family, kind, proto)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(address)
    sock.listen(2048)
    sock.set_inheritable(True)
    return sock


def start_logging() -> logging.handlers.QueueListener:
    """Log records go through a queue to a thread that writes them: a slow reader of standard
    error then never holds the event loop."""
    records: queue.SimpleQueue[logging.LogRecord] = queue.SimpleQueue()
    writer = logging.StreamHandler(sys.stderr)
    writer.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(message)s"))
    root = logging.getLogger("zelvic")
    root.addHandler(logging.handlers.QueueHandler(records))
    root.setLevel(logging.INFO)
    root.propagate = False
    listener = logging.handlers.QueueListener(records, writer)
    listener.start()
    return listener


def serve(gateway: Gateway, host: str = "127.0.0.1", port: int = 8000) -> None:
    """Serves until SIGINT or SIGTERM; SIGHUP reloads the profile."""
    listener = start_logging()
    sock = bind(host, port)
    bound_host, bound_port = sock.getsockname()[:2]
    access_log = BatchedWriter(sys.stderr)
    app = create_app(gateway, access_log=access_log, reload_on_sighup=True)
    # uvicorn's own access log is off: the gateway writes one line per request itself. No
    # forwarded-header rewriting either: nothing here reads the client's address.
    config = uvicorn.Config(
        app, log_level="warning", access_log=False, proxy_headers=False, lifespan="on"
    )
    serving = gateway.serving
    log.info(
        "zelvic gateway on http://%s:%d: profile %s, %s",
        bound_host,
        bound_port,
        gateway.profile_path,
        "loading" if serving is None else f"{len(serving.targets)} models",
    )
    try:
        uvicorn.Server(config).run(sockets=[sock])
    finally:
        sock.close()
        gateway.close()
        access_log.close()
        listener.stop()
