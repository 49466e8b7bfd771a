"""Records check their fields when they are built: a value the store cannot hold is refused by
the code that made it, in one line naming the field, and never reaches a batch of other
clients' rows."""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

from store.records import decision, graded
from zelvic.store import DecisionEnd, ModelGrade, Outcome, Spend, StoreInvalid

TOO_LARGE = 2**63  # one past the largest 64-bit integer


def spend(**changes: Any) -> Spend:
    values: dict[str, Any] = {"client": "team", "model": "acme/large", "day": "2026-03-01"}
    values["usd"] = 0.5
    return Spend(**{**values, **changes})


def outcome(**changes: Any) -> Outcome:
    return Outcome(**{"decision_id": "0" * 26, "score": 0.5, "source": "feedback", **changes})


def decision_end(**changes: Any) -> DecisionEnd:
    return DecisionEnd(**{"decision_id": "0" * 26, **changes})


def grade(**changes: Any) -> ModelGrade:
    return ModelGrade(**{"score": 0.5, **changes})


def graded_prompt(**changes: Any) -> Any:
    return graded([1.0, 2.0], {"acme/large": 1.0}, **changes)


BAD_FIELDS: list[tuple[Callable[..., Any], str, Any]] = [
    (decision, "prompt_tokens", TOO_LARGE),
    (decision, "completion_tokens", -1),
    (decision, "prompt_tokens", True),  # a boolean is no count
    (decision, "prompt_tokens", 1.5),
    (decision, "created_ms", TOO_LARGE),
    (decision, "cluster_id", 2**31),  # an INTEGER column: 32 bits on PostgreSQL
    (decision, "status", 2**40),
    (decision, "fallbacks", -1),
    (decision, "cost_usd", math.nan),
    (decision, "cost_usd", -0.5),
    (decision, "cluster_distance", math.inf),
    (decision, "cost_bias", math.nan),
    (decision, "latency_ms", math.inf),
    (decision, "id", ""),
    (decision, "kind", "batch"),
    (decision, "chosen_model", None),
    (decision, "candidates", ()),
    (decision, "candidates", ("acme/large", "")),
    (decision, "client", 7),
    (decision_end, "decision_id", ""),
    (decision_end, "prompt_tokens", TOO_LARGE),
    (decision_end, "cost_usd", math.inf),
    (spend, "usd", math.nan),
    (spend, "usd", -1.0),
    (spend, "prompt_tokens", TOO_LARGE),
    (spend, "requests", -1),
    (spend, "estimated", False),
    (spend, "day", "2026-02-30"),
    (spend, "day", "1 March"),
    (spend, "model", ""),
    (outcome, "score", 1.5),
    (outcome, "score", math.nan),
    (outcome, "score", True),
    (outcome, "decision_id", ""),
    (outcome, "source", ""),
    (outcome, "recorded_ms", -1),
    (grade, "score", -0.1),
    (grade, "completion_tokens", TOO_LARGE),
    (graded_prompt, "embedding", np.ones((1, 2), dtype=np.float32)),  # two dimensions
    (graded_prompt, "embedding", np.zeros(0, dtype=np.float32)),
    (graded_prompt, "embedding", np.array([1.0, math.nan])),
    (graded_prompt, "embedding", np.array([1.0, 1e39])),  # beyond a 32-bit float
    (graded_prompt, "embedding", np.array(["a", "b"])),
    (graded_prompt, "embedding_model", ""),
    (graded_prompt, "grades", {"acme/large": 0.5}),  # a score, not a grade
    (graded_prompt, "grades", {"": ModelGrade(0.5)}),
    (graded_prompt, "source", ""),
    (graded_prompt, "id", -1),
]


@pytest.mark.parametrize(
    ("build", "field", "value"),
    BAD_FIELDS,
    ids=[f"{build.__name__}.{field}={value!r}"[:60] for build, field, value in BAD_FIELDS],
)
def test_a_value_the_store_cannot_hold_is_refused_when_the_record_is_built(
    build: Callable[..., Any], field: str, value: Any
) -> None:
    with pytest.raises(StoreInvalid) as raised:
        build(**{field: value})
    message = str(raised.value)
    assert field in message and "\n" not in message
    assert "True" not in message and "nan" not in message  # the value is never quoted


@pytest.mark.parametrize(
    "build",
    [
        lambda: decision(
            prompt_tokens=2**63 - 1,
            answering=None,
            status=None,
            client=None,
            cost_usd=None,
            latency_ms=None,
            encoder=None,
            cluster_distance=-1e-9,
            cost_bias=0,
        ),
        lambda: decision_end(status=502),
        lambda: spend(client="", usd=0, requests=0),  # "" is the client of keyless requests
        lambda: outcome(score=1, client=None, recorded_ms=0),
        lambda: grade(score=0.0, prompt_tokens=None, completion_tokens=0),
        lambda: graded_prompt(embedding=np.array([1, 2]), grades={}, text=""),
    ],
)
def test_every_value_the_store_can_hold_is_taken(build: Callable[[], Any]) -> None:
    build()
