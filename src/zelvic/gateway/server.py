"""Running the gateway: uvicorn on a socket bound here (so the real port is known even when
port 0 was asked for), logging to standard error, reload on SIGHUP."""

from __future__ import annotations

import logging
import socket
import sys

import uvicorn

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


def configure_logging() -> None:
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(message)s"))
    root = logging.getLogger("zelvic")
    root.addHandler(handler)
    root.setLevel(logging.INFO)
    root.propagate = False


def serve(gateway: Gateway, host: str = "127.0.0.1", port: int = 8000) -> None:
    """Serves until SIGINT or SIGTERM; SIGHUP reloads the profile."""
    configure_logging()
    sock = bind(host, port)
    bound_host, bound_port = sock.getsockname()[:2]
    app = create_app(gateway, reload_on_sighup=True)
    # uvicorn's own access log is off: the gateway writes one line per request itself.
    config = uvicorn.Config(app, log_level="warning", access_log=False, lifespan="on")
    log.info(
        "zelvic gateway on http://%s:%d: profile %s, %d models",
        bound_host,
        bound_port,
        gateway.profile_path,
        len(gateway.serving.targets),
    )
    try:
        uvicorn.Server(config).run(sockets=[sock])
    finally:
        sock.close()
        gateway.close()
