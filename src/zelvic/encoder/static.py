"""The static encoder: a text's vector is the (weighted) mean of its word pieces' table rows.

Tens of microseconds per prompt instead of MiniLM's milliseconds, at a measured difference in
routing quality (docs/training.md). The text is tokenised exactly as MiniLM tokenises it (the
same `tokenizer.json`, the same 256-token limit), so both encoders read the same word pieces.
The table is derived from the installed MiniLM files on first use (a few tens of seconds on one
core, with a progress line) and cached beside MiniLM's graphs, named by the weights' sha256, the
recipe's version and its dimension, with its digest beside it (`zelvic.encoder.cache`); later
loads read the cache in a tenth of a second. A missing, damaged or cut-short cache is rebuilt,
never an error.
"""

from __future__ import annotations

import io
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from zelvic.encoder.cache import cache_folder, cached_bytes, digest_path
from zelvic.encoder.graph import MINILM_SHAPE
from zelvic.encoder.precision import encoder_graph
from zelvic.encoder.session import EncoderSession
from zelvic.encoder.static_table import (
    RECIPE_VERSION,
    Progress,
    StaticTable,
    build_table,
    emitted_pieces,
    piece_weights,
    stderr_progress,
)
from zelvic.encoder.tokenizer import Tokenizer
from zelvic.encoder.weights import MINILM_FILES, ModelFiles, find_folder, verified


@dataclass(frozen=True)
class StaticRecipe:
    """What a static encoder is made of: every choice here changes its vectors."""

    name: str
    dim: int
    weighting: str  # see piece_weights


STATIC_256 = StaticRecipe("zelvic/minilm-static-256", 256, "uniform")


class StaticEmbedder:
    """Texts to unit-length float32 vectors by table lookup. Safe to call from several threads
    at once: the tokenizer and the table are only read."""

    def __init__(
        self,
        name: str,
        tokenizer: Tokenizer,
        table: StaticTable,
        weights: np.ndarray,
        threads: int = 1,
    ) -> None:
        self.name = name
        self.tokenizer = tokenizer
        self.dim = table.rows.shape[1]
        self.precision = "fp32"  # the table is derived from the fp32 graph whatever is asked
        self.threads = threads
        # Each row pre-multiplied by its piece's weight: a text's vector is then a plain sum.
        self.scaled = table.rows.astype(np.float32) * weights[:, np.newaxis]
        empty = table.empty.astype(np.float32)
        self.empty = empty / max(float(np.linalg.norm(empty)), 1e-12)

    def embed(
        self, texts: Sequence[str], batch_size: int = 32, progress: Progress | None = None
    ) -> np.ndarray:
        """One row per text, in input order. `progress` wraps the loop over batch starts."""
        if batch_size < 1:
            raise ValueError(f"batch size must be positive, got {batch_size}")
        for row, text in enumerate(texts):
            if not isinstance(text, str):
                raise TypeError(f"text {row} is {type(text).__name__}, not str")
        out = np.empty((len(texts), self.dim), dtype=np.float32)
        starts: Iterable[int] = range(0, len(texts), batch_size)
        if progress is not None:
            starts = progress(starts, len(texts))
        for start in starts:
            chunk = texts[start : start + batch_size]
            out[start : start + len(chunk)] = self.sums([self.tokenizer.ids(t) for t in chunk])
        norms = np.linalg.norm(out, axis=1, keepdims=True)
        # A text without word pieces (empty, or only spaces) gets the empty text's vector.
        out = np.where(norms > 0, out / np.where(norms > 0, norms, 1.0), self.empty)
        return out.astype(np.float32, copy=False)

    def embed_one(self, text: str) -> np.ndarray:
        """One text's row, to the bit as `embed` gives it, without the batch's array work: a
        gateway embeds one prompt per request (bench/encoder_bench.py measures both)."""
        row = self.sums([self.tokenizer.ids(text)])
        # np.linalg.norm's own formula for a real array along an axis, without its argument
        # handling (a fifth of this call's time): the same bits.
        norm = np.sqrt(np.add.reduce(row * row, axis=1, keepdims=True))
        if not norm[0, 0] > 0:  # no word pieces: the empty text's vector
            return self.empty.copy()
        out: np.ndarray = (row / norm)[0].astype(np.float32, copy=False)
        return out

    def sums(self, token_ids: list[list[int]]) -> np.ndarray:
        """The weighted sum of each text's rows ([CLS] and [SEP] weigh nothing)."""
        if len(token_ids) == 1:
            # What `.sum` does, without its Python wrapper: the same bits.
            one: np.ndarray = np.add.reduce(self.scaled[token_ids[0]], axis=0, keepdims=True)
            return one
        lengths = [len(ids) for ids in token_ids]  # at least 2: [CLS] and [SEP]
        starts = np.cumsum([0, *lengths[:-1]])
        return np.add.reduceat(self.scaled[np.concatenate(token_ids)], starts, axis=0)


