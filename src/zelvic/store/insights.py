"""Bounded reads for the dashboard (`zelvic.dashboard`): traffic by model and by cluster over a
time window, each client's most recent decisions, shadow grading by day and the recorded
profile versions.

Every read costs in proportion to the rows of its window, never to the whole table, and reads
no table row to count: a count is one range of an index of schema version 5 per model or
cluster (`decisions_by_answer`, `decisions_unanswered`, `decisions_by_cluster`), and the
models, clusters and clients themselves are found by skipping through an index from one value
to the next (`MIN(x) WHERE x > previous`), a few lookups each. SQLite sorts a GROUP BY of many
rows through a temporary B-tree (about 1.7 us a row, 0.25 s for a day of 1,000,000 decisions a
week) where a range count costs under 0.1 us a row; PostgreSQL counts the same range from its
index alone in about 0.15 us a row (bench/dashboard_bench.py)."""

from __future__ import annotations

import json
from collections.abc import Sequence
from dataclasses import dataclass
from datetime import UTC, datetime
from typing import Any

from zelvic.store.store import Store

# The most versions the page lists: the latest ones.
MAX_VERSIONS = 100
# Unanswered decisions routed to a model outside those asked about.
OTHER_MODELS = "(other models)"


@dataclass(frozen=True)
class TimeRange:
    """Milliseconds since the epoch, `start` included, `end` excluded."""

    start: int
    end: int


@dataclass(frozen=True)
class ModelCount:
    """Decisions of a window by where they went: answered by `model`, or routed to it with no
    answer (route-only decisions, and requests no upstream answered)."""

    model: str
    answered: int
    unanswered: int


@dataclass(frozen=True)
class RecentGroup:
    """How many of a client's recent decisions share a cluster, model and cost bias."""

    cluster_id: int
    clusters_digest: str
    chosen_model: str
    cost_bias: float
    count: int


@dataclass(frozen=True)
class RecentDecisions:
    groups: list[RecentGroup]
    last_bias: float | None  # of the latest decision

    @property
    def count(self) -> int:
        return sum(g.count for g in self.groups)

    @property
    def mean_bias(self) -> float | None:
        count = self.count
        return sum(g.cost_bias * g.count for g in self.groups) / count if count else None


@dataclass(frozen=True)
class RecordedVersion:
    """A row of `profile_versions`, with what the page shows of its report; None for what the
    table does not hold."""

    id: str
    kind: str | None
    digest: str | None
    created_ms: int | None
    promoted_ms: int | None
    old_aiq: float | None
    new_aiq: float | None
    held_out: int | None


def distinct_values(column: str, where: str = "1 = 1") -> str:
    """A recursive query of the distinct non-null values of `column` among rows matching
    `where`, stepping through an index that starts with them: one lookup per value. The
    parameters of `where` come twice."""
    return (
        f"WITH RECURSIVE found(value) AS ("
        f"SELECT MIN({column}) FROM decisions WHERE {where} "
        f"UNION ALL SELECT (SELECT MIN({column}) FROM decisions WHERE {where} "
        f"AND {column} > found.value) FROM found WHERE found.value IS NOT NULL)"
    )


