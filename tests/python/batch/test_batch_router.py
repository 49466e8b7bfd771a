"""BatchRouter on one batch: the decisions of the one routing path, in every batch format."""

from __future__ import annotations

import pickle

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from batch.prompt_data import (
    DECISIONS,
    DIM,
    FakeEmbedder,
    Prompts,
    assert_same_decisions,
    expected_decisions,
    write_profile,
)
from zelvic.batch import BatchInputError, BatchRouter, BatchSettings


def as_kind(table: pa.Table, kind: str):
    if kind == "pandas":
        return table.to_pandas()
    if kind == "numpy":  # what Ray Data hands a callable class by default
        batch = {
            name: table.column(name).to_numpy(zero_copy_only=False) for name in table.column_names
        }
        batch["embedding"] = np.stack(batch["embedding"])
        return batch
    return table


def back_to_table(result, kind: str) -> pa.Table:
    if kind == "pandas":
        return pa.Table.from_pandas(result, preserve_index=False)
    if kind == "numpy":
        return pa.table({name: list(values) for name, values in result.items()})
    return result


@pytest.mark.parametrize("kind", ["arrow", "pandas", "numpy"])
@pytest.mark.parametrize("column", ["embedding", "text"])
def test_decisions_match_route_batch_in_every_batch_format(
    profile_path: str, prompts: Prompts, embedder: FakeEmbedder, kind: str, column: str
) -> None:
    router = BatchRouter.for_profile(
        profile_path,
        text_column="text" if column == "text" else None,
        embedding_column="embedding" if column == "embedding" else None,
        cost_bias=0.3,
        embedder=embedder,
    )
    result = back_to_table(router(as_kind(prompts.table(), kind)), kind)
    assert_same_decisions(result, expected_decisions(profile_path, prompts, 0.3))
    kept = ["id", "text", "user"] if column == "embedding" else ["id", "text", "embedding", "user"]
    assert result.column_names == [*kept, *DECISIONS]
    assert result.column("user").to_pylist() == prompts.users


@pytest.mark.parametrize(
    ("dtype", "name"),
    [("float32", "p.msgpack"), ("float64", "p.json"), ("float64", "p.msgpack")],
)
def test_profiles_of_either_format_and_element_type(
    tmp_path, prompts: Prompts, dtype: str, name: str
) -> None:
    profile = write_profile(tmp_path, name, dtype)
    router = BatchRouter.for_profile(
        profile, embedding_column="embedding", models=["b/mid", "a/tiny"]
    )
    result = router(prompts.table(fixed_size=True))
    assert_same_decisions(result, expected_decisions(profile, prompts, None, ["b/mid", "a/tiny"]))
    assert set(result.column("selected_model").to_pylist()) <= {"b/mid", "a/tiny"}


def test_a_pickled_router_rebuilds_itself_and_routes_alike(
    profile_path: str, prompts: Prompts, embedder: FakeEmbedder
) -> None:
    settings = BatchSettings(profile_path, text_column="text", cost_bias=0.7)
    router = BatchRouter(settings, embedder)
    copy = pickle.loads(pickle.dumps(router))
    assert copy.settings == router.settings
    assert copy.router is not router.router
    assert copy(prompts.table()).equals(router(prompts.table()))


def test_an_empty_batch_gets_empty_decision_columns(profile_path: str, prompts: Prompts) -> None:
    result = BatchRouter.for_profile(profile_path, embedding_column="embedding")(
        prompts.table(slice(0, 0))
    )
    assert result.num_rows == 0
    assert result.column_names == ["id", "text", "user", *DECISIONS]


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"models": ["a/tiny", "z/none"]}, "unknown model ids: z/none"),
        ({"cost_bias": float("nan")}, r"cost bias must be a number in \[0, 1\], got nan"),
        ({"text_column": "text"}, "exactly one of a text column and an embedding column"),
        ({"embedding_column": None}, "exactly one of a text column and an embedding column"),
        ({"precision": "fp16"}, r"unknown encoder precision 'fp16' \(known: fp32, int8\)"),
    ],
)
def test_bad_settings_fail_in_the_constructor(
    profile_path: str, options: dict, message: str
) -> None:
    with pytest.raises(ValueError, match=message):
        BatchRouter.for_profile(profile_path, **{"embedding_column": "embedding", **options})


def row_with(table: pa.Table, name: str, row: int, value) -> pa.Table:
    values = table.column(name).to_pylist()
    values[row] = value
    kind = table.schema.field(name).type if value is not None else None
    column = pa.array(values, kind) if kind is not None else pa.array(values)
    return table.set_column(table.column_names.index(name), name, column)


@pytest.mark.parametrize(
    ("column", "change", "message", "row"),
    [
        ("embedding", lambda t: t.drop_columns(["embedding"]), "no column 'embedding'", None),
        ("embedding", lambda t: row_with(t, "embedding", 5, [1.0] * (DIM - 1)), "has 7 values", 5),
        ("embedding", lambda t: row_with(t, "embedding", 9, None), "has no embedding", 9),
        ("embedding", lambda t: row_with(t, "embedding", 3, [1.0, None] * 4), "missing value", 3),
        (
            "embedding",
            lambda t: row_with(t, "embedding", 6, [0.0] * DIM),
            "embedding in column 'embedding' is all zeros",
            6,
        ),
        (
            "embedding",
            lambda t: row_with(t, "embedding", 7, [1.0, float("nan")] * (DIM // 2)),
            "embedding in column 'embedding' has a value that is not a finite number",
            7,
        ),
        (
            "embedding",
            lambda t: t.set_column(2, "embedding", pa.array([["x"] * DIM] * t.num_rows)),
            "lists of string, not of numbers",
            None,
        ),
        ("text", lambda t: row_with(t, "text", 4, None), "column 'text' has no text", 4),
        (
            "text",
            lambda t: t.set_column(1, "text", pa.array(range(t.num_rows))),
            "holds int64 values, not text",
            None,
        ),
        (
            "embedding",
            lambda t: t.append_column("cluster_id", pa.array(range(t.num_rows))),
            "already has a column named 'cluster_id'",
            None,
        ),
    ],
)
def test_bad_rows_are_named_by_column_and_row(
    profile_path: str, prompts: Prompts, embedder: FakeEmbedder, column, change, message, row
) -> None:
    router = BatchRouter.for_profile(
        profile_path,
        text_column="text" if column == "text" else None,
        embedding_column="embedding" if column == "embedding" else None,
        embedder=embedder,
    )
    with pytest.raises(BatchInputError, match=message) as caught:
        router(change(prompts.table(slice(0, 20))))
    assert caught.value.row == row


def test_a_non_text_value_in_a_dict_batch_names_its_row(
    profile_path: str, prompts: Prompts, embedder: FakeEmbedder
) -> None:
    batch = {"id": prompts.ids[:4], "text": np.array(["a", "b", 7, "d"], dtype=object)}
    router = BatchRouter.for_profile(profile_path, text_column="text", embedder=embedder)
    with pytest.raises(BatchInputError, match="column 'text' has no text") as caught:
        router(batch)
    assert caught.value.row == 2


def test_pandas_results_stay_pandas(profile_path: str, prompts: Prompts) -> None:
    result = BatchRouter.for_profile(profile_path, embedding_column="embedding")(
        prompts.table().to_pandas()
    )
    assert isinstance(result, pd.DataFrame)
    assert list(result.columns) == ["id", "text", "user", *DECISIONS]
