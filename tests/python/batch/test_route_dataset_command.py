"""`zelvic route-dataset` with the local engine: a run, and errors as one line."""

from __future__ import annotations

import pyarrow.parquet as pq
import pytest

from batch.prompt_data import Prompts, assert_same_decisions, expected_decisions
from zelvic.cli import main


def test_routes_json_lines_into_one_parquet_file(
    tmp_path, profile_path: str, prompts: Prompts, capsys
) -> None:
    source = prompts.write(tmp_path / "prompts.jsonl")
    output = tmp_path / "routed.parquet"
    args = ["route-dataset", str(source), "-o", str(output), "--profile", profile_path]
    assert main([*args, "--embedding-column", "embedding", "--cost-bias", "0.9"]) == 0
    assert f"routed {len(prompts.ids)} rows from 1 files" in capsys.readouterr().err
    assert_same_decisions(pq.read_table(output), expected_decisions(profile_path, prompts, 0.9))


@pytest.mark.parametrize(
    ("extra", "message"),
    [
        (["--workers", "2"], "--workers applies to the Ray engine (--engine ray)"),
        (["--models", "a/tiny,q/nope"], "unknown model ids: q/nope"),
        (["--batch-size", "0"], None),  # argparse: exit status 2
    ],
)
def test_errors_are_one_line(
    tmp_path, profile_path: str, prompts: Prompts, capsys, extra, message
) -> None:
    source = prompts.write(tmp_path / "prompts.parquet")
    args = ["route-dataset", str(source), "-o", str(tmp_path / "out.parquet")]
    args += ["--profile", profile_path, "--embedding-column", "embedding", *extra]
    if message is None:
        with pytest.raises(SystemExit) as stopped:
            main(args)
        assert stopped.value.code == 2
        return
    assert main(args) == 1
    err = capsys.readouterr().err
    assert err == f"zelvic: error: {message}\n"
    assert not (tmp_path / "out.parquet").exists()
