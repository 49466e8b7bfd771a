"""The static encoder against its definition: a table built from a few word pieces through the
real fp32 graph, checked against the NumPy reference forward pass and a PCA computed here; a
text's vector against the weighted mean written out; and the table's cache."""

from __future__ import annotations

import hashlib
import os

import numpy as np
import pytest
from encoder.numpy_reference import BertEncoder, EncoderConfig

from zelvic.encoder.cache import cache_folder, digest_path
from zelvic.encoder.graph import MINILM_SHAPE
from zelvic.encoder.precision import encoder_graph
from zelvic.encoder.session import EncoderSession
from zelvic.encoder.static import (
    STATIC_256,
    StaticEmbedder,
    cached_table,
    parsed_table,
    table_path,
)
from zelvic.encoder.static_table import (
    StaticTable,
    build_table,
    emitted_pieces,
    piece_weights,
    stderr_progress,
)
from zelvic.encoder.tokenizer import Tokenizer
from zelvic.encoder.weights import MINILM_FILES, find_folder, verified

pytestmark = pytest.mark.encoder

WORDS = "the cat sat on a mat while dogs bark loudly at night , . ? sort list python".split()
DIM = 6


@pytest.fixture(scope="module")
def minilm():
    """The real tokenizer, fp32 session and NumPy reference of the installed MiniLM files."""
    try:
        folder = find_folder(MINILM_FILES)
    except RuntimeError as missing:
        pytest.skip(str(missing))
    tokenizer = Tokenizer(verified(folder, MINILM_FILES, "tokenizer.json"), 256)
    weights_file = verified(folder, MINILM_FILES, "model.safetensors")
    sha256 = MINILM_FILES.sha256["model.safetensors"]
    graph = encoder_graph(weights_file, sha256, MINILM_SHAPE, "fp32", cache_folder())
    from safetensors.numpy import load_file

    reference = BertEncoder(load_file(str(weights_file)), EncoderConfig(6, 12))
    return tokenizer, EncoderSession(graph, 1), reference


@pytest.fixture(scope="module")
def small(minilm):
    """A table of the pieces of WORDS (and [UNK]) built through the real graph."""
    tokenizer, session, _ = minilm
    vocabulary = tokenizer.inner.get_vocab()
    pieces = sorted({vocabulary[w] for w in WORDS} | {vocabulary["[UNK]"]})
    table = build_table(session.run, tokenizer.inner.get_vocab_size(), pieces, DIM)
    return pieces, table


def reference_table(reference: BertEncoder, pieces: list[int]) -> tuple[np.ndarray, np.ndarray]:
    """Rows and the empty text's row, written out: forward pass, centring, SVD, sign rule."""
    ids = np.array([[101, p, 102] for p in pieces])
    raw = reference.encode_ids(ids, np.ones_like(ids)).astype(np.float64)
    mean = raw.mean(axis=0)
    _, _, vt = np.linalg.svd(raw - mean, full_matrices=False)
    axes = vt[:DIM]
    for axis in axes:
        axis *= np.sign(axis[np.argmax(np.abs(axis))])
    empty = reference.encode_ids(np.array([[101, 102]]), np.ones((1, 2), np.int64))[0]
    return (raw - mean) @ axes.T, (empty - mean) @ axes.T


def test_table_rows_are_pieces_through_the_graph_then_pca(minilm, small) -> None:
    _, _, reference = minilm
    pieces, table = small
    rows, empty = reference_table(reference, pieces)
    assert table.rows.dtype == np.float16 and table.rows.shape == (30522, DIM)
    # float16 keeps about 3 decimal digits: rows are ~0.1 to 1 in size.
    np.testing.assert_allclose(table.rows[pieces].astype(np.float64), rows, atol=2e-3, rtol=2e-3)
    np.testing.assert_allclose(table.empty.astype(np.float64), empty, atol=2e-3, rtol=2e-3)
    others = np.setdiff1d(np.arange(30522), pieces)
    assert not table.rows[others].any()  # tokens outside the vocabulary built count nothing


@pytest.mark.parametrize("weighting", ["log-id", "uniform"])
def test_a_texts_vector_is_the_normalised_weighted_mean_of_its_pieces(
    minilm, small, weighting
) -> None:
    tokenizer, _, _ = minilm
    pieces, table = small
    embedder = StaticEmbedder("test", tokenizer, table, piece_weights(30522, weighting))
    texts = ["the cat sat on a mat", "Sort list, python?", "dogs bark", "", "   ", "zebra"]
    expected = []
    for text in texts:
        ids = [i for i in tokenizer.ids(text)[1:-1] if i in pieces]  # [CLS] and [SEP] cut
        weights = np.array([np.log1p(i) if weighting == "log-id" else 1.0 for i in ids])
        total = (weights[:, None] * table.rows[ids].astype(np.float64)).sum(axis=0)
        if not ids:  # no word piece of the table: the empty text's vector
            total = table.empty.astype(np.float64)
        expected.append(total / np.linalg.norm(total))
    # "zebra" is one piece outside the small table: its row is zero, like no piece at all.
    assert len(tokenizer.ids("zebra")) == 3 and tokenizer.ids("zebra")[1] not in pieces
    np.testing.assert_allclose(expected[-1], expected[3])
    together = embedder.embed(texts, batch_size=4)
    assert together.dtype == np.float32 and together.shape == (len(texts), DIM)
    np.testing.assert_allclose(together, np.array(expected), atol=1e-5)
    one_by_one = np.vstack([embedder.embed([t]) for t in texts])
    np.testing.assert_allclose(one_by_one, together, atol=1e-6)
    # The gateway's one-text path gives the batch of one's rows to the bit.
    for text, row in zip(texts, one_by_one, strict=True):
        assert np.array_equal(embedder.embed_one(text), row)


