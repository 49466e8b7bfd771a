"""`zelvic serve`: the OpenAI-compatible routing gateway."""

from __future__ import annotations

import argparse
import sys

from zelvic.cli.arguments import positive_int, profile_option
from zelvic.extras import require


def register(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    serve = commands.add_parser(
        "serve",
        parents=[profile_option()],
        help="run the OpenAI-compatible routing gateway",
        description="Serve POST /v1/chat/completions: route each prompt to a model of the "
        "profile and forward the request to that model's upstream (docs/serving.md).",
    )
    serve.add_argument("--config", required=True, help="gateway configuration (TOML)")
    serve.add_argument("--host", default="127.0.0.1", help="address to listen on")
    serve.add_argument("--port", type=port_number, default=8000, help="port (0: any free one)")
    serve.add_argument(
        "--workers",
        type=positive_int,
        default=None,
        help="processes sharing the port (default: the configuration's gateway.workers, 1)",
    )
    serve.set_defaults(run=run_serve)


def run_serve(args: argparse.Namespace) -> int:
    require("zelvic.gateway.server", "serve")
    from zelvic.config import load_config
    from zelvic.gateway import Gateway
    from zelvic.gateway.server import serve, serve_workers
    from zelvic.gateway.workers import check_workers

    # The profile and every model's upstream are checked before the server listens (a fault
    # stops it in one line); the encoder loads while it listens, /readyz saying so.
    config = load_config(args.config)
    workers = config.server.workers if args.workers is None else args.workers
    check_workers(config, workers)
    gateway = Gateway(config, args.profile, load=False)
    gateway.read_profile()
    if workers == 1:
        return serve(gateway, args.host, args.port)
    gateway.close()
    command = [sys.executable, "-m", "zelvic", "serve", "--profile", args.profile]
    command += ["--config", args.config, "--host", args.host, "--workers", "1"]
    return serve_workers(
        workers, lambda port: [*command, "--port", str(port)], args.host, args.port
    )


def port_number(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a port number, got '{text}'") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"expected a port number in 0..65535, got {value}")
    return value
