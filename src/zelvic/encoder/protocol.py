"""What callers need of a text encoder, whichever it is (MiniLM, the static one, or a stand-in in
a test or a benchmark): one light module, so that naming it loads no encoder."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Protocol

import numpy as np


class Embedder(Protocol):
    """What callers need of a text encoder (either of the encoders here, or a stand-in):
    unit-length float32 rows, one per text, in input order."""

    def embed(self, texts: Sequence[str], batch_size: int = 32) -> np.ndarray: ...


def embed_one(embedder: Embedder, text: str) -> np.ndarray:
    """One text's row: through the encoder's own one-text path when it has one (the static
    encoder's, without the batch's array work), else its batch of one."""
    one = getattr(embedder, "embed_one", None)
    if one is not None:
        row: np.ndarray = one(text)
        return row
    first: np.ndarray = embedder.embed([text])[0]
    return first
