"""The shipped encoder (all-MiniLM-L6-v2 on onnxruntime) against the NumPy reference, dimension by
dimension, on texts of varied length, casing and script and at the 256-token limit; and both
against vectors stored from the reference, so that a change in either shows."""

from __future__ import annotations

import json
import threading
from pathlib import Path

import numpy as np
import pytest
from encoder.numpy_reference import BertEncoder, EncoderConfig

from zelvic.embed import MINILM, load_embedder
from zelvic.encoder.weights import MINILM_FILES, find_folder

pytestmark = pytest.mark.encoder

STORED = Path(__file__).with_name("minilm_vectors.json")
FP32_ATOL = 1e-5  # per dimension; components of a unit vector in 384 dimensions are ~0.05
INT8_COSINE = 0.995
# The [CLS] token's activations reach several times the other tokens' range and set each int8
# scale, so a text of one word or none, whose mean [CLS] dominates, stays above this instead
# (measured 0.985 for "Why?", 0.991 for the empty text; docs/training.md).
INT8_COSINE_TINY = 0.98

LONG = (
    "Summarise the following report on regional water policy, listing each measure, its cost "
    "and who pays for it, then compare it with last year's plan. "
)
TEXTS = [
    "How do I sort a list in Python?",
    "hi",
    "Why?",
    "",
    "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG",
    "the quick brown fox jumps over the lazy dog",
    "Écris une fonction qui calcule la suite de Fibonacci.",
    "日本の首都はどこですか\uff1f",  # with a full-width question mark
    "Ünïcödé 🚀 emoji — dashes … and   tabs\tand\nnewlines",
    "What is 17 * 23? Show your reasoning step by step.",
    "def f(x):\n    return x ** 2  # explain this code",
    LONG * 2,
    "word " * 252,  # 254 tokens with [CLS] and [SEP]
    "word " * 253,
    "word " * 254,  # exactly the 256-token limit
    "word " * 255,  # one over: truncated
    LONG * 12,  # far over
]


@pytest.fixture(scope="module")
def fp32(minilm_installed):
    return load_embedder(MINILM, precision="fp32", threads=1)


@pytest.fixture(scope="module")
def reference(fp32) -> tuple[BertEncoder, np.ndarray]:
    from safetensors.numpy import load_file

    weights = load_file(str(find_folder(MINILM_FILES) / "model.safetensors"))
    encoder = BertEncoder(weights, EncoderConfig(n_layers=6, n_heads=12))
    return encoder, encoder.embed_token_ids([fp32.tokenizer.ids(t) for t in TEXTS])


def test_fp32_matches_the_reference_in_every_dimension(fp32, reference) -> None:
    got = fp32.embed(TEXTS)  # one padded batch
    assert got.shape == (len(TEXTS), 384) and got.dtype == np.float32
    worst = np.abs(got - reference[1]).max(axis=1)
    assert worst.max() < FP32_ATOL, dict(zip(TEXTS, worst, strict=True))
    alone = np.concatenate([fp32.embed([t]) for t in TEXTS])
    np.testing.assert_allclose(got, alone, atol=FP32_ATOL)


def test_int8_stays_close_to_the_reference(reference) -> None:
    int8 = load_embedder(MINILM, precision="int8", threads=1)
    assert int8.precision == "int8"
    cosines = (int8.embed(TEXTS) * reference[1]).sum(axis=1)
    tiny = np.array([len(t.split()) < 2 for t in TEXTS])
    assert cosines[~tiny].min() >= INT8_COSINE, dict(zip(TEXTS, cosines, strict=True))
    assert cosines[tiny].min() >= INT8_COSINE_TINY, dict(zip(TEXTS, cosines, strict=True))


def test_texts_over_the_limit_keep_their_first_256_tokens(fp32) -> None:
    counts = [len(fp32.tokenizer.ids(t)) for t in TEXTS[-5:]]
    assert counts == [254, 255, 256, 256, 256]
    limit, over = fp32.embed(["word " * 254, "word " * 255])
    np.testing.assert_array_equal(limit, over)
    far = fp32.embed([LONG * 12, LONG * 40])
    np.testing.assert_allclose(far[0], far[1], atol=1e-6)


def test_stored_vectors_match_the_engine_and_the_reference(fp32, reference) -> None:
    stored = json.loads(STORED.read_text())
    vectors = np.array(stored["vectors"], dtype=np.float32)
    np.testing.assert_allclose(fp32.embed(stored["texts"]), vectors, atol=FP32_ATOL)
    encoder = reference[0]
    ids = [fp32.tokenizer.ids(t) for t in stored["texts"]]
    np.testing.assert_allclose(encoder.embed_token_ids(ids), vectors, atol=FP32_ATOL)


def test_similar_texts_are_close_and_unrelated_far(fp32) -> None:
    v = fp32.embed(["How do I sort a list in Python?", "Sorting a Python list", "Paris, France"])
    assert v[0] @ v[1] > 0.8 and v[0] @ v[2] < 0.3


def test_one_embedder_serves_several_threads_at_once(fp32) -> None:
    texts = TEXTS[:10]
    expected = fp32.embed(texts, batch_size=3)
    results: list[np.ndarray] = []
    errors: list[BaseException] = []

    def work() -> None:
        try:
            for _ in range(3):
                results.append(fp32.embed(texts, batch_size=3))
        except BaseException as error:  # reported below, not lost in the thread
            errors.append(error)

    workers = [threading.Thread(target=work) for _ in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert not errors and len(results) == 12
    for got in results:
        np.testing.assert_array_equal(got, expected)
