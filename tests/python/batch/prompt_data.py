"""Test data of the batch tests: a profile whose decisions vary from row to row, prompts with
ids and embeddings, a stand-in encoder, and the decisions the one routing path makes."""

from __future__ import annotations

import json
import pathlib
from collections.abc import Sequence
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from zelvic.profiles import ModelEntry, ProfileDocument, save_profile
from zelvic.routing import ProfileRouter

DIM = 8
ROWS = 240
MODELS = [
    ("a", "tiny", 0.1, 0.3),
    ("b", "mid", 1.0, 2.0),
    ("c", "big", 5.0, 15.0),
    ("d", "alt", 0.9, 2.2),
]
DECISIONS = ("selected_model", "alternatives", "cluster_id", "cluster_distance")


def write_profile(folder: pathlib.Path, name: str, dtype: str = "float32") -> str:
    """Six clusters around unit-length centres and four models whose best choice differs by
    cluster and cost bias."""
    rng = np.random.default_rng(3)
    centres = rng.normal(size=(6, DIM))
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    rates = rng.uniform(0.05, 0.6, size=(len(MODELS), 6))
    doc = ProfileDocument(
        centres=centres,
        models=tuple(
            ModelEntry(p, n, i, o, tuple(r)) for (p, n, i, o), r in zip(MODELS, rates, strict=True)
        ),
        embedding_model="test-embedder",
        dtype=dtype,
    )
    path = folder / name
    save_profile(doc.to_profile(), path)
    return str(path)


class Prompts:
    """ROWS prompts: an id, a text, an embedding that is not unit length (so normalising
    matters), and a user column that is empty in the first rows."""

    def __init__(self, seed: int = 11) -> None:
        rng = np.random.default_rng(seed)
        self.ids = np.arange(1000, 1000 + ROWS, dtype=np.int64)
        self.texts = [f"prompt number {i}" for i in range(ROWS)]
        self.embeddings = (rng.normal(size=(ROWS, DIM)) * rng.uniform(0.2, 5.0, (ROWS, 1))).astype(
            np.float32
        )
        self.users = [None if i < ROWS // 2 else f"user-{i % 7}" for i in range(ROWS)]

    def table(self, rows: slice = slice(None), *, fixed_size: bool = False) -> pa.Table:
        embeddings = self.embeddings[rows]
        if fixed_size:
            column = pa.FixedSizeListArray.from_arrays(embeddings.ravel(), DIM)
        else:
            column = pa.array(list(embeddings), pa.list_(pa.float32()))
        return pa.table(
            {
                "id": self.ids[rows],
                "text": self.texts[rows],
                "embedding": column,
                "user": pa.array(self.users[rows], pa.string()),
            }
        )

    def json_lines(self, rows: slice = slice(None)) -> str:
        return "".join(
            json.dumps({"id": int(i), "text": t, "embedding": e.tolist(), "user": u}) + "\n"
            for i, t, e, u in zip(
                self.ids[rows],
                self.texts[rows],
                self.embeddings[rows],
                self.users[rows],
                strict=True,
            )
        )

    def write(self, path: pathlib.Path, rows: slice = slice(None)) -> pathlib.Path:
        """The rows as Parquet or JSON Lines, by the file's extension."""
        if path.suffix == ".parquet":
            pq.write_table(self.table(rows), path)
        else:
            path.write_text(self.json_lines(rows))
        return path


class FakeEmbedder:
    """Stands in for the prompt encoder: each known text has its prompt's embedding."""

    def __init__(self, prompts: Prompts) -> None:
        self.rows = dict(zip(prompts.texts, prompts.embeddings, strict=True))
        self.calls = 0

    def embed(self, texts: Sequence[str], batch_size: int = 32) -> np.ndarray:
        self.calls += 1
        return np.stack([self.rows[t] for t in texts]) if texts else np.zeros((0, DIM))


def expected_decisions(
    profile: str,
    prompts: Prompts,
    cost_bias: float | None = None,
    models: Sequence[str] = (),
) -> dict[int, dict[str, Any]]:
    """What `Router.route_batch` decides for every prompt (through the one routing path)."""
    results = ProfileRouter.from_file(profile).decisions(prompts.embeddings, cost_bias, models)
    return {int(i): r.as_dict() for i, r in zip(prompts.ids, results, strict=True)}


def decisions_by_id(table: pa.Table) -> dict[int, dict[str, Any]]:
    rows = table.select(["id", *DECISIONS]).to_pylist()
    return {row.pop("id"): row for row in rows}


def assert_same_decisions(table: pa.Table, expected: dict[int, dict[str, Any]]) -> None:
    """Same model choices and clusters for every id; distances to float32 rounding."""
    got = decisions_by_id(table)
    assert got.keys() == expected.keys()
    for key, want in expected.items():
        row = got[key]
        assert row["selected_model"] == want["selected_model"], key
        assert row["alternatives"] == want["alternatives"], key
        assert row["cluster_id"] == want["cluster_id"], key
        assert row["cluster_distance"] == pytest.approx(want["cluster_distance"], rel=1e-6)
