"""Embedding: the encoder's masking and pooling on a tiny random model, batching order, and
(when the embedding extra is installed) the real bundled model."""

from __future__ import annotations

from types import SimpleNamespace

import numpy as np
import pytest

from zelvic.embed import MINILM, BertEncoder, EncoderConfig, TextEmbedder, load_embedder

VOCAB, DIM, LAYERS = 50, 8, 2


def tiny_encoder(seed: int = 0) -> BertEncoder:
    rng = np.random.default_rng(seed)
    w = {
        "embeddings.word_embeddings.weight": rng.normal(size=(VOCAB, DIM)),
        "embeddings.position_embeddings.weight": rng.normal(size=(64, DIM)),
        "embeddings.token_type_embeddings.weight": rng.normal(size=(2, DIM)),
        "embeddings.LayerNorm.weight": np.ones(DIM),
        "embeddings.LayerNorm.bias": np.zeros(DIM),
    }
    shapes = {
        "attention.self.query": (DIM, DIM),
        "attention.self.key": (DIM, DIM),
        "attention.self.value": (DIM, DIM),
        "attention.output.dense": (DIM, DIM),
        "intermediate.dense": (4 * DIM, DIM),
        "output.dense": (DIM, 4 * DIM),
    }
    for i in range(LAYERS):
        for name, shape in shapes.items():
            w[f"encoder.layer.{i}.{name}.weight"] = rng.normal(scale=0.3, size=shape)
            w[f"encoder.layer.{i}.{name}.bias"] = rng.normal(scale=0.1, size=shape[0])
        for norm in ("attention.output.LayerNorm", "output.LayerNorm"):
            w[f"encoder.layer.{i}.{norm}.weight"] = 1 + rng.normal(scale=0.1, size=DIM)
            w[f"encoder.layer.{i}.{norm}.bias"] = rng.normal(scale=0.1, size=DIM)
    return BertEncoder(w, EncoderConfig(n_layers=LAYERS, n_heads=2))


class CharTokenizer:
    """[CLS] + one id per character + [SEP], padded with 0 to the batch's longest text."""

    def encode_batch(self, texts):
        ids = [[1] + [3 + ord(c) % (VOCAB - 3) for c in t] + [2] for t in texts]
        width = max(map(len, ids))
        return [
            SimpleNamespace(
                ids=i + [0] * (width - len(i)), attention_mask=[1] * len(i) + [0] * (width - len(i))
            )
            for i in ids
        ]


def test_padding_does_not_change_a_vector_and_vectors_are_unit_length() -> None:
    encoder = tiny_encoder()
    ids = np.array([[1, 5, 6, 7, 2, 0, 0], [1, 9, 2, 0, 0, 0, 0], [1, 5, 6, 7, 8, 9, 2]])
    mask = (ids > 0).astype(np.int64)
    batch = encoder.encode_ids(ids, mask)
    alone = [
        encoder.encode_ids(ids[i : i + 1, : mask[i].sum()], mask[i : i + 1, : mask[i].sum()])
        for i in range(3)
    ]
    np.testing.assert_allclose(batch, np.concatenate(alone), atol=1e-5)
    np.testing.assert_allclose(np.linalg.norm(batch, axis=1), 1.0, atol=1e-6)
    assert not np.allclose(batch[0], batch[2])  # a different text gives a different vector


def test_batches_come_back_in_input_order() -> None:
    embedder = TextEmbedder("tiny", CharTokenizer(), tiny_encoder())
    texts = ["a much longer text than the others", "hi", "medium text", "x"]
    seen = []
    rows = embedder.embed(
        texts, batch_size=3, progress=lambda starts, total: seen.append(total) or starts
    )
    single = np.concatenate([embedder.embed([t]) for t in texts])
    np.testing.assert_allclose(rows, single, atol=1e-5)
    assert rows.dtype == np.float32 and seen == [4]
    with pytest.raises(ValueError, match="batch size must be positive"):
        embedder.embed(texts, batch_size=0)


def test_unknown_embedding_model_is_refused() -> None:
    with pytest.raises(
        ValueError, match=f"no local embedding model named 'x/y' \\(known: {MINILM}\\)"
    ):
        load_embedder("x/y")


def test_bundled_model_embeds_by_meaning() -> None:
    try:
        embedder = load_embedder(MINILM)
    except RuntimeError as missing:
        pytest.skip(str(missing))
    vectors = embedder.embed(
        ["How do I sort a list in Python?", "Sorting a Python list", "The capital of France"]
    )
    assert vectors.shape == (3, 384)
    similar, unrelated = vectors[0] @ vectors[1], vectors[0] @ vectors[2]
    assert similar > 0.8 and unrelated < 0.3


def test_route_text_embeds_with_the_profiles_model(tmp_path, monkeypatch, capsys) -> None:
    import json

    from conftest import make_profile_dict

    import zelvic.embed
    from zelvic.cli import main

    def tiny() -> TextEmbedder:
        return TextEmbedder("tiny", CharTokenizer(), tiny_encoder())

    monkeypatch.setitem(zelvic.embed.EMBEDDERS, "tiny", tiny)
    texts = ["route me to the first centre", "second", "and a third text"]
    centres = tiny().embed(texts) * 3.0  # l2 normalisation brings each text back to its centre / 3
    doc = make_profile_dict(centres, [("p", "m", 1.0, 1.0, [0.1, 0.2, 0.3])])
    doc["metadata"]["embedding_model"] = "tiny"
    profile = tmp_path / "p.json"
    profile.write_text(json.dumps(doc))
    prompts = tmp_path / "prompts.jsonl"
    prompts.write_text("".join(json.dumps({"prompt": t}) + "\n" for t in reversed(texts)))
    for source in (
        ["--text", texts[0], "--text", texts[1], "--text", texts[2]],
        ["--prompts", str(prompts)],
    ):
        assert main(["route", "--profile", str(profile), *source]) == 0
        rows = [json.loads(line) for line in capsys.readouterr().out.splitlines()]
        clusters = [r["cluster_id"] for r in rows]
        assert clusters == ([0, 1, 2] if source[0] == "--text" else [2, 1, 0])
        assert all(r["cluster_distance"] == pytest.approx(2.0, abs=1e-5) for r in rows)
