"""The encoder written out in NumPy: the reference the onnxruntime engine is tested against.

A BERT encoder with mean pooling and unit-length output over weight arrays named as in the
published checkpoint (`embeddings.*`, `encoder.layer.{i}.*`), step by step as the model was
trained: token + position + type-0 embeddings, layer norm (epsilon 1e-12), per layer
self-attention with padded keys masked, residual and layer norm, exact (erf) GELU feed-forward,
residual and layer norm; then the mean over unmasked tokens, scaled to unit length.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from scipy.special import erf


@dataclass(frozen=True)
class EncoderConfig:
    n_layers: int
    n_heads: int
    layer_norm_eps: float = 1e-12


class BertEncoder:
    def __init__(self, weights: dict[str, np.ndarray], config: EncoderConfig) -> None:
        self.w = {name: np.asarray(value, dtype=np.float32) for name, value in weights.items()}
        self.config = config
        self.dim = self.w["embeddings.word_embeddings.weight"].shape[1]

    def layer_norm(self, x: np.ndarray, prefix: str) -> np.ndarray:
        mean = x.mean(axis=-1, keepdims=True)
        var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
        normed = (x - mean) / np.sqrt(var + self.config.layer_norm_eps)
        return normed * self.w[f"{prefix}.weight"] + self.w[f"{prefix}.bias"]

    def dense(self, x: np.ndarray, prefix: str) -> np.ndarray:
        rows = x.reshape(-1, x.shape[-1]) @ self.w[f"{prefix}.weight"].T
        return rows.reshape(*x.shape[:-1], -1) + self.w[f"{prefix}.bias"]

    def encode_ids(self, ids: np.ndarray, mask: np.ndarray) -> np.ndarray:
        """Unit-length sentence vectors for a padded batch of token ids (batch x length)."""
        batch, length = ids.shape
        w = self.w
        x = (
            w["embeddings.word_embeddings.weight"][ids]
            + w["embeddings.position_embeddings.weight"][:length]
            + w["embeddings.token_type_embeddings.weight"][0]
        )
        x = self.layer_norm(x, "embeddings.LayerNorm")
        heads = self.config.n_heads
        head_dim = self.dim // heads
        key_bias = np.where(mask[:, None, None, :] > 0, 0.0, -1e9).astype(np.float32)

        def split(t: np.ndarray) -> np.ndarray:
            return t.reshape(batch, length, heads, head_dim).transpose(0, 2, 1, 3)

        for i in range(self.config.n_layers):
            p = f"encoder.layer.{i}"
            q = split(self.dense(x, f"{p}.attention.self.query"))
            k = split(self.dense(x, f"{p}.attention.self.key"))
            v = split(self.dense(x, f"{p}.attention.self.value"))
            scores = q @ k.transpose(0, 1, 3, 2) / np.float32(np.sqrt(head_dim)) + key_bias
            scores -= scores.max(axis=-1, keepdims=True)
            probs = np.exp(scores)
            probs /= probs.sum(axis=-1, keepdims=True)
            context = (probs @ v).transpose(0, 2, 1, 3).reshape(batch, length, self.dim)
            x = self.layer_norm(
                self.dense(context, f"{p}.attention.output.dense") + x,
                f"{p}.attention.output.LayerNorm",
            )
            hidden = self.dense(x, f"{p}.intermediate.dense")
            hidden = 0.5 * hidden * (1.0 + erf(hidden / np.float32(np.sqrt(2.0))))
            x = self.layer_norm(
                self.dense(hidden, f"{p}.output.dense") + x, f"{p}.output.LayerNorm"
            )
        weights = mask[:, :, None].astype(np.float32)
        pooled = (x * weights).sum(axis=1) / np.maximum(weights.sum(axis=1), 1e-9)
        norms = np.linalg.norm(pooled, axis=1, keepdims=True)
        return pooled / np.maximum(norms, 1e-12)

    def embed_token_ids(self, token_ids: list[list[int]]) -> np.ndarray:
        """One row per tokenised text, each run alone (no padding)."""
        return np.concatenate(
            [self.encode_ids(np.array([t]), np.ones((1, len(t)), np.int64)) for t in token_ids]
        )


def tiny_weights(vocab: int = 50, dim: int = 8, layers: int = 2, seed: int = 0) -> dict:
    """Random weights of a tiny encoder, named as in the checkpoint."""
    rng = np.random.default_rng(seed)
    w = {
        "embeddings.word_embeddings.weight": rng.normal(size=(vocab, dim)),
        "embeddings.position_embeddings.weight": rng.normal(size=(64, dim)),
        "embeddings.token_type_embeddings.weight": rng.normal(size=(2, dim)),
        "embeddings.LayerNorm.weight": 1 + rng.normal(scale=0.1, size=dim),
        "embeddings.LayerNorm.bias": rng.normal(scale=0.1, size=dim),
    }
    shapes = {
        "attention.self.query": (dim, dim),
        "attention.self.key": (dim, dim),
        "attention.self.value": (dim, dim),
        "attention.output.dense": (dim, dim),
        "intermediate.dense": (4 * dim, dim),
        "output.dense": (dim, 4 * dim),
    }
    for i in range(layers):
        for name, shape in shapes.items():
            w[f"encoder.layer.{i}.{name}.weight"] = rng.normal(scale=0.3, size=shape)
            w[f"encoder.layer.{i}.{name}.bias"] = rng.normal(scale=0.1, size=shape[0])
        for norm in ("attention.output.LayerNorm", "output.LayerNorm"):
            w[f"encoder.layer.{i}.{norm}.weight"] = 1 + rng.normal(scale=0.1, size=dim)
            w[f"encoder.layer.{i}.{norm}.bias"] = rng.normal(scale=0.1, size=dim)
    return {name: value.astype(np.float32) for name, value in w.items()}
