"""Labelled routing data: prompts with per-model scores, the model list with prices, and the
checks that keep embeddings, prompts and models lined up row for row.

A prompts file is JSON Lines: one object per prompt with `prompt` (the text) and `scores`
(score key -> score in [0, 1], higher is better; error = 1 - score). A models file is a JSON
object `{"models": [...]}` whose entries carry `provider`, `model_name`, the two prices per
million tokens and optionally `score_key` (the key in `scores`, default `model_name`).
"""

from __future__ import annotations

import json
import math
import os
from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any

import numpy as np

from zelvic.profiles import ModelEntry, PricedModel


@dataclass(frozen=True)
class CandidateModel(PricedModel):
    """One candidate model: its identity, prices and the key of its scores."""

    provider: str
    model_name: str
    cost_per_1m_input_tokens: float
    cost_per_1m_output_tokens: float
    score_key: str

    def entry(self, error_rates: Iterable[float]) -> ModelEntry:
        """The model as a profile holds it, with its error rate in each cluster."""
        return ModelEntry(
            self.provider,
            self.model_name,
            self.cost_per_1m_input_tokens,
            self.cost_per_1m_output_tokens,
        ).with_rates(error_rates)


def read_prompts(path: str | os.PathLike[str]) -> list[dict[str, Any]]:
    """The objects of a JSON Lines file, in order. Lines are split on "\\n" only, since prompt
    texts may hold other line separators (U+2028) that str.splitlines would split on."""
    with open(path, encoding="utf-8", newline="") as stream:
        text = stream.read()
    rows = []
    for number, line in enumerate(text.split("\n"), start=1):
        if line.strip():
            try:
                rows.append(json.loads(line))
            except json.JSONDecodeError as error:
                raise ValueError(
                    f"{os.fspath(path)}:{number}: not a JSON object ({error})"
                ) from None
    return rows


def prompt_texts(rows: list[dict[str, Any]], path: str | os.PathLike[str] = "prompts") -> list[str]:
    texts = []
    for number, row in enumerate(rows, start=1):
        text = row.get("prompt") if isinstance(row, dict) else None
        if not isinstance(text, str):
            raise ValueError(f"{os.fspath(path)}: prompt {number} has no text in 'prompt'")
        texts.append(text)
    return texts


PRICES = ("cost_per_1m_input_tokens", "cost_per_1m_output_tokens")


def candidate_model(entry: object, where: str = "model") -> CandidateModel:
    """A models file's entry, checked: `where` names it in errors ("models.json: model 2")."""
    if not isinstance(entry, dict):
        raise ValueError(f"{where}: expected an object with 'provider', 'model_name' and prices")

    def text(key: str, default: str | None = None) -> str:
        value = entry.get(key, default)
        if value is None:
            raise ValueError(f"{where} lacks '{key}'")
        if not isinstance(value, str) or not value:
            raise ValueError(f"{where}: '{key}' must be a non-empty string, got {json_text(value)}")
        return value

    def price(key: str) -> float:
        if key not in entry:
            raise ValueError(f"{where} lacks '{key}'")
        value = entry[key]
        number = isinstance(value, int | float) and not isinstance(value, bool)
        if not number or not math.isfinite(value) or value < 0:
            raise ValueError(
                f"{where}: '{key}' must be a number >= 0 (USD per million tokens), "
                f"got {json_text(value)}"
            )
        return float(value)

    name = text("model_name")
    return CandidateModel(
        provider=text("provider"),
        model_name=name,
        cost_per_1m_input_tokens=price(PRICES[0]),
        cost_per_1m_output_tokens=price(PRICES[1]),
        score_key=text("score_key", name),
    )


def json_text(value: object) -> str:
    """A value as the file spells it (JSON), for an error message."""
    return json.dumps(value, ensure_ascii=False)[:80]


def read_models(path: str | os.PathLike[str]) -> list[CandidateModel]:
    """A models file: `{"models": [...]}`. Every error names the file (and the entry)."""
    name = os.fspath(path)
    with open(path, encoding="utf-8") as stream:
        try:
            doc = json.load(stream)
        except json.JSONDecodeError as error:
            raise ValueError(
                f"{name}: not JSON ({error.msg} at line {error.lineno}, column {error.colno})"
            ) from None
    if not isinstance(doc, dict):
        kind = "a list" if isinstance(doc, list) else json_text(doc)
        raise ValueError(f'{name}: expected an object {{"models": [...]}}, got {kind}')
    entries = doc.get("models")
    if not isinstance(entries, list) or not entries:
        raise ValueError(f"{name}: expected a non-empty 'models' list")
    models = [
        candidate_model(entry, f"{name}: model {number}")
        for number, entry in enumerate(entries, start=1)
    ]
    ids = [m.model_id for m in models]
    duplicates = sorted({i for i in ids if ids.count(i) > 1})
    if duplicates:
        raise ValueError(f"{name}: duplicate model ids: {', '.join(duplicates)}")
    return models


def write_models(path: str | os.PathLike[str], models: Iterable[CandidateModel]) -> None:
    """A models file as `read_models` reads it back: each model's identity, prices and score
    key."""
    entries = [
        {
            "provider": m.provider,
            "model_name": m.model_name,
            "score_key": m.score_key,
            "cost_per_1m_input_tokens": m.cost_per_1m_input_tokens,
            "cost_per_1m_output_tokens": m.cost_per_1m_output_tokens,
        }
        for m in models
    ]
    with open(path, "w", encoding="utf-8") as stream:
        json.dump({"models": entries}, stream)


def score_matrix(rows: list[dict[str, Any]], score_keys: list[str]) -> np.ndarray:
    """Scores as an array of prompts x models; every prompt must score every model."""
    scores = np.empty((len(rows), len(score_keys)), dtype=np.float64)
    for i, row in enumerate(rows):
        given = row.get("scores") if isinstance(row, dict) else None
        if not isinstance(given, dict):
            raise ValueError(f"prompt {i} has no 'scores' object")
        for j, key in enumerate(score_keys):
            if key not in given:
                raise ValueError(f"prompt {i} has no score for model key '{key}'")
            value = float(given[key])
            if not 0.0 <= value <= 1.0:
                raise ValueError(f"prompt {i} score for '{key}' is {value}, outside [0, 1]")
            scores[i, j] = value
    return scores


def read_scores(
    path: str | os.PathLike[str], models: list[CandidateModel]
) -> tuple[list[dict[str, Any]], np.ndarray]:
    """The prompts file's rows and their prompts x models score array."""
    rows = read_prompts(path)
    return rows, score_matrix(rows, [m.score_key for m in models])


def check_rows(embeddings: np.ndarray, n_prompts: int, what: str = "the prompts file") -> None:
    if embeddings.shape[0] != n_prompts:
        raise ValueError(
            f"embeddings have {embeddings.shape[0]} rows but {what} has {n_prompts} prompts"
        )


def split_indices(n: int, test_fraction: float, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """A fixed-seed random split of range(n) into sorted train and test indices."""
    if not 0.0 < test_fraction < 1.0:
        raise ValueError(f"test fraction must be between 0 and 1, got {test_fraction}")
    order = np.random.default_rng(seed).permutation(n)
    n_test = max(1, round(n * test_fraction))
    return np.sort(order[n_test:]), np.sort(order[:n_test])
