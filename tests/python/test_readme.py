"""The README's examples run as written and print what they say: each value checked against the
profile file and a plain NumPy router (test_reference), not against the code under test."""

from __future__ import annotations

import ast
import json
import pathlib
import re

import numpy as np
import pytest
from test_reference import reference_route

ROOT = pathlib.Path(__file__).parents[2]


def python_blocks() -> list[str]:
    blocks = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)
    assert len(blocks) == 2, "the README's two Python examples: the router, then batches"
    return blocks


def run_block(block: str, capsys) -> list[str]:
    capsys.readouterr()
    exec(compile(block, "README.md", "exec"), {})
    return capsys.readouterr().out.splitlines()


@pytest.fixture
def example(monkeypatch) -> tuple[dict, np.ndarray]:
    monkeypatch.chdir(ROOT)
    profile = json.loads((ROOT / "examples/profile.json").read_text())
    return profile, np.load(ROOT / "examples/embeddings.npy")


def test_the_router_example_prints_the_profile_and_its_decisions(example, capsys) -> None:
    profile, embeddings = example
    lines = run_block(python_blocks()[0], capsys)
    meta = profile["metadata"]
    centres = profile["cluster_centers"]["cluster_centers"]
    assert lines[0] == f"{len(centres)} {meta['dtype']} {meta['embedding_model']}"

    cluster, distance, selected, alternatives = reference_route(profile, embeddings[0], 0.2, [])
    name, rest = lines[1].split(" ", 1)
    listed, _, tail = rest.partition("] ")
    printed_cluster, printed_distance = tail.split()
    assert (name, ast.literal_eval(listed + "]")) == (selected, alternatives)
    assert int(printed_cluster) == cluster
    assert float(printed_distance) == pytest.approx(distance, rel=1e-5)

    per_row = [reference_route(profile, row, 0.8, [])[2] for row in embeddings]
    assert lines[2:] == per_row
    assert len(set(per_row)) > 1  # rows that route differently: a mixed-up order shows


def test_the_batch_example_prints_decisions_and_the_routed_file(example, capsys) -> None:
    pytest.importorskip("pyarrow")
    profile, embeddings = example
    out = "\n".join(run_block(python_blocks()[1], capsys))
    first = [reference_route(profile, row, 0.5, []) for row in embeddings[:3]]
    assert "id: [[0,1,2]]" in out
    assert f"selected_model: [[{','.join(json.dumps(r[2]) for r in first)}]]" in out
    assert f"cluster_id: [[{','.join(str(r[0]) for r in first)}]]" in out
    rows, columns = out.splitlines()[-1].split(" ", 1)
    assert int(rows) == len(embeddings)
    assert {"id", "selected_model", "alternatives", "cluster_id", "cluster_distance"} <= set(
        ast.literal_eval(columns)
    )


@pytest.mark.parametrize("line", [0, 1, 2, 3])
def test_readme_command_examples_run(line, monkeypatch, tmp_path) -> None:
    from zelvic.cli import main

    block = re.search(r"```sh\nzelvic route(.*?)```", (ROOT / "README.md").read_text(), re.S)
    assert block is not None
    commands = ("zelvic route" + block.group(1)).strip().splitlines()
    args = commands[line].split("#")[0].split()[1:]
    monkeypatch.chdir(ROOT)
    args = [a.replace("/tmp/", f"{tmp_path}/") for a in args]
    assert main(args) == 0
