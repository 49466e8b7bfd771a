"""The store: one schema in SQLite or PostgreSQL for routing decisions, their outcomes and
graded prompts. A `Store` holds one connection and is used from one thread at a time (the
gateway's writer thread has its own).

Opening checks the schema's version before anything is written: a store made by a newer zelvic
is refused, an older one must be migrated (`zelvic store migrate`, or `migrate=True`)."""

from __future__ import annotations

import json
import time
from collections import defaultdict
from collections.abc import Sequence
from typing import Any

import numpy as np

from zelvic.store import schema
from zelvic.store.connections import Connection, SQLiteConnection, connect
from zelvic.store.errors import StoreError
from zelvic.store.records import (
    DecisionEnd,
    DecisionRecord,
    GradedPrompt,
    ModelGrade,
    Outcome,
    OutcomeEvidence,
    Spend,
    StoreStats,
)
from zelvic.store.url import StoreURL, parse_store_url
from zelvic.store.versions import ProfileVersions

DECISION_COLUMNS = (
    "id", "created_ms", "kind", "profile_digest", "clusters_digest", "encoder", "cluster_id",
    "cluster_distance", "cost_bias", "candidates", "chosen_model", "answering_model",
    "fallbacks", "status", "client", "prompt_tokens", "completion_tokens", "cost_usd",
    "latency_ms",
)  # fmt: skip
INSERT_DECISION = (
    f"INSERT INTO decisions ({', '.join(DECISION_COLUMNS)}) "
    f"VALUES ({', '.join('?' for _ in DECISION_COLUMNS)})"
)
UPSERT_OUTCOME = (
    "INSERT INTO outcomes (decision_id, score, source, client, recorded_ms) "
    "VALUES (?, ?, ?, ?, ?) ON CONFLICT (decision_id) DO UPDATE SET "
    "score = excluded.score, source = excluded.source, client = excluded.client, "
    "recorded_ms = excluded.recorded_ms"
)
NEW_SHARES_ROW = (
    "INSERT INTO budget_shares (client, period, granted) VALUES (?, ?, "
    "(SELECT COALESCE(SUM(usd), 0) FROM spend WHERE client = ? AND day >= ?)) "
    "ON CONFLICT (client, period) DO NOTHING"
)
SET_DECISION_END = (
    "UPDATE decisions SET status = COALESCE(?, status), "
    "prompt_tokens = COALESCE(?, prompt_tokens), completion_tokens = COALESCE(?, "
    "completion_tokens), cost_usd = COALESCE(?, cost_usd) WHERE id = ?"
)
EMBEDDING_DTYPE = np.dtype("<f4")
SPEND_KEY = ("client", "model", "day")
SPEND_COUNTERS = ("usd", "prompt_tokens", "completion_tokens", "requests", "estimated")
NEW_SPEND_ROW = (
    "INSERT INTO spend (client, model, day) VALUES (?, ?, ?) "
    "ON CONFLICT (client, model, day) DO NOTHING"
)
ADD_SPEND = (
    f"UPDATE spend SET {', '.join(f'{c} = {c} + ?' for c in SPEND_COUNTERS)} "
    "WHERE client = ? AND model = ? AND day = ?"
)


def now_ms() -> int:
    return time.time_ns() // 1_000_000


def decision_row(record: DecisionRecord) -> tuple[Any, ...]:
    values = [getattr(record, column) for column in DECISION_COLUMNS]
    values[DECISION_COLUMNS.index("candidates")] = json.dumps(list(record.candidates))
    return tuple(values)


