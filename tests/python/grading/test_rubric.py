"""The judge model's reply is a bare number in [0, 1] or it is no grade at all."""

from __future__ import annotations

import pytest

from zelvic.grading.rubric import parse_score


@pytest.mark.parametrize(
    ("reply", "score"),
    [
        ("0.75", 0.75),
        (" 1 \n", 1.0),
        ("1.0", 1.0),
        ("0", 0.0),
        (".5", 0.5),
        ("0.123456", 0.123456),
        ("1.5", None),
        ("1.01", None),
        ("-0.2", None),
        ("Score: 0.7", None),
        ("0.7.", None),
        ("0.7 because it is right", None),
        ("8/10", None),
        ("70%", None),
        ("nan", None),
        ("", None),
        (None, None),
        (0.5, None),  # a content that is not text
    ],
)
def test_parse_score(reply: object, score: float | None) -> None:
    assert parse_score(reply) == score
