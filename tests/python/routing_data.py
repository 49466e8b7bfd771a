"""A small labelled routing set with a known answer: three well-separated topics and three
models whose error rate in each topic is set exactly."""

from __future__ import annotations

import json
import pathlib

import numpy as np

from zelvic.toolkit.data import CandidateModel, write_models

PER_TOPIC = 30
MODELS = [
    CandidateModel("p", "cheap", 0.1, 0.1, "cheap"),
    CandidateModel("p", "mid", 0.5, 0.7, "mid"),
    CandidateModel("q", "best", 2.0, 6.0, "best"),
]
# Error rate of each model (columns) in each topic (rows); multiples of 1 / PER_TOPIC.
TRUE_ERRORS = np.array([[0.0, 0.0, 0.0], [0.5, 0.2, 0.0], [1.0, 0.6, 0.1]])


def synthetic_set(seed: int = 0) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Embeddings (90 x 6, not unit length), scores (90 x 3) and the topic of every prompt."""
    rng = np.random.default_rng(seed)
    topics = np.repeat(np.arange(3), PER_TOPIC)
    directions = np.eye(3, 6) * 3.0
    embeddings = directions[topics] + rng.normal(scale=0.05, size=(len(topics), 6))
    scores = np.ones((len(topics), len(MODELS)))
    for t in range(3):
        rows = np.flatnonzero(topics == t)
        for m in range(len(MODELS)):
            wrong = round(TRUE_ERRORS[t, m] * PER_TOPIC)
            scores[rng.choice(rows, size=wrong, replace=False), m] = 0.0
    return embeddings, scores, topics


def write_set(folder: pathlib.Path, embeddings, scores, models=MODELS, name="set") -> dict:
    """The set as the command line reads it: .npy, prompts JSON Lines and models JSON."""
    paths = {
        "embeddings": folder / f"{name}.npy",
        "scores": folder / f"{name}.jsonl",
        "models": folder / f"{name}-models.json",
    }
    np.save(paths["embeddings"], np.asarray(embeddings))
    lines = [
        json.dumps(
            {
                "id": i,
                "prompt": f"prompt {i}",
                "scores": dict(zip([m.score_key for m in models], map(float, row), strict=True)),
            }
        )
        for i, row in enumerate(scores)
    ]
    paths["scores"].write_text("\n".join(lines) + "\n")
    write_models(paths["models"], models)
    return {key: str(path) for key, path in paths.items()}
