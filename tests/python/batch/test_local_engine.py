"""The batch engines: files in, Parquet out, whole or not at all. The cases that hold for both
engines run on both (the `engine` fixture): the local one (one file, in row order) and Ray."""

from __future__ import annotations

import json
import os
import pathlib

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from batch.prompt_data import (
    DECISIONS,
    DIM,
    FakeEmbedder,
    Prompts,
    assert_same_decisions,
    expected_decisions,
)
from zelvic.batch import BatchInputError, BatchSettings, local_engine, readers
from zelvic.batch.local_engine import route_local


def settings(profile: str, column: str = "embedding", **options) -> BatchSettings:
    if column == "text":
        return BatchSettings(profile, text_column="text", **options)
    return BatchSettings(profile, embedding_column=column, **options)


def write_parts(prompts: Prompts, folder: pathlib.Path, suffix: str, parts: int = 3) -> list[str]:
    bounds = [round(i * len(prompts.ids) / parts) for i in range(parts + 1)]
    return [
        str(prompts.write(folder / f"part-{i}{suffix}", slice(bounds[i], bounds[i + 1])))
        for i in range(parts)
    ]


def leftovers(folder: pathlib.Path) -> list[str]:
    return sorted(name for name in os.listdir(folder) if name.startswith("."))


# Ray workers embed texts with the profile's own encoder (test_text_encoder.py), not a stand-in.
ENGINE_COLUMNS = [
    pytest.param("local", "embedding", id="local-embedding"),
    pytest.param("local", "text", id="local-text"),
    pytest.param("ray", "embedding", id="ray-embedding", marks=pytest.mark.ray),
]


@pytest.mark.parametrize("suffix", [".parquet", ".jsonl"])
@pytest.mark.parametrize(("engine", "column"), ENGINE_COLUMNS, indirect=["engine"])
def test_same_decisions_as_route_batch_and_nothing_else_written(
    request, tmp_path, profile_path: str, prompts: Prompts, embedder, engine, suffix, column
) -> None:
    if engine.name == "ray" and suffix == ".jsonl":
        request.applymarker(
            pytest.mark.xfail(
                reason="Ray reads a JSON Lines column that is null in a file's first rows (the "
                "user column here) as null-typed, then fails to cast the later strings",
                strict=True,
            )
        )
    inputs = tmp_path / "in"
    inputs.mkdir()
    write_parts(prompts, inputs, suffix)
    output = tmp_path / "out" / "routed.parquet"  # a file, or (Ray) a folder of files
    summary = engine.run(
        [str(inputs / f"part-*{suffix}")],
        str(output),
        settings(profile_path, column, cost_bias=0.6),
        batch_size=50,
        embedder=embedder if column == "text" else None,
    )
    table = pq.read_table(output)
    assert summary.rows == table.num_rows == len(prompts.ids)
    assert summary.files == 3
    assert_same_decisions(table, expected_decisions(profile_path, prompts, 0.6))
    kept = ["id", "text", "user"] if column == "embedding" else ["id", "text", "embedding", "user"]
    by_id = dict(zip(table.column("id").to_pylist(), table.column("user").to_pylist(), strict=True))
    assert by_id == dict(zip(prompts.ids.tolist(), prompts.users, strict=True))
    if engine.name == "local":  # one file, in row order
        assert table.column_names == [*kept, *DECISIONS]
        assert table.column("id").to_pylist() == prompts.ids.tolist()
    else:
        assert set(table.column_names) == {*kept, *DECISIONS}
    assert sorted(os.listdir(tmp_path)) == ["in", "out"]
    assert os.listdir(tmp_path / "out") == ["routed.parquet"]


def test_a_column_empty_in_the_first_chunk_of_a_json_file_keeps_its_values(
    tmp_path, profile_path: str, prompts: Prompts, monkeypatch
) -> None:
    # Chunks of a few rows: "user" is all null in the first ones and text later.
    monkeypatch.setattr(readers, "JSON_CHUNK_BYTES", 2000)
    source = prompts.write(tmp_path / "prompts.jsonl")
    output = tmp_path / "routed.parquet"
    route_local([str(source)], str(output), settings(profile_path), batch_size=64)
    table = pq.read_table(output)
    assert table.schema.field("user").type == pa.string()
    assert table.column("user").to_pylist() == prompts.users
    assert_same_decisions(table, expected_decisions(profile_path, prompts))


