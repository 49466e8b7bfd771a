"""Prompt embeddings: the public entry point of the encoder (zelvic.encoder).

`embed_texts(texts)` gives one unit-length float32 row of 384 numbers per text, made by
sentence-transformers/all-MiniLM-L6-v2 on onnxruntime (`precision` "fp32", the default, or
"int8"; `threads` sizes onnxruntime's pool, by default the cores this process may use).
`embed_texts(texts, model=MINILM_STATIC_256)` uses the static encoder instead: 256 numbers per
text, the mean of its word pieces' rows in a table derived from MiniLM, about a hundred times faster
(docs/training.md compares them). `EMBEDDERS` lists the models a profile may name.
`load_embedder` gives the process's reusable embedder for repeated calls. The weights come
inside a pinned PyPI package and are checked by sha256; nothing is fetched at run time.
"""

from zelvic.encoder.embedder import (
    DEFAULT_EMBEDDER,
    EMBEDDERS,
    TextEmbedder,
    embed_texts,
    load_embedder,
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
    "embed_texts",
    "load_embedder",
    "tqdm_progress",
]
