"""The gateway as `zelvic serve` runs it, with a stand-in encoder that hashes each text to a
fixed unit vector in microseconds: the load test's measure of the gateway without the encoder.

    python bench/gateway/serve_hashed.py PROFILE CONFIG [--client httpx]

`--client httpx` forwards with the reference client on httpx (bench/gateway/httpx_client.py)
instead of the gateway's own, to measure the two side by side.
"""

from __future__ import annotations

import sys
import zlib
from collections.abc import Sequence

import numpy as np

from zelvic.config import load_config
from zelvic.gateway import Gateway
from zelvic.gateway.server import serve


class HashedEmbedder:
    def __init__(self, dim: int) -> None:
        self.dim = dim

    def embed(self, texts: Sequence[str]) -> np.ndarray:
        rows = np.empty((len(texts), self.dim), dtype=np.float32)
        for i, text in enumerate(texts):
            rows[i] = np.random.default_rng(zlib.crc32(text.encode())).standard_normal(self.dim)
        return rows / np.linalg.norm(rows, axis=1, keepdims=True)


if __name__ == "__main__":
    profile, config = sys.argv[1:3]
    if sys.argv[3:] == ["--client", "httpx"]:
        from httpx_client import HttpxUpstreamClient

        import zelvic.gateway.services

        zelvic.gateway.services.UpstreamClient = HttpxUpstreamClient  # type: ignore[misc, assignment]
    serve(Gateway(load_config(config), profile, lambda name: HashedEmbedder(384)), "127.0.0.1", 0)
