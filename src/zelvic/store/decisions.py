"""The `decisions` table: one row per routed request, written when it was routed and completed
later by how its answer ended (a stream's usage, a status that changed mid-way)."""

from __future__ import annotations

import json
from collections.abc import Sequence
from typing import Any

from zelvic.store.connections import Connection
from zelvic.store.records import DecisionEnd, DecisionRecord

COLUMNS = (
    "id", "created_ms", "kind", "profile_digest", "clusters_digest", "encoder", "cluster_id",
    "cluster_distance", "cost_bias", "candidates", "chosen_model", "answering_model",
    "fallbacks", "status", "client", "prompt_tokens", "completion_tokens", "cost_usd",
    "latency_ms",
)  # fmt: skip
INSERT = f"INSERT INTO decisions ({', '.join(COLUMNS)}) VALUES ({', '.join('?' for _ in COLUMNS)})"
SET_END = (
    "UPDATE decisions SET status = COALESCE(?, status), "
    "prompt_tokens = COALESCE(?, prompt_tokens), completion_tokens = COALESCE(?, "
    "completion_tokens), cost_usd = COALESCE(?, cost_usd) WHERE id = ?"
)


def decision_row(record: DecisionRecord) -> tuple[Any, ...]:
    values = [getattr(record, column) for column in COLUMNS]
    values[COLUMNS.index("candidates")] = json.dumps(list(record.candidates))
    return tuple(values)


def decision_from_row(row: Sequence[Any]) -> DecisionRecord:
    """A decision as read back with `SELECT {COLUMNS}`."""
    values = dict(zip(COLUMNS, row, strict=True))
    values["candidates"] = tuple(json.loads(values["candidates"]))
    return DecisionRecord(**values)


class Decisions:
    def __init__(self, db: Connection) -> None:
        self.db = db

    def write(self, records: Sequence[DecisionRecord]) -> None:
        """Writes the decisions in one transaction (or in the one open)."""
        if records:
            with self.db.transaction():
                self.db.executemany(INSERT, [decision_row(r) for r in records])

    def end(self, ends: Sequence[DecisionEnd]) -> None:
        """Sets the final status, tokens and cost of decisions already written, in one
        transaction (a decision the store does not hold is left alone)."""
        if ends:
            with self.db.transaction():
                self.db.executemany(
                    SET_END,
                    [
                        (e.status, e.prompt_tokens, e.completion_tokens, e.cost_usd, e.decision_id)
                        for e in ends
                    ],
                )
