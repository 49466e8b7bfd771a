"""Records for the store's tests."""

from __future__ import annotations

import numpy as np

from zelvic.store import DecisionIds, DecisionRecord, GradedPrompt, ModelGrade

IDS = DecisionIds()


def decision(
    cluster: int = 0, answering: str | None = "acme/large", created_ms: int = 1_000, **changes
) -> DecisionRecord:
    values = {
        "id": IDS.new(),
        "created_ms": created_ms,
        "kind": "chat",
        "profile_digest": "p" * 64,
        "clusters_digest": "c" * 64,
        "encoder": "test-encoder (fp32)",
        "cluster_id": cluster,
        "cluster_distance": 0.25,
        "cost_bias": 0.5,
        "candidates": ("acme/large", "acme/small"),
        "chosen_model": "acme/large",
        "answering_model": answering,
        "fallbacks": 0,
        "status": 200,
        "client": "TEAM_KEY",
        "prompt_tokens": 12,
        "completion_tokens": 30,
        "cost_usd": 0.00102,
        "latency_ms": 3.5,
    }
    values.update(changes)
    return DecisionRecord(**values)


def graded(vector: list[float], scores: dict[str, float], **changes) -> GradedPrompt:
    values = {
        "embedding": np.asarray(vector, dtype=np.float32),
        "embedding_model": "test-encoder",
        "grades": {m: ModelGrade(s, 10, 20) for m, s in scores.items()},
        "source": "test",
        "judge": "judge/model",
        "rubric": "rubric-v1",
    }
    values.update(changes)
    return GradedPrompt(**values)
