"""`zelvic serve` with the keyword embedder in place of the encoder, for the test that drives a
gateway process with signals: python -m gateway.serve_fake PROFILE CONFIG."""

from __future__ import annotations

import sys

from gateway.fakes import KeywordEmbedder
from zelvic.config import load_config
from zelvic.gateway import Gateway
from zelvic.gateway.server import serve

if __name__ == "__main__":
    profile, config = sys.argv[1:3]
    embedder = KeywordEmbedder()
    sys.exit(serve(Gateway(load_config(config), profile, lambda name: embedder), "127.0.0.1", 0))
