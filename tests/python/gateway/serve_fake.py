"""`zelvic serve` with the keyword embedder in place of the encoder, for the tests that drive a
gateway process: python -m gateway.serve_fake PROFILE CONFIG [--workers N] [--port P]."""

from __future__ import annotations

import argparse
import sys

from gateway.fakes import KeywordEmbedder
from zelvic.config import load_config
from zelvic.gateway import Gateway
from zelvic.gateway.server import serve, serve_workers
from zelvic.gateway.workers import check_workers

if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("profile")
    parser.add_argument("config")
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    config = load_config(args.config)
    check_workers(config, args.workers)
    if args.workers > 1:
        base = [sys.executable, "-m", "gateway.serve_fake", args.profile, args.config]
        sys.exit(
            serve_workers(args.workers, lambda port: [*base, "--port", str(port)], "127.0.0.1", 0)
        )
    embedder = KeywordEmbedder()
    gateway = Gateway(config, args.profile, lambda name: embedder)
    sys.exit(serve(gateway, "127.0.0.1", args.port))
