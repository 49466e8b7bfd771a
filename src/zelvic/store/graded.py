"""The graded prompts: `graded_prompts` (an embedding, who graded it and how), `graded_scores`
(one grade per model) and `prompt_texts` (the text of a shadow-graded prompt, kept only for its
own retention)."""

from __future__ import annotations

from collections import defaultdict
from collections.abc import Sequence
from typing import Any

import numpy as np

from zelvic.store.clock import now_ms
from zelvic.store.connections import Connection
from zelvic.store.records import GradedPrompt, ModelGrade

EMBEDDING_DTYPE = np.dtype("<f4")
INSERT_PROMPT = (
    "INSERT INTO graded_prompts (created_ms, source, embedding_model, dim, embedding, judge, "
    "rubric, decision_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING id"
)
INSERT_TEXT = "INSERT INTO prompt_texts (prompt_id, created_ms, text) VALUES (?, ?, ?)"
INSERT_GRADE = (
    "INSERT INTO graded_scores (prompt_id, model, score, prompt_tokens, completion_tokens) "
    "VALUES (?, ?, ?, ?, ?)"
)


class GradedPrompts:
    def __init__(self, db: Connection) -> None:
        self.db = db

    def write(self, prompts: Sequence[GradedPrompt]) -> list[int]:
        """Writes graded prompts and their grades (and texts, if given) in one transaction (or
        in the one open); their new ids."""
        ids: list[int] = []
        if not prompts:
            return ids
        with self.db.transaction():
            for prompt in prompts:
                created = prompt.created_ms or now_ms()
                embedding = np.ascontiguousarray(prompt.embedding, dtype=EMBEDDING_DTYPE)
                rows = self.db.execute(
                    INSERT_PROMPT,
                    [
                        created,
                        prompt.source,
                        prompt.embedding_model,
                        embedding.size,
                        embedding.tobytes(),
                        prompt.judge,
                        prompt.rubric,
                        prompt.decision_id,
                    ],
                )
                prompt_id = int(rows[0][0])
                if prompt.text is not None:
                    self.db.execute(INSERT_TEXT, [prompt_id, created, prompt.text])
                self.db.executemany(
                    INSERT_GRADE,
                    [
                        (prompt_id, model, g.score, g.prompt_tokens, g.completion_tokens)
                        for model, g in prompt.grades.items()
                    ],
                )
                ids.append(prompt_id)
        return ids

    def read(self, embedding_model: str | None = None) -> list[GradedPrompt]:
        """Every graded prompt (of `embedding_model`, if given), oldest first, without its
        text."""
        sql = (
            "SELECT id, created_ms, source, embedding_model, embedding, judge, rubric, "
            "decision_id FROM graded_prompts"
        )
        params: list[Any] = []
        if embedding_model is not None:
            sql += " WHERE embedding_model = ?"
            params.append(embedding_model)
        prompts = self.db.execute(sql + " ORDER BY id", params)
        grades: dict[int, dict[str, ModelGrade]] = defaultdict(dict)
        for prompt_id, model, score, prompt_tokens, completion_tokens in self.db.execute(
            "SELECT prompt_id, model, score, prompt_tokens, completion_tokens FROM graded_scores"
        ):
            grades[int(prompt_id)][model] = ModelGrade(
                float(score), prompt_tokens, completion_tokens
            )
        return [
            GradedPrompt(
                embedding=np.frombuffer(bytes(blob), dtype=EMBEDDING_DTYPE),
                embedding_model=model_name,
                grades=grades.get(int(prompt_id), {}),
                source=source,
                judge=judge,
                rubric=rubric,
                decision_id=decision_id,
                created_ms=int(created),
                id=int(prompt_id),
            )
            for prompt_id, created, source, model_name, blob, judge, rubric, decision_id in prompts
        ]
