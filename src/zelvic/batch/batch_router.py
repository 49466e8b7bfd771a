"""`BatchRouter`: routes whole tables of prompts or embeddings, one batch at a time.

A router cannot be pickled, so what travels between processes is the description
(`BatchSettings`), whole: every worker builds its own router, and its own encoder, from it once.
That makes the class itself a Ray Data `map_batches` callable class (the settings are its one
constructor argument), and an instance picklable.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pyarrow as pa

from zelvic.batch.columns import (
    DECISION_COLUMNS,
    DECISION_FIELDS,
    decision_arrays,
    embeddings_of,
    embeddings_of_numpy,
    texts_of,
)
from zelvic.batch.errors import BatchInputError
from zelvic.batch.sources import fetch_profile
from zelvic.encoder.precision import check_precision
from zelvic.encoder.protocol import Embedder
from zelvic.routing import EmbeddingError, ProfileRouter, RouteResponse

THREAD_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")


@dataclass(frozen=True)
class BatchSettings:
    """Everything a worker needs to build its batch router: plain, picklable values."""

    profile: str
    text_column: str | None = None
    embedding_column: str | None = None
    cost_bias: float | None = None
    models: tuple[str, ...] = ()
    precision: str = "fp32"
    threads: int | None = None
    encode_batch_size: int = 32

    def __post_init__(self) -> None:
        if (self.text_column is None) == (self.embedding_column is None):
            raise ValueError("give exactly one of a text column and an embedding column")
        check_precision(self.precision)
        for name, value in (("threads", self.threads), ("batch size", self.encode_batch_size)):
            if value is not None and value < 1:
                raise ValueError(f"{name} must be positive, got {value}")
        object.__setattr__(self, "models", tuple(self.models))

    @property
    def column(self) -> str:
        """The column routed: the text column or the embedding column."""
        return self.text_column or self.embedding_column or ""

    @property
    def embeds_text(self) -> bool:
        return self.text_column is not None

    def profile_router(self) -> ProfileRouter:
        """The router these settings route with; an unknown model id or a bad cost bias fails
        here and not in a worker."""
        router = ProfileRouter(fetch_profile(self.profile))
        router.options(self.cost_bias, self.models)
        return router


class BatchRouter:
    """Adds the routing decision to every row of a batch.

    Takes a pyarrow Table, a pandas DataFrame or a dict of NumPy arrays and returns the same
    kind (a Table for a RecordBatch) with the columns `selected_model`, `alternatives`,
    `cluster_id` and `cluster_distance` added; an embedding column is left out of the result
    (the decision replaces it). Rows are embedded with the profile's encoder (text column) or
    taken as they are (embedding column, lists of numbers), then routed through
    `ProfileRouter`, which normalises them as the profile says and converts them to its
    element type.

    The constructor loads the profile, from a local path or any URI pyarrow can open, and the
    encoder once. `embedder` replaces the profile's encoder (it must be picklable to travel).
    """

    def __init__(self, settings: BatchSettings, embedder: Embedder | None = None) -> None:
        self.settings = settings
        self.router = settings.profile_router()
        if settings.threads is not None:
            limit_native_threads(settings.threads)
        self._given_embedder = embedder
        self.embedder = embedder
        if self.embedder is None and settings.embeds_text:
            self.embedder = self._load_embedder()

    @classmethod
    def for_profile(
        cls, profile: str, embedder: Embedder | None = None, **settings: Any
    ) -> BatchRouter:
        """A router for `profile` with the other `BatchSettings` given by name."""
        return cls(BatchSettings(str(profile), **settings), embedder)

    def __reduce__(self) -> tuple[Any, ...]:
        return (BatchRouter, (self.settings, self._given_embedder))

    def _load_embedder(self) -> Embedder:
        from zelvic.embed import load_embedder, profile_encoder

        name = profile_encoder(self.router.profile.embedding_model)
        return load_embedder(name, precision=self.settings.precision, threads=self.settings.threads)

    # ---- Batches

    def __call__(self, batch: Any) -> Any:
        if isinstance(batch, pa.Table):
            return self.route_table(batch)
        if isinstance(batch, pa.RecordBatch):
            return self.route_table(pa.Table.from_batches([batch]))
        pandas = sys.modules.get("pandas")  # a DataFrame can only come from a loaded pandas
        if pandas is not None and isinstance(batch, pandas.DataFrame):
            return self.route_table(pa.Table.from_pandas(batch, preserve_index=False)).to_pandas()
        if isinstance(batch, Mapping):
            return self.route_arrays(batch)
        raise TypeError(
            f"a batch is a pyarrow Table, a pandas DataFrame or a dict of NumPy arrays, "
            f"not {type(batch).__name__}"
        )

    def route_table(self, table: pa.Table) -> pa.Table:
        column = self.settings.column
        self._check_columns(table.column_names)
        if self.settings.embeds_text:
            rows = self._embed(texts_of(table.column(column), column))
        else:
            rows = embeddings_of(table.column(column), column, self.router.dim)
            table = table.drop_columns([column])
        for field, array in zip(DECISION_FIELDS, decision_arrays(self._route(rows)), strict=True):
            table = table.append_column(field, array)
        return table

    def route_arrays(self, batch: Mapping[str, Any]) -> dict[str, Any]:
        column = self.settings.column
        self._check_columns(list(batch))
        values = np.asarray(batch[column])
        out = dict(batch)
        if self.settings.embeds_text:
            texts = list(values)
            wrong = next((i for i, t in enumerate(texts) if not isinstance(t, str)), None)
            if wrong is not None:
                raise BatchInputError(f"column '{column}' has no text", row=wrong)
            rows = self._embed(texts)
        else:
            rows = embeddings_of_numpy(values, column, self.router.dim)
            del out[column]
        arrays = dict(zip(DECISION_COLUMNS, decision_arrays(self._route(rows)), strict=True))
        for name, array in arrays.items():
            out[name] = array.to_numpy(zero_copy_only=False)
        out["alternatives"] = _object_array(arrays["alternatives"].to_pylist())
        return out

    def _check_columns(self, names: Sequence[str]) -> None:
        column = self.settings.column
        if column not in names:
            raise BatchInputError(f"no column '{column}' (columns: {', '.join(names) or 'none'})")
        taken = [name for name in DECISION_COLUMNS if name in names]
        if taken:
            raise BatchInputError(
                f"the input already has a column named {', '.join(map(repr, taken))}; "
                "routing adds it: rename or drop it first"
            )

    def _embed(self, texts: list[str]) -> np.ndarray:
        assert self.embedder is not None
        if not texts:
            return np.zeros((0, self.router.dim), dtype=np.float32)
        return self.embedder.embed(texts, batch_size=self.settings.encode_batch_size)

    def _route(self, rows: np.ndarray) -> list[RouteResponse]:
        if len(rows) == 0:
            return []
        try:
            return self.router.route(rows, self.settings.cost_bias, self.settings.models)
        except EmbeddingError as error:
            of = "embedding of the text in" if self.settings.embeds_text else "embedding in"
            message = f"{of} column '{self.settings.column}' {error.problem}"
            raise BatchInputError(message, row=error.row) from None


def limit_native_threads(threads: int) -> None:
    """Sizes this process's OpenMP and BLAS pools to `threads`, those loaded already and those
    loaded later: N routers in N processes then never keep more threads busy than cores."""
    for name in THREAD_VARIABLES:
        os.environ[name] = str(threads)
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        return
    threadpool_limits(threads)


def _object_array(items: list[Any]) -> np.ndarray:
    """A one-dimensional object array (NumPy would stack equal-length lists into a matrix)."""
    out = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        out[i] = item
    return out
