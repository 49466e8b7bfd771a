"""What the store holds, as Python values: routing decisions and how their answers ended,
outcomes of decisions, spend, and graded prompts. A prompt's text is part of none of them but
a graded prompt of the gateway's shadow grading (docs/learning.md), and only for as long as
its retention.

Each record checks its fields when it is built (zelvic.store.checks): a value the store cannot
hold raises StoreInvalid there, naming the field, and never reaches the writer's batches."""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from zelvic.store import checks
from zelvic.store.checks import INT32_MAX
from zelvic.store.errors import StoreInvalid

KINDS = ("chat", "route")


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

    def __post_init__(self) -> None:
        record = "decision"
        checks.text(record, "id", self.id)
        checks.whole(record, "created_ms", self.created_ms)
        checks.one_of(record, "kind", self.kind, KINDS)
        checks.text(record, "profile_digest", self.profile_digest)
        checks.text(record, "clusters_digest", self.clusters_digest)
        checks.text(record, "encoder", self.encoder, optional=True)
        checks.whole(record, "cluster_id", self.cluster_id, maximum=INT32_MAX)
        checks.real(record, "cluster_distance", self.cluster_distance)
        checks.real(record, "cost_bias", self.cost_bias)
        checks.names(record, "candidates", self.candidates)
        checks.text(record, "chosen_model", self.chosen_model)
        checks.text(record, "answering_model", self.answering_model, optional=True)
        checks.whole(record, "fallbacks", self.fallbacks, maximum=INT32_MAX)
        checks.whole(record, "status", self.status, optional=True, maximum=INT32_MAX)
        checks.text(record, "client", self.client, optional=True)
        checks.whole(record, "prompt_tokens", self.prompt_tokens, optional=True)
        checks.whole(record, "completion_tokens", self.completion_tokens, optional=True)
        checks.real(record, "cost_usd", self.cost_usd, optional=True, minimum=0.0)
        checks.real(record, "latency_ms", self.latency_ms, optional=True, minimum=0.0)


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

    def __post_init__(self) -> None:
        record = "decision end"
        checks.text(record, "decision_id", self.decision_id)
        checks.whole(record, "status", self.status, optional=True, maximum=INT32_MAX)
        checks.whole(record, "prompt_tokens", self.prompt_tokens, optional=True)
        checks.whole(record, "completion_tokens", self.completion_tokens, optional=True)
        checks.real(record, "cost_usd", self.cost_usd, optional=True, minimum=0.0)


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

    def __post_init__(self) -> None:
        record = "spend"
        checks.text(record, "client", self.client, empty=True)  # "" for requests without a key
        checks.text(record, "model", self.model)
        checks.day(record, "day", self.day)
        checks.real(record, "usd", self.usd, minimum=0.0)
        checks.whole(record, "prompt_tokens", self.prompt_tokens)
        checks.whole(record, "completion_tokens", self.completion_tokens)
        checks.whole(record, "requests", self.requests)
        checks.whole(record, "estimated", self.estimated)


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
    recorded_ms: int = 0  # 0: when it is recorded

    def __post_init__(self) -> None:
        record = "outcome"
        checks.text(record, "decision_id", self.decision_id)
        checks.real(record, "score", self.score, minimum=0.0, maximum=1.0)
        checks.text(record, "source", self.source)
        checks.text(record, "client", self.client, optional=True)
        checks.whole(record, "recorded_ms", self.recorded_ms)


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

    def __post_init__(self) -> None:
        record = "grade"
        checks.real(record, "score", self.score, minimum=0.0, maximum=1.0)
        checks.whole(record, "prompt_tokens", self.prompt_tokens, optional=True)
        checks.whole(record, "completion_tokens", self.completion_tokens, optional=True)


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

    def __post_init__(self) -> None:
        record = "graded prompt"
        checks.vector(record, "embedding", self.embedding)
        checks.text(record, "embedding_model", self.embedding_model)
        if not isinstance(self.grades, dict) or not all(
            isinstance(model, str) and model and isinstance(grade, ModelGrade)
            for model, grade in self.grades.items()
        ):
            raise StoreInvalid(f"{record}: grades must map model ids to their grades")
        checks.text(record, "source", self.source)
        checks.text(record, "judge", self.judge, optional=True)
        checks.text(record, "rubric", self.rubric, optional=True)
        checks.text(record, "decision_id", self.decision_id, optional=True)
        checks.whole(record, "created_ms", self.created_ms)
        checks.whole(record, "id", self.id)
        checks.text(record, "text", self.text, optional=True, empty=True)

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
