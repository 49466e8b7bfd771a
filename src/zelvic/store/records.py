"""What the store holds, as Python values: routing decisions, outcomes of decisions, and graded
prompts. A prompt's text is part of none of them but a graded prompt of the gateway's shadow
grading (docs/learning.md), and only for as long as its retention."""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np


@dataclass(frozen=True)
class DecisionRecord:
    """One routed request. `kind` is "chat" (forwarded upstream) or "route" (a decision only);
    what happened upstream (the answering model, status, tokens, price) is None for "route" and
    for requests no upstream answered. `profile_digest` identifies the whole profile;
    `clusters_digest` only its clusters, so that decisions made under earlier refits of the
    same clusters still count as evidence for them."""

    id: str
    created_ms: int
    kind: str
    profile_digest: str
    clusters_digest: str
    encoder: str | None
    cluster_id: int
    cluster_distance: float
    cost_bias: float
    candidates: tuple[str, ...]  # ranked: the chosen model first, then its alternatives
    chosen_model: str
    answering_model: str | None = None
    fallbacks: int = 0
    status: int | None = None
    client: str | None = None
    prompt_tokens: int | None = None
    completion_tokens: int | None = None
    cost_usd: float | None = None
    latency_ms: float | None = None


@dataclass(frozen=True)
class DecisionEnd:
    """How a decision's answer ended, known only after its record was written (a stream is
    recorded at its first chunk): its final status when that differs from the recorded one (a
    stream cut mid-way), and the usage its upstream reported with the last chunk. Set on the
    decision when written; what is None is left as recorded."""

    decision_id: str
    status: int | None = None
    prompt_tokens: int | None = None
    completion_tokens: int | None = None
    cost_usd: float | None = None


@dataclass(frozen=True)
class Spend:
    """What a client spent on a model on one UTC day (`day` as YYYY-MM-DD): added to the day's
    counters when written, read back as their sums. `estimated` counts the answers that came
    without usage, whose tokens were estimated."""

    client: str
    model: str
    day: str
    usd: float
    prompt_tokens: int = 0
    completion_tokens: int = 0
    requests: int = 1
    estimated: int = 0


def outcome_score(value: object) -> float:
    """A score as an outcome holds it: a finite number in [0, 1] (not a boolean)."""
    if isinstance(value, bool) or not isinstance(value, int | float):
        raise ValueError(f"score must be a number in [0, 1], got {value!r}")
    score = float(value)
    if not 0.0 <= score <= 1.0:  # NaN fails too
        raise ValueError(f"score must be a number in [0, 1], got {value!r}")
    return score


@dataclass(frozen=True)
class Outcome:
    """How well a decision's answer served: a score in [0, 1] (1 best) and who said so."""

    decision_id: str
    score: float
    source: str
    client: str | None = None
    recorded_ms: int = 0


@dataclass(frozen=True)
class OutcomeEvidence:
    """An outcome with what refits need of its decision."""

    decision_id: str
    score: float
    source: str
    clusters_digest: str
    cluster_id: int
    model: str  # the model that answered


@dataclass(frozen=True)
class ModelGrade:
    score: float
    prompt_tokens: int | None = None
    completion_tokens: int | None = None


@dataclass(frozen=True)
class GradedPrompt:
    """A prompt graded for several models: its embedding (by `embedding_model`) and one grade
    per model id. `judge` and `rubric` say who graded and how; `id` is the store's (0 until
    written). `text` is the prompt's text, given only by shadow grading (kept in the
    `prompt_texts` table, deleted after its own retention) and never read back with it."""

    embedding: np.ndarray
    embedding_model: str
    grades: dict[str, ModelGrade]
    source: str
    judge: str | None = None
    rubric: str | None = None
    decision_id: str | None = None
    created_ms: int = 0
    id: int = 0
    text: str | None = field(default=None, repr=False)

    @property
    def scores(self) -> dict[str, float]:
        return {model: grade.score for model, grade in self.grades.items()}


@dataclass
class StoreStats:
    url: str
    schema_version: int
    rows: dict[str, int] = field(default_factory=dict)
    first_decision_ms: int | None = None
    last_decision_ms: int | None = None