def table_path(folder: Path, weights_sha256: str, recipe: StaticRecipe) -> Path:
    return folder / f"static-{weights_sha256[:16]}-r{RECIPE_VERSION}-{recipe.dim}.npy"


def parsed_table(data: bytes, vocabulary_size: int, dim: int) -> StaticTable | None:
    """The table in `data`, or None when it is no table of this shape."""
    try:
        array = np.load(io.BytesIO(data), allow_pickle=False)
        return StaticTable.from_array(array, vocabulary_size, dim)
    except (OSError, ValueError, EOFError):
        return None


def table_bytes(table: StaticTable) -> bytes:
    buffer = io.BytesIO()
    np.save(buffer, table.to_array(), allow_pickle=False)
    return buffer.getvalue()


def cached_table(
    path: Path, vocabulary_size: int, dim: int, build: Callable[[], StaticTable]
) -> StaticTable:
    """The table cached at `path` (checked against its recorded digest), or `build()`'s, stored
    there atomically: a missing, damaged or cut-short table is built again, never an error."""
    data = cached_bytes(path, lambda: table_bytes(build()))
    table = parsed_table(data, vocabulary_size, dim)
    if table is None:  # whole, but not a table of this shape: made by other code; replaced
        digest_path(path).unlink(missing_ok=True)
        table = parsed_table(cached_bytes(path, lambda: table_bytes(build())), vocabulary_size, dim)
    if table is None:
        raise RuntimeError(f"the static table built for {path} does not read back")
    return table


def minilm_table(
    files: ModelFiles, folder: Path, recipe: StaticRecipe, tokenizer: Tokenizer, threads: int
) -> StaticTable:
    """The recipe's table built now from the MiniLM graph, every emitted piece through it."""
    sha256 = files.sha256["model.safetensors"]
    weights = verified(folder, files, "model.safetensors")
    graph = encoder_graph(weights, sha256, MINILM_SHAPE, "fp32", cache_folder())
    session = EncoderSession(graph, threads)
    return build_table(
        session.run,
        tokenizer.inner.get_vocab_size(),
        emitted_pieces(tokenizer.inner.get_vocab()),
        recipe.dim,
        stderr_progress(f"deriving {recipe.name} from {files.name} (once)"),
    )


def load_static(recipe: StaticRecipe, threads: int) -> StaticEmbedder:
    """The static encoder of `recipe`; `threads` sizes onnxruntime's pool if the table must be
    built."""
    files = MINILM_FILES
    folder = find_folder(files)
    tokenizer = Tokenizer(verified(folder, files, "tokenizer.json"), files.max_tokens)
    path = table_path(cache_folder(), files.sha256["model.safetensors"], recipe)
    table = cached_table(
        path,
        tokenizer.inner.get_vocab_size(),
        recipe.dim,
        lambda: minilm_table(files, folder, recipe, tokenizer, threads),
    )
    weights = piece_weights(len(table.rows), recipe.weighting)
    return StaticEmbedder(recipe.name, tokenizer, table, weights, threads)