def test_folders_and_several_inputs_are_read_in_the_order_given(
    tmp_path, profile_path: str, prompts: Prompts
) -> None:
    first, second = tmp_path / "b", tmp_path / "a"
    first.mkdir()
    second.mkdir()
    prompts.write(first / "x.parquet", slice(0, 100))
    prompts.write(first / "_SUCCESS.parquet", slice(0, 5))  # bookkeeping, not data
    prompts.write(second / "y.parquet", slice(100, None))
    output = tmp_path / "routed.parquet"
    route_local([str(first), str(second)], str(output), settings(profile_path))
    assert pq.read_table(output).column("id").to_pylist() == prompts.ids.tolist()


def test_an_existing_output_is_replaced_only_by_a_complete_one(
    tmp_path, profile_path: str, prompts: Prompts
) -> None:
    source = prompts.write(tmp_path / "prompts.parquet")
    output = tmp_path / "routed.parquet"
    output.write_bytes(b"previous result")
    route_local([str(source)], str(output), settings(profile_path, cost_bias=0.0))
    assert pq.read_table(output).num_rows == len(prompts.ids)
    assert leftovers(tmp_path) == []


class FailingEmbedder(FakeEmbedder):
    """Fails on its third batch, as a worker dying midway would."""

    def embed(self, texts, batch_size=32):
        if self.calls == 2:
            raise RuntimeError("encoder failed")
        return super().embed(texts, batch_size)


def test_a_run_failing_midway_leaves_no_output_and_keeps_the_old_one(
    tmp_path, profile_path: str, prompts: Prompts
) -> None:
    source = prompts.write(tmp_path / "prompts.parquet")
    output = tmp_path / "routed.parquet"
    output.write_bytes(b"previous result")
    with pytest.raises(RuntimeError, match="encoder failed"):
        route_local(
            [str(source)],
            str(output),
            settings(profile_path, "text"),
            batch_size=40,
            embedder=FailingEmbedder(prompts),
        )
    assert output.read_bytes() == b"previous result"
    assert leftovers(tmp_path) == []


def test_rows_lost_on_the_way_fail_the_row_count_check(
    tmp_path, profile_path: str, prompts: Prompts, monkeypatch
) -> None:
    source = prompts.write(tmp_path / "prompts.parquet")
    flush = local_engine._flush

    def lose_first_row(writer, pending, schema):
        if pending:
            pending[0] = pending[0].slice(1)
        flush(writer, pending, schema)

    monkeypatch.setattr(local_engine, "_flush", lose_first_row)
    output = tmp_path / "routed.parquet"
    with pytest.raises(RuntimeError, match=f"wrote {len(prompts.ids) - 1} rows but read 240"):
        route_local([str(source)], str(output), settings(profile_path))
    assert not output.exists()
    assert leftovers(tmp_path) == []


# Where the Ray engine's error is not yet the local engine's: each case fails on Ray until it is
# (strict: a case that starts passing must leave this list).
RAY_GAPS = {
    "missing.jsonl": "Ray's error names the column but not the file",
    "short.jsonl": "Ray's error names the column but not the file and row",
    "null.jsonl": "a null text fails inside Ray Data with no message naming it",
    "fake.parquet": "Ray raises pyarrow's own error (it names the file) instead of BatchInputError",
}


def json_line(row: int, embedding) -> str:
    return json.dumps({"id": row, "text": f"prompt number {row}", "embedding": embedding}) + "\n"


GOOD = [0.5] * DIM


def bad_json(rows: dict[int, str]) -> str:
    return "".join(rows.get(i, json_line(i, GOOD)) for i in range(12))


