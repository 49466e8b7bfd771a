"""The models file: an object with a non-empty 'models' list of entries with names and numeric
prices; anything else is refused with one line naming the file and the entry."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import pytest

from zelvic.toolkit.data import CandidateModel, read_models

GOOD = {"provider": "acme", "model_name": "small", "cost_per_1m_input_tokens": 0.1,
        "cost_per_1m_output_tokens": 1}  # fmt: skip


def entry(**change: Any) -> dict[str, Any]:
    given = {**GOOD, **change}
    return {key: value for key, value in given.items() if value is not None}


@pytest.mark.parametrize(
    ("text", "message"),
    [
        (json.dumps([GOOD]), 'models.json: expected an object {"models": [...]}, got a list'),
        ('"models"', 'models.json: expected an object {"models": [...]}, got "models"'),
        ("{bad", "models.json: not JSON (Expecting property name enclosed in double quotes at "
         "line 1, column 2)"),
        (json.dumps({"models": []}), "models.json: expected a non-empty 'models' list"),
        (json.dumps({"models": [GOOD, "acme/large"]}), "models.json: model 2: expected an object"),
        (json.dumps({"models": [GOOD, entry(provider=None)]}),
         "models.json: model 2 lacks 'provider'"),
        (
            json.dumps({"models": [entry(cost_per_1m_input_tokens="0.1")]}),
            "models.json: model 1: 'cost_per_1m_input_tokens' must be a number >= 0 (USD per "
            'million tokens), got "0.1"',
        ),
        (
            json.dumps({"models": [entry(cost_per_1m_output_tokens=True)]}),
            "'cost_per_1m_output_tokens' must be a number >= 0 (USD per million tokens), got true",
        ),
        (json.dumps({"models": [entry(cost_per_1m_output_tokens=-1)]}), "got -1"),
        ('{"models": [' + json.dumps(entry(cost_per_1m_output_tokens=None))[:-1]
         + ', "cost_per_1m_output_tokens": NaN}]}', "got NaN"),
        (json.dumps({"models": [entry(model_name=7)]}),
         "models.json: model 1: 'model_name' must be a non-empty string, got 7"),
        (json.dumps({"models": [entry(score_key="")]}), "'score_key' must be a non-empty string"),
        (json.dumps({"models": [GOOD, GOOD]}), "models.json: duplicate model ids: acme/small"),
    ],
)  # fmt: skip
def test_a_bad_models_file_is_one_line_naming_it(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, text: str, message: str
) -> None:
    monkeypatch.chdir(tmp_path)
    Path("models.json").write_text(text)
    with pytest.raises(ValueError) as raised:
        read_models("models.json")
    error = str(raised.value)
    assert message in error and error.startswith("models.json") and "\n" not in error


def test_a_good_models_file(tmp_path: Path) -> None:
    path = tmp_path / "models.json"
    path.write_text(json.dumps({"models": [GOOD, entry(model_name="large", score_key="L")]}))
    assert read_models(path) == [
        CandidateModel("acme", "small", 0.1, 1.0, "small"),
        CandidateModel("acme", "large", 0.1, 1.0, "L"),
    ]