class Store:
    def __init__(self, connection: Connection) -> None:
        self.db = connection
        self.url: StoreURL = connection.url
        self.migrated: list[int] = []
        self.versions = ProfileVersions(connection)

    @classmethod
    def open(cls, url: str | StoreURL, *, migrate: bool = False) -> Store:
        """The store at `url`, its schema current. `migrate` creates or upgrades it (the
        versions applied are in `migrated`); without it a store that is missing or older is an
        error saying how to migrate."""
        parsed = parse_store_url(url) if isinstance(url, str) else url
        store = cls(connect(parsed, create=migrate))
        try:
            version = store.schema_version()
            store.refuse_newer(version)
            if version < schema.LATEST:
                if not migrate:
                    raise parsed.fail(
                        f"schema version {version}, this zelvic needs {schema.LATEST}: "
                        f"run zelvic store migrate --store URL"
                    )
                store.migrated = store.migrate()
        except BaseException:
            store.close()
            raise
        return store

    def __enter__(self) -> Store:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        self.db.close()

    # ---- Schema

    def schema_version(self) -> int:
        if not self.db.table_exists(schema.VERSION_TABLE):
            return 0
        rows = self.db.execute(f"SELECT MAX(version) FROM {schema.VERSION_TABLE}")
        return int(rows[0][0] or 0)

    def refuse_newer(self, version: int) -> None:
        if version > schema.LATEST:
            raise self.url.fail(
                f"schema version {version} is newer than this zelvic knows "
                f"({schema.LATEST}): upgrade zelvic"
            )

    def migrate(self) -> list[int]:
        """Applies the migrations the store lacks, each in its own transaction; the versions
        applied (none when it is current). A newer schema is an error, and nothing changes."""
        self.refuse_newer(self.schema_version())
        if isinstance(self.db, SQLiteConnection):
            self.db.use_wal()
        applied: list[int] = []
        while True:
            with self.db.transaction():
                self.db.lock_for_migration()
                self.db.execute(schema.VERSION_DDL.format(**schema.DIALECT_TYPES[self.db.dialect]))
                version = self.schema_version()
                self.refuse_newer(version)
                if version == schema.LATEST:
                    return applied
                for statement in schema.statements(version + 1, self.db.dialect):
                    self.db.execute(statement)
                self.db.execute(
                    f"INSERT INTO {schema.VERSION_TABLE} (version, applied_ms) VALUES (?, ?)",
                    [version + 1, now_ms()],
                )
            applied.append(version + 1)

    # ---- Decisions and outcomes

    def write_decisions(self, records: Sequence[DecisionRecord]) -> None:
        """Writes the decisions in one transaction."""
        if records:
            with self.db.transaction():
                self.db.executemany(INSERT_DECISION, [decision_row(r) for r in records])

    def end_decisions(self, ends: Sequence[DecisionEnd]) -> None:
        """Sets the final status, tokens and cost of decisions already written, in one
        transaction (a decision the store does not hold is left alone)."""
        if ends:
            with self.db.transaction():
                self.db.executemany(
                    SET_DECISION_END,
                    [
                        (e.status, e.prompt_tokens, e.completion_tokens, e.cost_usd, e.decision_id)
                        for e in ends
                    ],
                )

    def decision(self, decision_id: str) -> DecisionRecord | None:
        rows = self.db.execute(
            f"SELECT {', '.join(DECISION_COLUMNS)} FROM decisions WHERE id = ?", [decision_id]
        )
        if not rows:
            return None
        values = dict(zip(DECISION_COLUMNS, rows[0], strict=True))
        values["candidates"] = tuple(json.loads(values["candidates"]))
        return DecisionRecord(**values)

    def record_outcomes(self, outcomes: Sequence[Outcome]) -> list[str]:
        """Records each outcome of a known decision in one transaction (a decision's later
        outcome replaces its earlier one); the ids of decisions the store does not know, whose
        outcomes are not recorded."""
        unknown: list[str] = []
        with self.db.transaction():
            known = self.known_decisions({o.decision_id for o in outcomes})
            rows = []
            for outcome in outcomes:
                if outcome.decision_id not in known:
                    unknown.append(outcome.decision_id)
                    continue
                recorded = outcome.recorded_ms or now_ms()
                rows.append(
                    (outcome.decision_id, outcome.score, outcome.source, outcome.client, recorded)
                )
            self.db.executemany(UPSERT_OUTCOME, rows)
        return unknown

    def record_outcome(self, outcome: Outcome) -> bool:
        """Records one outcome; False when its decision is unknown."""
        return not self.record_outcomes([outcome])

    def known_decisions(self, ids: set[str]) -> set[str]:
        known: set[str] = set()
        pending = sorted(ids)
        for start in range(0, len(pending), 500):
            chunk = pending[start : start + 500]
            marks = ", ".join("?" for _ in chunk)
            rows = self.db.execute(f"SELECT id FROM decisions WHERE id IN ({marks})", chunk)
            known.update(row[0] for row in rows)
        return known

    def outcome(self, decision_id: str) -> Outcome | None:
        rows = self.db.execute(
            "SELECT decision_id, score, source, client, recorded_ms FROM outcomes "
            "WHERE decision_id = ?",
            [decision_id],
        )
        return Outcome(*rows[0]) if rows else None

    def outcome_evidence(self, clusters_digest: str | None = None) -> list[OutcomeEvidence]:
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

    # ---- Spend

    def add_spend(self, spends: Sequence[Spend]) -> None:
        """Adds each spend to its day's counters in one transaction. The counters only ever
        grow by an atomic `SET usd = usd + ?`, so writers that share the store (replicas,
        processes) never lose each other's spend."""
        totals: dict[tuple[str, str, str], list[float]] = {}
        for spend in spends:
            counters = totals.setdefault((spend.client, spend.model, spend.day), [0.0] * 5)
            for index, column in enumerate(SPEND_COUNTERS):
                counters[index] += getattr(spend, column)
        if not totals:
            return
        with self.db.transaction():
            self.db.executemany(NEW_SPEND_ROW, list(totals))
            self.db.executemany(
                ADD_SPEND,
                [
                    (c[0], int(c[1]), int(c[2]), int(c[3]), int(c[4]), *key)
                    for key, c in sorted(totals.items())  # one order: no deadlock between writers
                ],
            )

    def spend(self, client: str | None = None, since_day: str | None = None) -> list[Spend]:
        """The spend per client, model and day (of `client`, from `since_day` on, if given),
        by day, client and model."""
        sql = f"SELECT {', '.join(SPEND_KEY + SPEND_COUNTERS)} FROM spend WHERE 1 = 1"
        params: list[Any] = []
        if client is not None:
            sql += " AND client = ?"
            params.append(client)
        if since_day is not None:
            sql += " AND day >= ?"
            params.append(since_day)
        rows = self.db.execute(sql + " ORDER BY day, client, model", params)
        return [
            Spend(r[0], r[1], r[2], float(r[3]), int(r[4]), int(r[5]), int(r[6]), int(r[7]))
            for r in rows
        ]

    def client_spend(self, client: str, since_day: str) -> float:
        """What `client` spent on all models from `since_day` on, in USD."""
        rows = self.db.execute(
            "SELECT SUM(usd) FROM spend WHERE client = ? AND day >= ?", [client, since_day]
        )
        return float(rows[0][0] or 0.0)

    # ---- Budget shares: the cap across gateways

    def take_budget_share(self, client: str, period: str, budget: float, amount: float) -> float:
        """Up to `amount` of what is left of `client`'s `budget` for the period starting on
        `period` (its spend so far counted as taken when the period is first asked about),
        taken in one transaction that holds the row: what was taken, 0 when nothing is left."""
        where = "WHERE client = ? AND period = ?"
        with self.db.transaction():
            self.db.execute(NEW_SHARES_ROW, [client, period, client, period])
            # Locks the row (PostgreSQL; SQLite's write lock is already held) before reading it.
            self.db.execute(f"UPDATE budget_shares SET granted = granted {where}", [client, period])
            rows = self.db.execute(f"SELECT granted FROM budget_shares {where}", [client, period])
            taken = max(0.0, min(amount, budget - float(rows[0][0])))
            if taken > 0:
                self.db.execute(
                    f"UPDATE budget_shares SET granted = granted + ? {where}",
                    [taken, client, period],
                )
        return taken

    def give_back_budget_share(self, client: str, period: str, amount: float) -> float:
        """Returns an unspent share: others may take it. The amount given back."""
        self.db.execute(
            "UPDATE budget_shares SET granted = granted - ? WHERE client = ? AND period = ?",
            [amount, client, period],
        )
        return amount

    def budget_granted(self, client: str, period: str) -> float:
        """How much of the period's budget is taken (0 before anyone asked)."""
        rows = self.db.execute(
            "SELECT granted FROM budget_shares WHERE client = ? AND period = ?", [client, period]
        )
        return float(rows[0][0]) if rows else 0.0

    # ---- Graded prompts

    def write_graded(self, prompts: Sequence[GradedPrompt]) -> list[int]:
        """Writes graded prompts and their grades (and texts, if given) in one transaction;
        their new ids."""
        ids: list[int] = []
        if not prompts:
            return ids
        with self.db.transaction():
            for prompt in prompts:
                embedding = np.ascontiguousarray(prompt.embedding, dtype=EMBEDDING_DTYPE)
                if embedding.ndim != 1 or embedding.size == 0:
                    raise StoreError("a graded prompt's embedding must be one non-empty vector")
                for model, grade in prompt.grades.items():
                    if not 0.0 <= grade.score <= 1.0:
                        raise StoreError(f"grade {grade.score} of {model} is outside [0, 1]")
                rows = self.db.execute(
                    "INSERT INTO graded_prompts (created_ms, source, embedding_model, dim, "
                    "embedding, judge, rubric, decision_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
                    "RETURNING id",
                    [
                        prompt.created_ms or now_ms(),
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
                    self.db.execute(
                        "INSERT INTO prompt_texts (prompt_id, created_ms, text) VALUES (?, ?, ?)",
                        [prompt_id, prompt.created_ms or now_ms(), prompt.text],
                    )
                self.db.executemany(
                    "INSERT INTO graded_scores (prompt_id, model, score, prompt_tokens, "
                    "completion_tokens) VALUES (?, ?, ?, ?, ?)",
                    [
                        (prompt_id, model, g.score, g.prompt_tokens, g.completion_tokens)
                        for model, g in prompt.grades.items()
                    ],
                )
                ids.append(prompt_id)
        return ids

    def graded_prompts(self, embedding_model: str | None = None) -> list[GradedPrompt]:
        """Every graded prompt (of `embedding_model`, if given), oldest first."""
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

    def prompt_texts(self) -> dict[int, str]:
        """The prompt texts kept (those of shadow-graded prompts), by graded prompt id."""
        rows = self.db.execute("SELECT prompt_id, text FROM prompt_texts ORDER BY prompt_id")
        return {int(prompt_id): text for prompt_id, text in rows}

    # ---- Housekeeping

    def prune(
        self,
        decisions_before_ms: int | None,
        graded_before_ms: int | None = None,
        texts_before_ms: int | None = None,
    ) -> dict[str, int]:
        """Deletes decisions (with their outcomes), graded prompts (with their grades and text)
        and prompt texts alone made before the given times; None keeps them. How many of each
        were deleted (texts: those deleted alone, before their graded prompt)."""
        # Each parent table with the child tables whose rows go with it, and their link.
        tables = (
            ("decisions", (("outcomes", "decision_id"),), decisions_before_ms),
            (
                "graded_prompts",
                (("graded_scores", "prompt_id"), ("prompt_texts", "prompt_id")),
                graded_before_ms,
            ),
        )
        deleted = {"decisions": 0, "graded_prompts": 0, "prompt_texts": 0}
        with self.db.transaction():
            where = "created_ms < ?"
            if texts_before_ms is not None:
                old = self.db.execute(
                    f"SELECT COUNT(*) FROM prompt_texts WHERE {where}", [texts_before_ms]
                )
                deleted["prompt_texts"] = int(old[0][0])
                self.db.execute(f"DELETE FROM prompt_texts WHERE {where}", [texts_before_ms])
            for parent, children, before_ms in tables:
                if before_ms is None:
                    continue
                old = self.db.execute(f"SELECT COUNT(*) FROM {parent} WHERE {where}", [before_ms])
                deleted[parent] = int(old[0][0])
                for child, link in children:
                    self.db.execute(
                        f"DELETE FROM {child} WHERE {link} IN "
                        f"(SELECT id FROM {parent} WHERE {where})",
                        [before_ms],
                    )
                self.db.execute(f"DELETE FROM {parent} WHERE {where}", [before_ms])
        return deleted

    def stats(self) -> StoreStats:
        stats = StoreStats(str(self.url), self.schema_version())
        for table in schema.TABLES:
            stats.rows[table] = int(self.db.execute(f"SELECT COUNT(*) FROM {table}")[0][0])
        first, last = self.db.execute("SELECT MIN(created_ms), MAX(created_ms) FROM decisions")[0]
        stats.first_decision_ms = None if first is None else int(first)
        stats.last_decision_ms = None if last is None else int(last)
        return stats
