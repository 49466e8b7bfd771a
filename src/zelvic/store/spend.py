"""The `spend` table: what each client spent on each model per UTC day, as counters that only
ever grow by an atomic `SET usd = usd + ?`, so that writers sharing the store (replicas,
processes) never lose each other's spend. A month's spend is the sum of its days."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

from zelvic.store.connections import Connection
from zelvic.store.records import Spend

KEY = ("client", "model", "day")
COUNTERS = ("usd", "prompt_tokens", "completion_tokens", "requests", "estimated")
NEW_ROW = (
    "INSERT INTO spend (client, model, day) VALUES (?, ?, ?) "
    "ON CONFLICT (client, model, day) DO NOTHING"
)
ADD = (
    f"UPDATE spend SET {', '.join(f'{c} = {c} + ?' for c in COUNTERS)} "
    "WHERE client = ? AND model = ? AND day = ?"
)


class SpendCounters:
    def __init__(self, db: Connection) -> None:
        self.db = db

    def add(self, spends: Sequence[Spend]) -> None:
        """Adds each spend to its day's counters in one transaction (or in the one open),
        those of one day summed first."""
        usd: dict[tuple[str, str, str], float] = {}
        counts: dict[tuple[str, str, str], list[int]] = {}
        for spend in spends:
            key = (spend.client, spend.model, spend.day)
            usd[key] = usd.get(key, 0.0) + spend.usd
            summed = counts.setdefault(key, [0, 0, 0, 0])
            for index, count in enumerate(
                (spend.prompt_tokens, spend.completion_tokens, spend.requests, spend.estimated)
            ):
                summed[index] += count
        if not usd:
            return
        with self.db.transaction():
            self.db.executemany(NEW_ROW, list(usd))
            self.db.executemany(
                ADD,
                # One order of rows: no deadlock between writers.
                [(usd[key], *counts[key], *key) for key in sorted(usd)],
            )

    def rows(self, client: str | None = None, since_day: str | None = None) -> list[Spend]:
        """The spend per client, model and day (of `client`, from `since_day` on, if given),
        by day, client and model."""
        sql = f"SELECT {', '.join(KEY + COUNTERS)} FROM spend WHERE 1 = 1"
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

    def total(self, client: str, since_day: str) -> float:
        """What `client` spent on all models from `since_day` on, in USD."""
        rows = self.db.execute(
            "SELECT SUM(usd) FROM spend WHERE client = ? AND day >= ?", [client, since_day]
        )
        return float(rows[0][0] or 0.0)