def traffic_by_model(
    store: Store, windows: Sequence[TimeRange], models: Sequence[str]
) -> list[list[ModelCount]]:
    """Per window, the decisions answered by each model, and those routed to a model that no
    upstream answered, counted for each of `models` (the served profile's) and any others
    together under the name `OTHER_MODELS`; models without any in a window are left out."""
    bounds = [bound for w in windows for bound in (w.start, w.end)]
    counts: list[dict[str, list[int]]] = [{} for _ in windows]

    def add(model: str, numbers: Sequence[Any], slot: int) -> None:
        for index, number in enumerate(numbers):
            if number:
                counts[index].setdefault(model, [0, 0])[slot] += int(number)

    answered = (
        "(SELECT COUNT(*) FROM decisions WHERE answering_model = found.value "
        "AND created_ms >= ? AND created_ms < ?)"
    )
    sql = (
        f"{distinct_values('answering_model', 'answering_model IS NOT NULL')} SELECT value, "
        f"{', '.join(answered for _ in windows)} FROM found WHERE value IS NOT NULL"
    )
    for model, *numbers in store.db.execute(sql, bounds):
        add(str(model), numbers, 0)
    # Unanswered decisions are counted per model named, from the partial index of them: the
    # planner would step through the answered models' index to find their distinct values.
    unanswered = (
        "(SELECT COUNT(*) FROM decisions WHERE answering_model IS NULL AND chosen_model = ? "
        "AND created_ms >= ? AND created_ms < ?)"
    )
    every = (
        "(SELECT COUNT(*) FROM decisions WHERE answering_model IS NULL "
        "AND created_ms >= ? AND created_ms < ?)"
    )
    for model in models:
        row = store.db.execute(
            f"SELECT {', '.join(unanswered for _ in windows)}",
            [value for w in windows for value in (model, w.start, w.end)],
        )[0]
        add(model, row, 1)
    totals = store.db.execute(f"SELECT {', '.join(every for _ in windows)}", bounds)[0]
    named = [sum(c[1] for c in window.values()) for window in counts]
    add(OTHER_MODELS, [int(t or 0) - n for t, n in zip(totals, named, strict=True)], 1)
    return [
        sorted(
            (ModelCount(model, a, u) for model, (a, u) in window.items()),
            key=lambda c: (-(c.answered + c.unanswered), c.model),
        )
        for window in counts
    ]


def traffic_by_cluster(store: Store, clusters_digest: str, window: TimeRange) -> dict[int, int]:
    """The decisions of a window made with the clusters `clusters_digest` names, per cluster
    (clusters without any are left out)."""
    where = "clusters_digest = ?"
    sql = (
        f"{distinct_values('cluster_id', where)} SELECT value, (SELECT COUNT(*) FROM decisions "
        f"WHERE {where} AND cluster_id = found.value AND created_ms >= ? AND created_ms < ?) "
        f"FROM found WHERE value IS NOT NULL"
    )
    rows = store.db.execute(
        sql, [clusters_digest, clusters_digest, clusters_digest, window.start, window.end]
    )
    return {int(cluster): int(count) for cluster, count in rows if count}


def decision_clients(store: Store) -> list[str | None]:
    """Every client the decisions name, and None first when some were made without a key."""
    rows = store.db.execute(f"{distinct_values('client')} SELECT value FROM found")
    names: list[str | None] = [str(name) for (name,) in rows if name is not None]
    if store.db.execute("SELECT 1 FROM decisions WHERE client IS NULL LIMIT 1"):
        names.insert(0, None)
    return names


def recent_decisions(
    store: Store, client: str | None, window: TimeRange, limit: int
) -> RecentDecisions:
    """A client's latest `limit` decisions of the window (None: those made without a key),
    counted by cluster, clusters, chosen model and cost bias."""
    who = "client IS NULL" if client is None else "client = ?"
    params = [*([] if client is None else [client]), window.start, window.end]
    latest = (
        f"SELECT cluster_id, clusters_digest, chosen_model, cost_bias FROM decisions "
        f"WHERE {who} AND created_ms >= ? AND created_ms < ? ORDER BY created_ms DESC"
    )
    rows = store.db.execute(
        f"SELECT cluster_id, clusters_digest, chosen_model, cost_bias, COUNT(*) FROM "
        f"({latest} LIMIT ?) latest GROUP BY cluster_id, clusters_digest, chosen_model, "
        f"cost_bias",
        [*params, limit],
    )
    last = store.db.execute(f"SELECT cost_bias FROM ({latest} LIMIT 1) last", params)
    return RecentDecisions(
        [RecentGroup(int(r[0]), str(r[1]), str(r[2]), float(r[3]), int(r[4])) for r in rows],
        float(last[0][0]) if last else None,
    )


