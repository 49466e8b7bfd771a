"""The README's Python example runs as written."""

from __future__ import annotations

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).parents[2]


def test_readme_python_example_runs(monkeypatch, capsys) -> None:
    blocks = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)
    assert blocks, "the README has no Python example"
    monkeypatch.chdir(ROOT)
    for block in blocks:
        exec(compile(block, "README.md", "exec"), {})
    assert capsys.readouterr().out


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
