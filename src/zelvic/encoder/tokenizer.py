"""Texts to token ids with the model's own `tokenizer.json`, truncated as the model was trained.

Texts are tokenised one at a time (the `tokenizers` batch call would start a pool of its own on
every core) and padded here, per batch, to the batch's longest text.

A long text is never tokenised whole: only as much of its start as decides the tokens kept.
"""

from __future__ import annotations

import re
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np

from zelvic.extras import require

# The first prefix looked at, in characters per kept token. Word pieces of English text average
# four to five characters with their spaces: most texts over the limit are settled by the first
# prefix. Each next prefix is GROWTH times longer (and reaches past the word the last one cut),
# so a text that must be read to its end (a run of characters that make no token) costs about
# 1/(GROWTH-1) more than reading it once.
PREFIX_CHARS_PER_TOKEN = 8
GROWTH = 4
# Pre-tokenizers that split words on whitespace and make no token of it: under them a run of
# these characters reads as one space, and is cut to one before a long text is read.
WHITESPACE_SPLITTERS = ("BertPreTokenizer", "Whitespace", "WhitespaceSplit")
WHITESPACE = re.compile(r"[ \t\n\r]")
WHITESPACE_RUN = re.compile(r"[ \t\n\r]{2,}")


class Tokenizer:
    """Token ids of texts: [CLS] + at most `max_tokens` - 2 word pieces + [SEP]."""

    def __init__(self, path: Path, max_tokens: int) -> None:
        tokenizers = require("tokenizers", "encoder")
        self.inner = tokenizers.Tokenizer.from_file(str(path))
        self.inner.no_padding()
        # Longer texts keep their first tokens, exactly as the checkpoint was trained and run.
        self.inner.enable_truncation(max_length=max_tokens)
        # The same tokenizer without truncation, to see where a prefix's tokens came from.
        self.prefixes = tokenizers.Tokenizer.from_file(str(path))
        self.prefixes.no_padding()
        self.prefixes.no_truncation()
        self.kept = max_tokens - self.inner.num_special_tokens_to_add(False)
        # An added token ("[MASK]") the cut splits is read as other tokens: the kept ones must
        # end before the last characters such a token could start at.
        added = self.inner.get_added_tokens_decoder().values()
        self.added_margin = max((len(token.content) for token in added), default=1) - 1
        splitter = type(self.inner.pre_tokenizer).__name__
        self.whitespace_runs_are_one = splitter in WHITESPACE_SPLITTERS

    def ids(self, text: str) -> list[int]:
        return list(self.encoding(text).ids)

    def encoding(self, text: str) -> Any:
        """The truncated encoding of `text`, tokenising no more of it than decides the tokens
        kept. A fixed number of characters would not be a safe cut (runs of whitespace make no
        token, a very long word makes one unknown token), so growing prefixes are tokenised
        until the kept tokens all come from words before the prefix's last one, which the cut
        may have changed (with an added token it split); the tokens before them are those of
        the whole text."""
        size = PREFIX_CHARS_PER_TOKEN * max(self.kept, 1)
        if len(text) <= size:
            return self.inner.encode(text)
        while True:
            prefix = text[:size]
            if self.whitespace_runs_are_one:  # the same tokens, fewer characters to read
                prefix = WHITESPACE_RUN.sub(" ", prefix)
            pieces = self.prefixes.encode(prefix, add_special_tokens=False)
            if size >= len(text):
                break  # the whole text
            if len(pieces.ids) > self.kept:
                last = self.kept - 1
                before_last_word = pieces.word_ids[last] != pieces.word_ids[-1]
                if before_last_word and pieces.offsets[last][1] <= len(prefix) - self.added_margin:
                    break
            # The next prefix goes past the end of the word the cut fell in, and then GROWTH - 1
            # times as far again: a very long word (or run of characters that make no token) is
            # read once, not once per prefix.
            word_end = WHITESPACE.search(text, size)
            size = (len(text) if word_end is None else word_end.end()) + size * (GROWTH - 1)
        return self.inner.post_process(pieces)  # truncation and [CLS] ... [SEP]


def padded_batch(token_ids: Sequence[Sequence[int]]) -> tuple[np.ndarray, np.ndarray]:
    """`input_ids` and `attention_mask` (batch x longest, int64), padded with id 0."""
    width = max(len(ids) for ids in token_ids)
    ids = np.zeros((len(token_ids), width), dtype=np.int64)
    mask = np.zeros((len(token_ids), width), dtype=np.int64)
    for row, tokens in enumerate(token_ids):
        ids[row, : len(tokens)] = tokens
        mask[row, : len(tokens)] = 1
    return ids, mask
