"""Prompt embeddings: the public entry point of the encoder (zelvic.encoder).

`embed_texts(texts)` gives one unit-length float32 row per text from `DEFAULT_EMBEDDER`, the
encoder of new profiles: the static one, `MINILM_STATIC_256`, 256 numbers per text, the mean of
its word pieces' rows in a table derived from MiniLM, about a hundred times faster than MiniLM
itself. `embed_texts(texts, model=MINILM)` uses sentence-transformers/all-MiniLM-L6-v2 on
onnxruntime: 384 numbers (`precision` "fp32", the default, or "int8"; `threads` sizes
onnxruntime's pool, by default the cores this process may use); docs/training.md compares them.
`EMBEDDERS` lists the models a profile may name;
`profile_encoder` maps a profile's `embedding_model` to one of them (an empty name is MiniLM).
`load_embedder` gives the process's reusable embedder for repeated calls. The weights come
inside a pinned PyPI package and are checked by sha256; nothing is fetched at run time.
"""

from zelvic.encoder.embedder import (
    DEFAULT_EMBEDDER,
    EMBEDDERS,
    TextEmbedder,
    check_encoder,
    embed_texts,
    load_embedder,
    profile_encoder,
    tqdm_progress,
)
from zelvic.encoder.precision import PRECISIONS
from zelvic.encoder.static import STATIC_256
from zelvic.encoder.weights import MINILM

MINILM_STATIC_256 = STATIC_256.name

__all__ = [
    "DEFAULT_EMBEDDER",
    "EMBEDDERS",
    "MINILM",
    "MINILM_STATIC_256",
    "PRECISIONS",
    "TextEmbedder",
    "check_encoder",
    "embed_texts",
    "load_embedder",
    "profile_encoder",
    "tqdm_progress",
]
