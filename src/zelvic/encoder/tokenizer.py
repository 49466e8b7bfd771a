"""Texts to token ids with the model's own `tokenizer.json`, truncated as the model was trained.

Texts are tokenised one at a time (the `tokenizers` batch call would start a pool of its own on
every core) and padded here, per batch, to the batch's longest text.
"""

from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path

import numpy as np

from zelvic.extras import require


class Tokenizer:
    """Token ids of texts: [CLS] + at most `max_tokens` - 2 word pieces + [SEP]."""

    def __init__(self, path: Path, max_tokens: int) -> None:
        tokenizers = require("tokenizers", "encoder")
        self.inner = tokenizers.Tokenizer.from_file(str(path))
        self.inner.no_padding()
        # Longer texts keep their first tokens, exactly as the checkpoint was trained and run.
        self.inner.enable_truncation(max_length=max_tokens)

    def ids(self, text: str) -> list[int]:
        ids: list[int] = self.inner.encode(text).ids
        return ids


def padded_batch(token_ids: Sequence[Sequence[int]]) -> tuple[np.ndarray, np.ndarray]:
    """`input_ids` and `attention_mask` (batch x longest, int64), padded with id 0."""
    width = max(len(ids) for ids in token_ids)
    ids = np.zeros((len(token_ids), width), dtype=np.int64)
    mask = np.zeros((len(token_ids), width), dtype=np.int64)
    for row, tokens in enumerate(token_ids):
        ids[row, : len(tokens)] = tokens
        mask[row, : len(tokens)] = 1
    return ids, mask