def graded_by_window(store: Store, source: str, windows: Sequence[TimeRange]) -> list[int]:
    """Graded prompts of one source made in each window: one pass over the windows' span."""
    if not windows:
        return []
    first, last = min(w.start for w in windows), max(w.end for w in windows)
    sums = ", ".join(
        "SUM(CASE WHEN created_ms >= ? AND created_ms < ? THEN 1 ELSE 0 END)" for _ in windows
    )
    rows = store.db.execute(
        f"SELECT {sums} FROM graded_prompts WHERE source = ? AND created_ms >= ? AND "
        f"created_ms < ?",
        [*(bound for w in windows for bound in (w.start, w.end)), source, first, last],
    )
    return [int(value or 0) for value in rows[0]]


# ---- Profile versions, recorded by refits in a table of their own when the store has it.

VERSIONS_TABLE = "profile_versions"
# The column names the page understands, each the first of its list that the table has.
VERSION_COLUMNS = {
    "id": ("id",),
    "kind": ("kind",),
    "digest": ("digest", "profile_digest"),
    "created": ("created_ms", "created"),
    "promoted": ("promoted_ms", "promoted"),
    "report": ("report", "report_json"),
}


def table_columns(store: Store, table: str) -> set[str]:
    if store.db.dialect == "sqlite":
        return {str(row[1]) for row in store.db.execute(f"PRAGMA table_info({table})")}
    rows = store.db.execute(
        "SELECT column_name FROM information_schema.columns WHERE table_name = ? "
        "AND table_schema = current_schema()",
        [table],
    )
    return {str(row[0]) for row in rows}


def profile_versions(store: Store) -> list[RecordedVersion] | None:
    """The latest recorded profile versions, oldest first; None when the store records none
    (no such table, or one without ids)."""
    if not store.db.table_exists(VERSIONS_TABLE):
        return None
    present = table_columns(store, VERSIONS_TABLE)
    chosen = {
        key: next((name for name in names if name in present), None)
        for key, names in VERSION_COLUMNS.items()
    }
    if chosen["id"] is None:
        return None
    keys = [key for key, name in chosen.items() if name is not None]
    order = chosen["created"] or chosen["id"]
    rows = store.db.execute(
        f"SELECT {', '.join(str(chosen[k]) for k in keys)} FROM {VERSIONS_TABLE} "
        f"ORDER BY {order} DESC LIMIT {MAX_VERSIONS}"
    )
    versions = [version_of(dict(zip(keys, row, strict=True))) for row in rows]
    return versions[::-1]


def version_of(row: dict[str, Any]) -> RecordedVersion:
    report = row.get("report")
    if isinstance(report, str | bytes):
        try:
            report = json.loads(report)
        except ValueError:
            report = None
    aiq = report.get("aiq") if isinstance(report, dict) else None
    if not isinstance(aiq, dict):
        aiq = {}
        if isinstance(report, dict):
            aiq = {"old": report.get("old_aiq"), "new": report.get("new_aiq")}

    def text(key: str) -> str | None:
        value = row.get(key)
        return None if value is None else str(value)

    return RecordedVersion(
        id=str(row["id"]),
        kind=text("kind"),
        digest=text("digest"),
        created_ms=moment(row.get("created")),
        promoted_ms=moment(row.get("promoted")),
        old_aiq=number(aiq.get("old")),
        new_aiq=number(aiq.get("new")),
        held_out=whole(aiq.get("held_out")),
    )


def moment(value: object) -> int | None:
    """Milliseconds since the epoch of a time held as milliseconds or as ISO 8601 text."""
    if isinstance(value, str):
        try:
            parsed = datetime.fromisoformat(value)
        except ValueError:
            return None
        if parsed.tzinfo is None:
            parsed = parsed.replace(tzinfo=UTC)
        return round(parsed.timestamp() * 1000)
    if isinstance(value, datetime):
        return moment(value.isoformat())
    return whole(value)


def number(value: object) -> float | None:
    if isinstance(value, bool) or not isinstance(value, int | float):
        return None
    return float(value)


def whole(value: object) -> int | None:
    figure = number(value)
    return None if figure is None else int(figure)
