"""Long texts are cut before they are tokenised, and the cut never changes the tokens kept: the
ids (and so the vectors) are those of the whole text tokenised and truncated, adversarial texts
included."""

from __future__ import annotations

import random
from typing import Any

import numpy as np
import pytest

from zelvic.embed import MINILM, load_embedder
from zelvic.encoder.tokenizer import Tokenizer, padded_batch
from zelvic.encoder.weights import MINILM_FILES, find_folder, verified

pytestmark = pytest.mark.encoder

WORDS = "Summarise the report on water policy, listing each measure and its cost. "


@pytest.fixture(scope="module")
def tokenizer() -> Tokenizer:
    try:
        folder = find_folder(MINILM_FILES)
    except RuntimeError as missing:
        pytest.skip(str(missing))
    return Tokenizer(verified(folder, MINILM_FILES, "tokenizer.json"), MINILM_FILES.max_tokens)


def whole(tokenizer: Tokenizer, text: str) -> list[int]:
    """The ids of the whole text, tokenised and then truncated."""
    return list(tokenizer.inner.encode(text).ids)


ADVERSARIAL = {
    "ordinary, far over the limit": WORDS * 2000,
    "a whitespace run before the words": " \t\n\r\u3000\xa0" * 50_000 + WORDS * 100,
    "whitespace runs between every word": "".join(f"w{i}" + " " * 997 for i in range(600)),
    "one huge word": "a" * 300_000,
    "a huge word after the limit": WORDS * 40 + "b" * 300_000,
    "many tiny words": "a " * 200_000,
    "punctuation only": "!?.,;" * 40_000,
    "CJK, each character a word": "日本語のテキストです。" * 20_000,
    "combining accents": "e\u0301\u0302 ca\u0300fe\u0301 " * 20_000,
    "control characters make no token": "\x00\x1c\x7f\u200b" * 50_000 + WORDS * 100,
    "control characters inside words": "wo\x00rd\x1cs " * 30_000,
    "emoji and mixed scripts": "🚀 Ünïcödé καλημέρα мир 😀 " * 10_000,
    "special tokens written out": "[CLS] [SEP][MASK]x[UNK] " * 20_000,
    "words just under the word-piece limit": ("x" * 99 + " ") * 3_000,
}


@pytest.mark.parametrize("text", ADVERSARIAL.values(), ids=ADVERSARIAL.keys())
def test_the_cut_keeps_exactly_the_tokens_of_the_whole_text(tokenizer, text) -> None:
    assert tokenizer.ids(text) == whole(tokenizer, text)


def test_the_cut_wherever_it_falls(tokenizer) -> None:
    """Random texts of pieces that change their neighbours' tokens when a cut splits them
    (accents, words that become one when a control character between them goes, written-out
    special tokens, words over the word-piece limit), at every length near the first prefix."""
    pieces = ["word", "Café", " ", "  ", "\n", "\t", "\x00", "\x1c", "\u0301", "日本", "!", "...",
              "[MASK]", "[SEP]", "x" * 150, "\u3000", "\xa0", "İ", "😀", "don't"]  # fmt: skip
    rng = random.Random(20)
    for _ in range(300):
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(200, 1500)))
        assert tokenizer.ids(text) == whole(tokenizer, text), repr(text[:80])


class Recording:
    """A tokenizer that notes the length of every text it is given."""

    def __init__(self, inner: Any, lengths: list[int]) -> None:
        self.inner = inner
        self.lengths = lengths

    def encode(self, text: str, *args: Any, **kwargs: Any) -> Any:
        self.lengths.append(len(text))
        return self.inner.encode(text, *args, **kwargs)

    def __getattr__(self, name: str) -> Any:
        return getattr(self.inner, name)


@pytest.mark.parametrize(
    "text", [WORDS * 15_000, "a " * 500_000, "日本語" * 300_000], ids=["words", "tiny", "CJK"]
)
def test_a_long_text_is_not_tokenised_whole(tokenizer, monkeypatch, text) -> None:
    lengths: list[int] = []
    monkeypatch.setattr(tokenizer, "inner", Recording(tokenizer.inner, lengths))
    prefixes = getattr(tokenizer, "prefixes", tokenizer.inner)
    monkeypatch.setattr(tokenizer, "prefixes", Recording(prefixes, lengths), raising=False)
    ids = tokenizer.ids(text)
    assert len(ids) == MINILM_FILES.max_tokens
    assert lengths and max(lengths) <= 16 * MINILM_FILES.max_tokens < len(text) // 50


def test_the_vector_of_a_cut_text_is_the_whole_texts(tokenizer) -> None:
    try:
        embedder = load_embedder(MINILM, precision="fp32", threads=1)
    except RuntimeError as missing:
        pytest.skip(str(missing))
    names = ("ordinary, far over the limit", "control characters inside words", "one huge word")
    for text in (
        ADVERSARIAL[name] for name in names
    ):  # one run each: a batch's arithmetic may differ in the last bits
        expected = embedder.session.run(*padded_batch([whole(tokenizer, text)]))
        np.testing.assert_array_equal(embedder.embed([text]), expected)
