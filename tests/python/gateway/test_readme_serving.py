"""The README's gateway example runs as written against a running gateway. (It is fenced as
`py`, not `python`: the README test that runs every `python` block has no gateway to call.)"""

from __future__ import annotations

import re
from pathlib import Path

import pytest

from gateway.conftest import CLIENT_KEY

pytestmark = pytest.mark.gateway

README = Path(__file__).parents[3] / "README.md"


def test_readme_openai_call_gets_a_routed_answer(stack, capsys) -> None:
    section = README.read_text().split("## Serving", 1)[1].split("\n## ", 1)[0]
    (block,) = re.findall(r"```py\n(.*?)```", section, re.S)
    assert 'base_url="http://127.0.0.1:8000/v1"' in block
    code = block.replace("http://127.0.0.1:8000/v1", f"{stack.url}/v1")
    code = code.replace('api_key="unused"', f'api_key="{CLIENT_KEY}"')
    exec(compile(code, "README.md", "exec"), {})
    model, _, text = capsys.readouterr().out.strip().partition(" ")
    assert (model, text) == ("budget/tiny", "answer from budget/tiny")  # the default bias