def test_bad_input_is_refused_by_row(minilm, small) -> None:
    tokenizer, _, _ = minilm
    embedder = StaticEmbedder("test", tokenizer, small[1], piece_weights(30522, "log-id"))
    with pytest.raises(TypeError, match="text 1 is int"):
        embedder.embed(["fine", 3])  # type: ignore[list-item]
    with pytest.raises(ValueError, match="batch size"):
        embedder.embed(["fine"], batch_size=0)
    with pytest.raises(ValueError, match="unknown piece weighting 'idf'"):
        piece_weights(10, "idf")


def test_the_pieces_are_what_text_can_tokenise_into(minilm) -> None:
    tokenizer, _, _ = minilm
    vocabulary = tokenizer.inner.get_vocab()
    pieces = set(emitted_pieces(vocabulary))
    for token in ("[PAD]", "[CLS]", "[SEP]", "[MASK]", "[unused0]", "[unused993]"):
        assert vocabulary[token] not in pieces
    for token in ("[UNK]", "the", "##s", "!", "[", "]"):
        assert vocabulary[token] in pieces


# ---- The cache


def fake_run(ids: np.ndarray, mask: np.ndarray) -> np.ndarray:
    """A stand-in graph for the cache tests: a fixed vector per sequence."""
    seed = ids[:, 1:2] if ids.shape[1] > 2 else np.zeros((len(ids), 1), np.int64)
    return np.sin(seed * np.arange(1, 9)).astype(np.float32)


PIECES = list(range(200, 230))


def other_table_with_its_digest(path) -> None:
    """A whole entry whose digest matches, holding a table of another shape."""
    np.save(path, np.zeros((301, 5), np.float16))
    digest_path(path).write_text(hashlib.sha256(path.read_bytes()).hexdigest())


def counting_build(calls: list[int]):
    def build() -> StaticTable:
        calls.append(1)
        return build_table(fake_run, 300, PIECES, 4, stderr_progress("building the test table"))

    return build


@pytest.mark.parametrize(
    "damage",
    [
        pytest.param(lambda path: path.unlink(), id="missing"),
        pytest.param(lambda path: path.write_bytes(path.read_bytes()[:1000]), id="cut-short"),
        pytest.param(lambda path: path.write_bytes(b"\x93NUMPY garbage"), id="garbage"),
        pytest.param(lambda path: np.save(path, np.zeros((301, 5), np.float16)), id="other-shape"),
        pytest.param(
            lambda path: np.save(path, np.full((301, 4), np.inf, np.float16)), id="not-finite"
        ),
        pytest.param(other_table_with_its_digest, id="whole-but-other-shape"),
    ],
)
def test_a_missing_or_damaged_cache_is_rebuilt_with_a_progress_line(
    tmp_path, capsys, damage
) -> None:
    path = tmp_path / "static.npy"
    calls: list[int] = []
    first = cached_table(path, 300, 4, counting_build(calls))
    assert calls == [1] and path.is_file()
    again = cached_table(path, 300, 4, counting_build(calls))
    assert calls == [1]  # read back, not rebuilt
    np.testing.assert_array_equal(again.rows, first.rows)
    np.testing.assert_array_equal(again.empty, first.empty)
    capsys.readouterr()

    damage(path)
    healed = cached_table(path, 300, 4, counting_build(calls))
    assert calls == [1, 1]
    assert "building the test table" in capsys.readouterr().err
    np.testing.assert_array_equal(healed.rows, first.rows)
    assert parsed_table(path.read_bytes(), 300, 4) is not None  # and stored whole again
    assert cached_table(path, 300, 4, counting_build(calls)) is not None
    assert calls == [1, 1]  # which the next load reads


def test_a_killed_writer_leaves_no_half_table(tmp_path, monkeypatch) -> None:
    path = tmp_path / "static.npy"

    def killed(*args: object) -> None:
        raise KeyboardInterrupt

    monkeypatch.setattr(os, "replace", killed)
    with pytest.raises(KeyboardInterrupt):
        cached_table(path, 300, 4, counting_build([]))
    assert list(tmp_path.iterdir()) == []  # neither the table, its digest nor a temporary file
    monkeypatch.undo()
    cached_table(path, 300, 4, counting_build([]))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["static.npy", "static.npy.sha256"]


def test_a_folder_that_cannot_hold_the_table_costs_a_rebuild_not_a_failure(tmp_path) -> None:
    blocked = tmp_path / "file-not-folder"
    blocked.write_text("")
    table = cached_table(blocked / "static.npy", 300, 4, counting_build([]))
    assert table.rows.shape == (300, 4)


def test_the_cache_is_named_by_the_weights_the_recipe_and_its_dimension(tmp_path) -> None:
    name = table_path(tmp_path, "ab" * 32, STATIC_256).name
    assert name.startswith("static-abababababababab-r") and name.endswith("-256.npy")
    other = table_path(tmp_path, "cd" * 32, STATIC_256)
    assert other != table_path(tmp_path, "ab" * 32, STATIC_256)
