"""The ONNX graph against the NumPy reference on a tiny random encoder: every operation of the
forward pass (embeddings, masking, attention, GELU, layer norms, pooling) at once, in batches
with padding, and through the embedder's batching and `zelvic route --text`."""

from __future__ import annotations

import json

import numpy as np
import pytest
from conftest import make_profile_dict
from encoder.numpy_reference import BertEncoder, EncoderConfig, tiny_weights

from zelvic.encoder import embedder as embedder_module
from zelvic.encoder.graph import EncoderShape, build_encoder_graph
from zelvic.encoder.session import EncoderSession
from zelvic.encoder.tokenizer import padded_batch

pytestmark = pytest.mark.encoder

VOCAB, DIM, HEADS, LAYERS = 50, 8, 2, 2


class CharTokenizer:
    """[CLS] + one id per character + [SEP]."""

    def ids(self, text: str) -> list[int]:
        return [1] + [3 + ord(c) % (VOCAB - 3) for c in text] + [2]


@pytest.fixture(scope="module")
def tiny() -> tuple[BertEncoder, EncoderSession]:
    weights = tiny_weights(VOCAB, DIM, LAYERS)
    graph = build_encoder_graph(weights, EncoderShape(n_layers=LAYERS, n_heads=HEADS))
    return BertEncoder(weights, EncoderConfig(LAYERS, HEADS)), EncoderSession(graph, threads=1)


def tiny_embedder(session: EncoderSession) -> embedder_module.TextEmbedder:
    return embedder_module.TextEmbedder("tiny", CharTokenizer(), session, DIM)


def test_graph_matches_the_reference_on_a_padded_batch(tiny) -> None:
    reference, session = tiny
    token_ids = [[1, 5, 6, 7, 2], [1, 9, 2], [1, 5, 6, 7, 8, 9, 10, 11, 2], [1, 2]]
    ids, mask = padded_batch(token_ids)
    got = session.run(ids, mask)
    np.testing.assert_allclose(got, reference.encode_ids(ids, mask), atol=2e-6)
    # Padding changes no vector: each text alone gives the same row.
    np.testing.assert_allclose(got, reference.embed_token_ids(token_ids), atol=2e-6)
    np.testing.assert_allclose(np.linalg.norm(got, axis=1), 1.0, atol=1e-6)
    assert len({tuple(np.round(row, 4)) for row in got}) == len(token_ids)


def test_batches_come_back_in_input_order(tiny) -> None:
    embedder = tiny_embedder(tiny[1])
    texts = ["a much longer text than the others", "hi", "medium text", "x", ""]
    seen = []
    rows = embedder.embed(
        texts, batch_size=2, progress=lambda starts, total: seen.append(total) or starts
    )
    single = np.concatenate([embedder.embed([t]) for t in texts])
    np.testing.assert_allclose(rows, single, atol=2e-6)
    assert rows.dtype == np.float32 and rows.shape == (5, DIM) and seen == [5]
    assert embedder.embed([]).shape == (0, DIM)
    with pytest.raises(ValueError, match="batch size must be positive"):
        embedder.embed(texts, batch_size=0)
    with pytest.raises(TypeError, match="text 1 is bytes, not str"):
        embedder.embed(["fine", b"raw"])


def test_route_text_embeds_with_the_profiles_model(tiny, tmp_path, monkeypatch, capsys) -> None:
    from zelvic.cli import main

    made = []

    def make(precision: str, threads: int) -> embedder_module.TextEmbedder:
        made.append((precision, threads))
        return tiny_embedder(tiny[1])

    monkeypatch.setitem(embedder_module.EMBEDDERS, "tiny", make)
    monkeypatch.setattr(embedder_module, "_made", {})
    texts = ["route me to the first centre", "second", "and a third text"]
    centres = tiny_embedder(tiny[1]).embed(texts) * 3.0  # l2 normalisation undoes the 3
    doc = make_profile_dict(centres, [("p", "m", 1.0, 1.0, [0.1, 0.2, 0.3])])
    doc["metadata"]["embedding_model"] = "tiny"
    profile = tmp_path / "p.json"
    profile.write_text(json.dumps(doc))
    prompts = tmp_path / "prompts.jsonl"
    prompts.write_text("".join(json.dumps({"prompt": t}) + "\n" for t in reversed(texts)))
    for source in (
        ["--text", texts[0], "--text", texts[1], "--text", texts[2], "--threads", "1"],
        ["--prompts", str(prompts), "--threads", "1"],
    ):
        assert main(["route", "--profile", str(profile), *source]) == 0
        rows = [json.loads(line) for line in capsys.readouterr().out.splitlines()]
        clusters = [r["cluster_id"] for r in rows]
        assert clusters == ([0, 1, 2] if source[0] == "--text" else [2, 1, 0])
        assert all(r["cluster_distance"] == pytest.approx(2.0, abs=1e-5) for r in rows)
    assert made == [("fp32", 1)]  # made once, reused by the second command