@pytest.mark.parametrize(
    ("name", "content", "column", "message"),
    [
        (
            "missing.jsonl",
            bad_json({}),
            "vector",
            r"missing.jsonl: no column 'vector' \(columns: id, text, embedding\)",
        ),
        (
            "short.jsonl",
            bad_json({7: json_line(7, [0.5] * 3)}),
            "embedding",
            r"short.jsonl, row 7: embedding in column 'embedding' has 3 values but the "
            r"profile has dimension 8",
        ),
        (
            "words.jsonl",
            bad_json({4: json_line(4, ["a"] * DIM)}),
            "embedding",
            r"words.jsonl, row 4: column 'embedding/\[\]' changed from number to string; a "
            r"column holds values of one type",
        ),
        (
            "texts.jsonl",
            bad_json({}),
            "embedding",
            None,  # the good case, for contrast
        ),
        (
            "number.jsonl",
            bad_json({3: '{"id": 3, "text": 17, "embedding": [0.5]}\n'}),
            "text",
            r"number.jsonl, row 3: column 'text' changed from string to number",
        ),
        (
            "null.jsonl",
            bad_json({5: '{"id": 5, "text": null}\n'}),
            "text",
            r"null.jsonl, row 5: column 'text' has no text",
        ),
        (
            "broken.jsonl",
            bad_json({2: "{not json\n"}),
            "embedding",
            r"broken.jsonl, row 2: not JSON Lines",
        ),
        (
            "mixed.jsonl",
            '{"id": 1, "embedding": [1.0]}\n{"id": 2, "embedding": "x"}\n',
            "embedding",
            r"mixed.jsonl, row 1: column 'embedding' changed from array to string",
        ),
        ("fake.parquet", "not parquet at all", "embedding", r"fake.parquet: cannot read it"),
    ],
)
def test_bad_input_is_one_error_naming_file_row_or_column_and_nothing_is_written(
    request, engine, tmp_path, profile_path: str, embedder, name, content, column, message
) -> None:
    if engine.name == "ray" and name in RAY_GAPS:
        request.applymarker(pytest.mark.xfail(reason=RAY_GAPS[name], strict=True))
    source = tmp_path / name
    source.write_text(content)
    output = tmp_path / "routed.parquet"
    run = [str(source)], str(output), settings(profile_path, column)
    stand_in = embedder if engine.name == "local" else None
    if message is None:
        assert engine.run(*run, embedder=stand_in).rows == 12
        return
    with pytest.raises(BatchInputError, match=message):
        engine.run(*run, embedder=stand_in)
    assert sorted(os.listdir(tmp_path)) == [name]  # no output, no staging left behind


def test_a_text_column_of_numbers_in_parquet_is_named(
    tmp_path, profile_path: str, prompts: Prompts, embedder: FakeEmbedder
) -> None:
    source = tmp_path / "numbers.parquet"
    pq.write_table(prompts.table().set_column(1, "text", pa.array(range(len(prompts.ids)))), source)
    with pytest.raises(BatchInputError, match="numbers.parquet: column 'text' holds int64 values"):
        route_local(
            [str(source)],
            str(tmp_path / "o.parquet"),
            settings(profile_path, "text"),
            embedder=embedder,
        )


@pytest.mark.parametrize(
    ("inputs", "message"),
    [
        (["nowhere.parquet"], "input not found: 'nowhere.parquet'"),
        (["*.nothing"], r"no input files match '\*.nothing'"),
        (["data.csv"], "cannot tell the format of"),
        (["a.parquet", "b.jsonl"], "the inputs mix Parquet and JSON Lines files"),
    ],
)
def test_inputs_that_name_no_usable_file(
    tmp_path, profile_path: str, prompts: Prompts, monkeypatch, inputs, message
) -> None:
    monkeypatch.chdir(tmp_path)
    prompts.write(tmp_path / "a.parquet")
    prompts.write(tmp_path / "b.jsonl")
    (tmp_path / "data.csv").write_text("id\n1\n")
    with pytest.raises(ValueError, match=message):
        route_local(inputs, "out.parquet", settings(profile_path))
    assert not (tmp_path / "out.parquet").exists()


def test_an_output_that_cannot_be_written_is_a_clear_error_and_nothing_is_left(
    engine, tmp_path, profile_path: str, prompts: Prompts
) -> None:
    """The output's folder is a file: the run stops with one error naming the output, and
    nothing but the inputs is left."""
    source = prompts.write(tmp_path / "prompts.parquet")
    blocked = tmp_path / "not-a-folder"
    blocked.write_text("a file where the output's folder should be")
    output = blocked / "routed.parquet"
    with pytest.raises(ValueError, match=f"cannot create the folder of '{output}'"):
        engine.run([str(source)], str(output), settings(profile_path))
    assert sorted(os.listdir(tmp_path)) == ["not-a-folder", "prompts.parquet"]
    assert blocked.read_text() == "a file where the output's folder should be"


def test_a_write_that_fails_leaves_no_output_and_keeps_the_old_one(
    tmp_path, profile_path: str, prompts: Prompts, monkeypatch
) -> None:
    source = prompts.write(tmp_path / "prompts.parquet")
    output = tmp_path / "routed.parquet"
    output.write_bytes(b"previous result")
    tried: list[int] = []

    def disk_full(writer, pending, schema):
        if pending:
            tried.append(sum(t.num_rows for t in pending))
            raise OSError(28, "No space left on device")

    monkeypatch.setattr(local_engine, "_flush", disk_full)
    with pytest.raises(OSError, match="No space left on device"):
        route_local([str(source)], str(output), settings(profile_path), batch_size=40)
    assert tried  # rows were routed and their write failed
    assert output.read_bytes() == b"previous result"
    assert leftovers(tmp_path) == []
