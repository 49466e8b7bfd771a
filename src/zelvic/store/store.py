"""The store: one schema in SQLite or PostgreSQL for routing decisions, their outcomes, spend,
budget shares and graded prompts. A `Store` holds one connection, shared by one small object
per table (`decisions`, `outcomes`, `spend`, `budgets`, `graded`), and is used from one thread
at a time (the gateway's writer thread has its own). What spans the tables is the store's own:
the schema and its migrations, a batch of rows written in one transaction, pruning, stats.

Opening checks the schema's version before anything is written: a store made by a newer zelvic
is refused, an older one must be migrated (`zelvic store migrate`, or `migrate=True`)."""

from __future__ import annotations

from collections.abc import Sequence

from zelvic.store import schema
from zelvic.store.budgets import BudgetShares
from zelvic.store.clock import now_ms
from zelvic.store.connections import Connection, SQLiteConnection, connect
from zelvic.store.decisions import Decisions
from zelvic.store.graded import GradedPrompts
from zelvic.store.outcomes import Outcomes
from zelvic.store.records import DecisionEnd, DecisionRecord, GradedPrompt, Spend, StoreStats
from zelvic.store.spend import SpendCounters
from zelvic.store.url import StoreURL, parse_store_url
from zelvic.store.versions import ProfileVersions

Row = DecisionRecord | DecisionEnd | Spend | GradedPrompt


class Store:
    def __init__(self, connection: Connection) -> None:
        self.db = connection
        self.url: StoreURL = connection.url
        self.migrated: list[int] = []
        self.decisions = Decisions(connection)
        self.outcomes = Outcomes(connection)
        self.spend = SpendCounters(connection)
        self.budgets = BudgetShares(connection)
        self.graded = GradedPrompts(connection)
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

    def check_file(self) -> None:
        """StoreUnavailable when a SQLite store's file was deleted or replaced since it was
        opened (one `stat`); nothing on PostgreSQL."""
        self.db.check_file()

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

    # ---- Rows of every table at once

    def write(self, rows: Sequence[Row]) -> None:
        """Writes decisions, how decisions ended (after the decisions, so that one finds its
        decision of the same batch), spend and graded prompts in one transaction: all of them
        or, on any error, none."""
        if not rows:
            return
        with self.db.transaction():
            self.decisions.write([r for r in rows if isinstance(r, DecisionRecord)])
            self.decisions.end([r for r in rows if isinstance(r, DecisionEnd)])
            self.spend.add([r for r in rows if isinstance(r, Spend)])
            self.graded.write([r for r in rows if isinstance(r, GradedPrompt)])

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
