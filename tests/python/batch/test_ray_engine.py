"""The Ray engine on a local two-CPU cluster, where it differs from the local engine: the
command line, workers failing midway. The cases both engines share are in test_local_engine."""

from __future__ import annotations

import os
import pathlib

import pyarrow.parquet as pq
import pytest

from batch.prompt_data import DIM, Prompts, assert_same_decisions, expected_decisions
from zelvic.batch import BatchInputError, BatchSettings
from zelvic.batch.ray_engine import route_ray
from zelvic.cli import main

pytestmark = pytest.mark.ray


def write_parts(prompts: Prompts, folder: pathlib.Path, suffix: str) -> None:
    for i, rows in enumerate([slice(0, 90), slice(90, 170), slice(170, None)]):
        prompts.write(folder / f"part-{i}{suffix}", rows)


def test_json_lines_from_the_command_line(
    ray_cluster, tmp_path, profile_path: str, prompts: Prompts, capsys
) -> None:
    write_parts(prompts, tmp_path, ".jsonl")
    output = tmp_path / "routed"
    status = main(
        [
            "route-dataset",
            *(str(tmp_path / f"part-{i}.jsonl") for i in range(3)),
            "-o",
            str(output),
            "--profile",
            profile_path,
            "--embedding-column",
            "embedding",
            "--models",
            "a/tiny,c/big",
            "--engine",
            "ray",
            "--workers",
            "2",
        ]
    )
    assert status == 0, capsys.readouterr().err
    assert f"routed {len(prompts.ids)} rows from 3 files" in capsys.readouterr().err
    table = pq.read_table(output)
    assert_same_decisions(
        table, expected_decisions(profile_path, prompts, None, ["a/tiny", "c/big"])
    )
    by_id = dict(zip(table.column("id").to_pylist(), table.column("user").to_pylist(), strict=True))
    assert by_id == dict(zip(prompts.ids.tolist(), prompts.users, strict=True))


def test_a_worker_failing_midway_leaves_the_old_output_and_nothing_else(
    ray_cluster, tmp_path, profile_path: str, prompts: Prompts
) -> None:
    inputs = tmp_path / "in"
    inputs.mkdir()
    write_parts(prompts, inputs, ".parquet")
    bad = prompts.table(slice(0, 30))
    embeddings = bad.column("embedding").to_pylist()
    embeddings[17] = [1.0] * (DIM + 1)
    pq.write_table(bad.set_column(2, "embedding", [embeddings]), inputs / "part-3.parquet")
    output = tmp_path / "routed"
    output.mkdir()
    (output / "old.parquet").write_bytes(b"previous result")
    with pytest.raises(BatchInputError, match="embedding in column 'embedding' has 9 values"):
        route_ray(
            [str(inputs)],
            str(output),
            BatchSettings(profile_path, embedding_column="embedding"),
            workers=2,
            batch_size=20,
        )
    assert os.listdir(output) == ["old.parquet"]
    assert sorted(os.listdir(tmp_path)) == ["in", "routed"]
