"""The static encoder's table: one row per word piece, derived from MiniLM and nothing else.

Each word piece the tokenizer can emit is run alone through the fp32 MiniLM graph, as the
sequence `[CLS] piece [SEP]`, and the graph's unit-length sentence vector becomes the piece's
raw row. The raw rows are centred and projected on their top principal components (PCA over the
table, every piece counting once), so the table depends on the model's weights and vocabulary
only, never on anyone's prompts. The sign of each component is fixed (its largest entry is
positive), so that two linear-algebra libraries agree on the table, not just on its span.

The table is rounded to float16 before it is stored: a row computed with another thread count
or instruction set differs from the stored one in its last float32 bits, and rounding to
float16 absorbs nearly all of those differences (docs/training.md gives the measurement).
"""

from __future__ import annotations

import re
import sys
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass

import numpy as np

# Bumped whenever the derivation below changes, so that cached tables of an older recipe are
# rebuilt rather than reused.
RECIPE_VERSION = 1
CLS_ID, SEP_ID = 101, 102
BUILD_BATCH = 512  # word pieces per graph run: all sequences are three tokens long
# Tokens the tokenizer never emits for text: [PAD], [CLS], [SEP], [MASK] and the [unusedN] slots.
NEVER_EMITTED = re.compile(r"^\[(PAD|CLS|SEP|MASK|unused\d+)\]$")

RunGraph = Callable[[np.ndarray, np.ndarray], np.ndarray]
Progress = Callable[[Iterable[int], int], Iterable[int]]


@dataclass(frozen=True)
class StaticTable:
    """Rows (vocabulary x dim, float16) of the pieces, zero for the tokens text never yields,
    and `empty`: the row of a text without word pieces (MiniLM's vector for `[CLS] [SEP]`,
    projected the same way)."""

    rows: np.ndarray
    empty: np.ndarray

    def to_array(self) -> np.ndarray:
        """One array, the empty text's row last: what the cache stores."""
        return np.vstack([self.rows, self.empty[np.newaxis, :]]).astype(np.float16)

    @classmethod
    def from_array(cls, array: np.ndarray, vocabulary_size: int, dim: int) -> StaticTable:
        if array.shape != (vocabulary_size + 1, dim) or array.dtype != np.float16:
            raise ValueError(
                f"a static table has shape {(vocabulary_size + 1, dim)} float16, "
                f"not {array.shape} {array.dtype}"
            )
        if not np.isfinite(array).all():
            raise ValueError("a static table has non-finite entries")
        return cls(array[:-1], array[-1])


def emitted_pieces(vocabulary: dict[str, int]) -> list[int]:
    """Ids of the tokens text can be tokenised into (word pieces and [UNK]), in id order."""
    return sorted(i for token, i in vocabulary.items() if not NEVER_EMITTED.match(token))


def piece_vectors(
    run: RunGraph, pieces: Sequence[int], progress: Progress | None = None
) -> np.ndarray:
    """The graph's vector of `[CLS] piece [SEP]` for each piece (pieces x 384, float32)."""
    ids = np.empty((len(pieces), 3), dtype=np.int64)
    ids[:, 0], ids[:, 1], ids[:, 2] = CLS_ID, pieces, SEP_ID
    mask = np.ones_like(ids)
    starts: Iterable[int] = range(0, len(pieces), BUILD_BATCH)
    if progress is not None:
        starts = progress(starts, len(pieces))
    parts = [run(ids[s : s + BUILD_BATCH], mask[s : s + BUILD_BATCH]) for s in starts]
    return np.concatenate(parts).astype(np.float32)


def principal_components(raw: np.ndarray, dim: int) -> tuple[np.ndarray, np.ndarray]:
    """The mean row and the top `dim` principal axes (dim x width, rows of unit length, each
    signed so that its largest entry is positive), computed in float64."""
    if not 1 <= dim <= min(raw.shape):
        raise ValueError(f"cannot keep {dim} components of a {raw.shape[0]} x {raw.shape[1]} table")
    data = raw.astype(np.float64)
    mean = data.mean(axis=0)
    centred = data - mean
    values, vectors = np.linalg.eigh(centred.T @ centred)
    axes = vectors[:, np.argsort(values)[::-1][:dim]].T
    largest = np.argmax(np.abs(axes), axis=1)
    axes *= np.sign(axes[np.arange(dim), largest])[:, np.newaxis]
    return mean, axes


def build_table(
    run: RunGraph,
    vocabulary_size: int,
    pieces: Sequence[int],
    dim: int,
    progress: Progress | None = None,
) -> StaticTable:
    """The table of `pieces` (ids below `vocabulary_size`) through the graph `run`, reduced to
    `dim` dimensions; tests pass a handful of pieces, the encoder every emitted one."""
    raw = piece_vectors(run, pieces, progress)
    empty_ids = np.array([[CLS_ID, SEP_ID]], dtype=np.int64)
    empty = run(empty_ids, np.ones_like(empty_ids))[0]
    return reduced_table(raw, empty, vocabulary_size, pieces, dim)


def reduced_table(
    raw: np.ndarray, empty: np.ndarray, vocabulary_size: int, pieces: Sequence[int], dim: int
) -> StaticTable:
    """The pieces' graph vectors `raw` (and the empty text's, `empty`) centred, projected on
    their top `dim` principal axes and rounded to float16."""
    mean, axes = principal_components(raw, dim)
    rows = np.zeros((vocabulary_size, dim), dtype=np.float64)
    rows[np.asarray(pieces)] = (raw - mean) @ axes.T
    projected = (empty.astype(np.float64) - mean) @ axes.T
    return StaticTable(rows.astype(np.float16), projected.astype(np.float16))


def piece_weights(vocabulary_size: int, weighting: str) -> np.ndarray:
    """Each token's weight in a text's mean: "uniform" (the shipped recipe's), or "log-id",
    log(1 + id), which favours rarer pieces (the vocabulary lists common ones first) and routed
    worse on the shared data (docs/training.md). Tokens that are not pieces ([CLS], [SEP]) have
    zero rows, so their weight does not count."""
    if weighting == "log-id":
        return np.log1p(np.arange(vocabulary_size, dtype=np.float64)).astype(np.float32)
    if weighting == "uniform":
        return np.ones(vocabulary_size, dtype=np.float32)
    raise ValueError(f"unknown piece weighting '{weighting}' (known: log-id, uniform)")


def stderr_progress(what: str) -> Progress:
    """A progress bar on stderr (tqdm when installed, else a line at the start and the end)."""

    def progress(starts: Iterable[int], total: int) -> Iterable[int]:
        try:
            from tqdm import tqdm
        except ImportError:
            print(f"{what}: {total} word pieces ...", file=sys.stderr, flush=True)
            yield from starts
            print(f"{what}: done", file=sys.stderr, flush=True)
            return
        with tqdm(total=total, unit="piece", desc=what) as bar:
            for start in starts:
                yield start
                bar.update(min(BUILD_BATCH, total - start))

    return progress
