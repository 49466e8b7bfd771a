"""Bounded reads for the dashboard (`zelvic.dashboard`): traffic by model and by cluster over a
time window, each client's most recent decisions, shadow grading by day and the recorded
profile versions.

Every read is bounded by a time window or a count, never the whole table, and each database
counts a window the way it does fastest (bench/dashboard_bench.py, a day of 1,000,000
decisions a week):

- SQLite sorts a GROUP BY of many rows through a temporary B-tree, about 1.7 us a row (0.25 s
  for the day), but counts a range of an index in under 0.1 us a row without reading the
  table. So a window is counted as one range per model or cluster of the indexes of schema
  version 5 (`decisions_by_answer`, `decisions_unanswered`, `decisions_by_cluster`), the
  models and clusters themselves found by stepping through an index from one value to the
  next (`MIN(x) WHERE x > previous`), a lookup each.
- PostgreSQL aggregates the window's rows, read in time order through `decisions_by_time`, in
  one hashed pass (about 60 ms for models and clusters). Its index ranges would have to visit
  the rows too: the pages of the last day are not marked all-visible until autovacuum reaches
  them, so an index-only count fetches every row anyway (0.16 s).

A client's latest decisions are at most `limit` rows read through its own index."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

from zelvic.store.store import Store
from zelvic.store.versions import ProfileVersion

# The most versions the page lists: the latest ones.
MAX_VERSIONS = 100
# Unanswered decisions routed to a model outside those asked about.
OTHER_MODELS = "(other models)"
COUNTS_PER_STATEMENT = 200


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


def distinct_values(
    store: Store, column: str, where: str = "1 = 1", params: Sequence[Any] = ()
) -> list[Any]:
    """The distinct non-null values of `column` among decisions matching `where`, found by
    stepping through an index that starts with `column` (after the columns `where` fixes):
    one lookup per value, whatever the rows."""
    sql = (
        f"WITH RECURSIVE found(value) AS ("
        f"SELECT MIN({column}) FROM decisions WHERE {where} "
        f"UNION ALL SELECT (SELECT MIN({column}) FROM decisions WHERE {where} "
        f"AND {column} > found.value) FROM found WHERE found.value IS NOT NULL) "
        f"SELECT value FROM found WHERE value IS NOT NULL"
    )
    return [row[0] for row in store.db.execute(sql, [*params, *params])]


def counts(store: Store, where: str, values: Sequence[Sequence[Any]]) -> list[int]:
    """The decisions matching `where` with each of `values` as its parameters, counted by one
    subquery each, `COUNTS_PER_STATEMENT` to a statement. Each subquery carries its own values
    rather than referring to an outer row: PostgreSQL plans a correlated subquery once for any
    value, and then walks the time index row by row instead of the model's or cluster's range
    (0.4 s instead of 20 ms on the bench's day)."""
    found: list[int] = []
    for first in range(0, len(values), COUNTS_PER_STATEMENT):
        chunk = values[first : first + COUNTS_PER_STATEMENT]
        one = f"(SELECT COUNT(*) FROM decisions WHERE {where})"
        row = store.db.execute(
            f"SELECT {', '.join(one for _ in chunk)}", [v for each in chunk for v in each]
        )[0]
        found += [int(n or 0) for n in row]
    return found


def traffic_by_model(
    store: Store, windows: Sequence[TimeRange], models: Sequence[str]
) -> list[list[ModelCount]]:
    """Per window, the decisions answered by each model, and those routed to a model that no
    upstream answered, counted for each of `models` (the served profile's) and any others
    together under the name `OTHER_MODELS`; models without any in a window are left out."""
    if store.db.dialect == "postgresql":
        tally = grouped_traffic(store, windows)
    else:
        tally = ranged_traffic(store, windows, models)
    for window in tally:
        known = {*models, OTHER_MODELS}
        strangers = [m for m, c in window.items() if c[1] and m not in known]
        for model in strangers:
            window.setdefault(OTHER_MODELS, [0, 0])[1] += window[model][1]
            window[model][1] = 0
            if not window[model][0]:
                del window[model]
    return [
        sorted(
            (ModelCount(model, a, u) for model, (a, u) in window.items()),
            key=lambda c: (-(c.answered + c.unanswered), c.model),
        )
        for window in tally
    ]


def ranged_traffic(
    store: Store, windows: Sequence[TimeRange], models: Sequence[str]
) -> list[dict[str, list[int]]]:
    """[answered, unanswered] per model and window, from index ranges (SQLite)."""
    in_window = "created_ms >= ? AND created_ms < ?"
    answering = [
        str(m) for m in distinct_values(store, "answering_model", "answering_model IS NOT NULL")
    ]
    answered = counts(
        store,
        f"answering_model = ? AND {in_window}",
        [(m, w.start, w.end) for m in answering for w in windows],
    )
    # Unanswered decisions are counted for each model named, from their partial index (the
    # planner would find their distinct models through the answered ones' index, row by
    # row), and all together: the rest went to models outside those named.
    unanswered = counts(
        store,
        f"answering_model IS NULL AND chosen_model = ? AND {in_window}",
        [(m, w.start, w.end) for m in models for w in windows],
    )
    every = counts(
        store, f"answering_model IS NULL AND {in_window}", [(w.start, w.end) for w in windows]
    )
    tally: list[dict[str, list[int]]] = [{} for _ in windows]
    for slot, names, numbers in ((0, answering, answered), (1, list(models), unanswered)):
        for i, model in enumerate(names):
            for index, window in enumerate(tally):
                number = numbers[i * len(windows) + index]
                if number:
                    window.setdefault(model, [0, 0])[slot] += number
    for index, window in enumerate(tally):
        rest = every[index] - sum(c[1] for c in window.values())
        if rest > 0:
            window.setdefault(OTHER_MODELS, [0, 0])[1] += rest
    return tally


def grouped_traffic(store: Store, windows: Sequence[TimeRange]) -> list[dict[str, list[int]]]:
    """[answered, unanswered] per model and window, from one pass over the rows of the
    windows' span (PostgreSQL)."""
    first, last = min(w.start for w in windows), max(w.end for w in windows)
    in_windows = ", ".join(
        "COUNT(*) FILTER (WHERE created_ms >= ? AND created_ms < ?)" for _ in windows
    )
    rows = store.db.execute(
        f"SELECT COALESCE(answering_model, chosen_model), answering_model IS NULL, "
        f"{in_windows} FROM decisions WHERE created_ms >= ? AND created_ms < ? GROUP BY 1, 2",
        [*(bound for w in windows for bound in (w.start, w.end)), first, last],
    )
    tally: list[dict[str, list[int]]] = [{} for _ in windows]
    for model, unanswered, *numbers in rows:
        for window, number in zip(tally, numbers, strict=True):
            if number:
                window.setdefault(str(model), [0, 0])[1 if unanswered else 0] += int(number)
    return tally


def traffic_by_cluster(store: Store, clusters_digest: str, window: TimeRange) -> dict[int, int]:
    """The decisions of a window made with the clusters `clusters_digest` names, per cluster
    (clusters without any are left out)."""
    in_window = "clusters_digest = ? AND created_ms >= ? AND created_ms < ?"
    if store.db.dialect == "postgresql":
        rows = store.db.execute(
            f"SELECT cluster_id, COUNT(*) FROM decisions WHERE {in_window} GROUP BY cluster_id",
            [clusters_digest, window.start, window.end],
        )
        return {int(cluster): int(n) for cluster, n in rows if n}
    ids = [
        int(c)
        for c in distinct_values(store, "cluster_id", "clusters_digest = ?", [clusters_digest])
    ]
    numbers = counts(
        store,
        "clusters_digest = ? AND cluster_id = ? AND created_ms >= ? AND created_ms < ?",
        [(clusters_digest, c, window.start, window.end) for c in ids],
    )
    return {c: n for c, n in zip(ids, numbers, strict=True) if n}


def decision_clients(store: Store) -> list[str | None]:
    """Every client the decisions name, and None first when some were made without a key."""
    names: list[str | None] = [str(name) for name in distinct_values(store, "client")]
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


# ---- Profile versions: those of the served profile's lineage


def profile_versions(store: Store, digest: str) -> list[RecordedVersion] | None:
    """The latest versions of the lineage the profile of `digest` belongs to, oldest first;
    None when the store holds no version of it (nothing served with this store yet)."""
    version = store.versions.by_digest(digest)
    if version is None:
        return None
    recorded = store.versions.versions(version.lineage)[:MAX_VERSIONS]
    return [version_of(v) for v in reversed(recorded)]


def version_of(version: ProfileVersion) -> RecordedVersion:
    aiq = (version.report or {}).get("aiq")
    aiq = aiq if isinstance(aiq, dict) else {}
    return RecordedVersion(
        id=str(version.id),
        kind=version.kind,
        digest=version.digest,
        created_ms=version.created_ms,
        promoted_ms=version.promoted_ms,
        old_aiq=number(aiq.get("old")),
        new_aiq=number(aiq.get("new")),
        held_out=whole(aiq.get("held_out")),
    )


def number(value: object) -> float | None:
    if isinstance(value, bool) or not isinstance(value, int | float):
        return None
    return float(value)


def whole(value: object) -> int | None:
    figure = number(value)
    return None if figure is None else int(figure)
