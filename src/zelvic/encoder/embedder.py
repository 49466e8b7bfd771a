"""Texts to unit-length vectors: the embedder object, the models it knows, one per process.

An embedder is made once per process for each (model, precision, threads) and reused: making
one verifies the model's files, loads (or first builds and caches) its graph and starts an
onnxruntime session, a few hundred milliseconds that no request should pay twice.
"""

from __future__ import annotations

import threading
from collections.abc import Callable, Iterable, Sequence
from typing import Protocol

import numpy as np

from zelvic.encoder.cache import cache_folder
from zelvic.encoder.graph import MINILM_SHAPE
from zelvic.encoder.precision import check_precision, encoder_graph
from zelvic.encoder.session import EncoderSession, check_threads
from zelvic.encoder.static import STATIC_256, StaticEmbedder, load_static
from zelvic.encoder.tokenizer import Tokenizer, padded_batch
from zelvic.encoder.weights import MINILM, MINILM_FILES, find_folder, verified

Progress = Callable[[Iterable[int], int], Iterable[int]]


class TokenizerI(Protocol):
    def ids(self, text: str) -> list[int]: ...


class SessionI(Protocol):
    def run(self, input_ids: np.ndarray, attention_mask: np.ndarray) -> np.ndarray: ...


class TextEmbedder:
    """Texts to unit-length float32 vectors: tokenizer, then encoder, in length-sorted batches.

    Safe to call from several threads at once: the tokenizer and the session are only read.
    An empty text is embedded as what it tokenises to ([CLS] [SEP]), a defined vector. Texts
    over the model's limit keep their first tokens (256 with [CLS] and [SEP] for MiniLM).
    """

    def __init__(
        self,
        name: str,
        tokenizer: TokenizerI,
        session: SessionI,
        dim: int,
        precision: str = "fp32",
        threads: int = 1,
    ) -> None:
        self.name = name
        self.tokenizer = tokenizer
        self.session = session
        self.dim = dim
        self.precision = precision
        self.threads = threads

    def embed(
        self, texts: Sequence[str], batch_size: int = 32, progress: Progress | None = None
    ) -> np.ndarray:
        """One row per text, in input order. `progress` wraps the batch loop (a tqdm-like
        callable taking the iterable of batch starts and the number of texts)."""
        if batch_size < 1:
            raise ValueError(f"batch size must be positive, got {batch_size}")
        for row, text in enumerate(texts):
            if not isinstance(text, str):
                raise TypeError(f"text {row} is {type(text).__name__}, not str")
        tokens = [self.tokenizer.ids(text) for text in texts]
        out = np.zeros((len(texts), self.dim), dtype=np.float32)
        # Similar lengths in a batch keep padding, and so wasted work, small.
        order = sorted(range(len(texts)), key=lambda i: len(tokens[i]))
        starts: Iterable[int] = range(0, len(texts), batch_size)
        if progress is not None:
            starts = progress(starts, len(texts))
        # int8 quantises activations with one scale per run: one text per run keeps each
        # vector independent of the texts it happens to be batched with.
        per_run = 1 if self.precision == "int8" else batch_size
        for start in starts:
            batch = order[start : start + batch_size]
            for first in range(0, len(batch), per_run):
                chosen = batch[first : first + per_run]
                ids, mask = padded_batch([tokens[i] for i in chosen])
                out[chosen] = self.session.run(ids, mask)
        return out


def load_minilm(precision: str, threads: int) -> TextEmbedder:
    files = MINILM_FILES
    folder = find_folder(files)
    tokenizer = Tokenizer(verified(folder, files, "tokenizer.json"), files.max_tokens)
    weights = verified(folder, files, "model.safetensors")
    sha256 = files.sha256["model.safetensors"]
    graph = encoder_graph(weights, sha256, MINILM_SHAPE, precision, cache_folder())
    return TextEmbedder(MINILM, tokenizer, EncoderSession(graph, threads), 384, precision, threads)


def load_static_256(precision: str, threads: int) -> StaticEmbedder:
    """The static encoder has no precision of its own: its table comes from the fp32 graph."""
    return load_static(STATIC_256, threads)


Embedder = TextEmbedder | StaticEmbedder

# The models a profile's `embedding_model` may name: each makes an embedder for a precision and
# a thread count.
EMBEDDERS: dict[str, Callable[[str, int], Embedder]] = {
    MINILM: load_minilm,
    STATIC_256.name: load_static_256,
}
# The encoder of new profiles: measured as good as MiniLM for routing at a hundredth of its
# cost (docs/training.md).
DEFAULT_EMBEDDER = STATIC_256.name
# A profile whose `embedding_model` is empty predates the field, when every profile was MiniLM's.
UNNAMED_PROFILE_ENCODER = MINILM


def profile_encoder(embedding_model: str) -> str:
    """The encoder that embeds texts for a profile naming `embedding_model`: the one owner of
    that mapping for every path (gateway, cli, batch), so an unnamed profile reads the same
    everywhere, whatever the default for new profiles is."""
    return embedding_model or UNNAMED_PROFILE_ENCODER


def check_encoder(model: str) -> str:
    """`model` when zelvic has a local encoder of that name, else a ValueError naming them."""
    if model not in EMBEDDERS:
        known = ", ".join(sorted(EMBEDDERS))
        raise ValueError(f"no local embedding model named '{model}' (known: {known})")
    return model


_made: dict[tuple[str, str, int], Embedder] = {}
_making = threading.Lock()


def load_embedder(
    model: str = DEFAULT_EMBEDDER, *, precision: str = "fp32", threads: int | None = None
) -> Embedder:
    """The embedder for `model` (a profile's `embedding_model`), made on first use in this
    process and reused after. `threads` defaults to the cores this process may use."""
    check_precision(precision)
    count = check_threads(threads)
    make = EMBEDDERS[check_encoder(model)]
    key = (model, precision, count)
    with _making:
        if key not in _made:
            _made[key] = make(precision, count)
        return _made[key]


def tqdm_progress(starts: Iterable[int], total: int) -> Iterable[int]:
    """Batch loop with a progress bar counted in prompts; plain loop without tqdm."""
    try:
        from tqdm import tqdm
    except ImportError:
        yield from starts
        return
    with tqdm(total=total, unit="prompt", desc="embedding") as bar:
        previous = None
        for start in starts:
            if previous is not None:
                bar.update(start - previous)
            previous = start
            yield start
        bar.update(total - (previous or 0))


def embed_texts(
    texts: Sequence[str],
    model: str = DEFAULT_EMBEDDER,
    batch_size: int = 32,
    show_progress: bool = False,
    *,
    precision: str = "fp32",
    threads: int | None = None,
) -> np.ndarray:
    """(len(texts), dim) float32, unit-length rows, with the process's embedder for `model`."""
    embedder = load_embedder(model, precision=precision, threads=threads)
    return embedder.embed(texts, batch_size, tqdm_progress if show_progress else None)
