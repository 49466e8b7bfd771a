"""The `outcomes` table: how well a decision's answer served, one score per decision, and the
evidence refits read from it."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from zelvic.store.clock import now_ms
from zelvic.store.connections import Connection
from zelvic.store.records import Outcome, OutcomeEvidence

UPSERT = (
    "INSERT INTO outcomes (decision_id, score, source, client, recorded_ms) "
    "VALUES (?, ?, ?, ?, ?) ON CONFLICT (decision_id) DO UPDATE SET "
    "score = excluded.score, source = excluded.source, client = excluded.client, "
    "recorded_ms = excluded.recorded_ms"
)
LOOKUP_CHUNK = 500  # ids per `IN (...)`: far below either database's limit on parameters


class Outcomes:
    def __init__(self, db: Connection) -> None:
        self.db = db

    def record_all(self, outcomes: Sequence[Outcome], *, check_owner: bool = False) -> list[str]:
        """Records each outcome of a known decision in one transaction (a decision's later
        outcome replaces its earlier one); the ids of decisions whose outcomes were not
        recorded: unknown to the store, or, with `check_owner`, made for another client than
        the outcome's (None matches None). Both are reported alike, so that an outcome tells
        nobody whether another client's decision exists."""
        unknown: list[str] = []
        with self.db.transaction():
            owners = self.owners({o.decision_id for o in outcomes})
            rows = []
            for outcome in outcomes:
                known = outcome.decision_id in owners
                if not known or (check_owner and owners[outcome.decision_id] != outcome.client):
                    unknown.append(outcome.decision_id)
                    continue
                recorded = outcome.recorded_ms or now_ms()
                rows.append(
                    (outcome.decision_id, outcome.score, outcome.source, outcome.client, recorded)
                )
            self.db.executemany(UPSERT, rows)
        return unknown

    def record(self, outcome: Outcome, *, check_owner: bool = False) -> bool:
        """Records one outcome; False when its decision is unknown (see `record_all`)."""
        return not self.record_all([outcome], check_owner=check_owner)

    def owners(self, ids: set[str]) -> dict[str, str | None]:
        """The client recorded with each of the decisions `ids` the store holds."""
        owners: dict[str, str | None] = {}
        pending = sorted(ids)
        for start in range(0, len(pending), LOOKUP_CHUNK):
            chunk = pending[start : start + LOOKUP_CHUNK]
            marks = ", ".join("?" for _ in chunk)
            rows = self.db.execute(f"SELECT id, client FROM decisions WHERE id IN ({marks})", chunk)
            owners.update((row[0], row[1]) for row in rows)
        return owners

    def evidence(self, clusters_digest: str | None = None) -> list[OutcomeEvidence]:
        """Every outcome of an answered decision, with the decision's cluster and answering
        model; only those of decisions made with the clusters `clusters_digest` names, if
        given."""
        sql = (
            "SELECT o.decision_id, o.score, o.source, d.clusters_digest, d.cluster_id, "
            "d.answering_model FROM outcomes o JOIN decisions d ON d.id = o.decision_id "
            "WHERE d.answering_model IS NOT NULL"
        )
        params: list[Any] = []
        if clusters_digest is not None:
            sql += " AND d.clusters_digest = ?"
            params.append(clusters_digest)
        rows = self.db.execute(sql + " ORDER BY o.decision_id", params)
        return [OutcomeEvidence(r[0], float(r[1]), r[2], r[3], int(r[4]), r[5]) for r in rows]
