"""One connection to a store's database, SQLite or PostgreSQL, behind the same small surface:
statements with `?` placeholders, rows as tuples, and explicit transactions (a transaction
opened inside another is part of it). Every database error becomes a one-line error naming the
store's URL, by kind: StoreInvalid for a row or argument the database refuses (a duplicate key,
a number out of range, a value it cannot bind), StoreUnavailable for everything else (the
server is gone, the file is locked, deleted or read-only)."""

from __future__ import annotations

import os
import sqlite3
from collections.abc import Iterable, Iterator, Sequence
from contextlib import contextmanager
from typing import Any, Protocol

from zelvic.store.errors import StoreError, StoreInvalid, StoreUnavailable
from zelvic.store.url import StoreURL

BUSY_TIMEOUT_SECONDS = 5.0
CONNECT_TIMEOUT_SECONDS = 5
# Any fixed number: replicas that start together migrate one after the other.
MIGRATION_LOCK = 7_252_021
# Raised while a row's values are bound: a number too large, text that cannot be encoded.
BINDING_ERRORS = (OverflowError, ValueError)
SQLITE_INVALID = (
    sqlite3.IntegrityError,
    sqlite3.DataError,
    sqlite3.ProgrammingError,
    sqlite3.InterfaceError,
    *BINDING_ERRORS,
)

Row = tuple[Any, ...]


class Connection(Protocol):
    url: StoreURL
    dialect: str

    def execute(self, sql: str, params: Sequence[Any] = ()) -> list[Row]: ...

    def executemany(self, sql: str, rows: Iterable[Sequence[Any]]) -> None: ...

    def transaction(self) -> Any: ...

    def table_exists(self, name: str) -> bool: ...

    def lock_for_migration(self) -> None: ...

    def check_file(self) -> None: ...

    def close(self) -> None: ...


def one_line(error: BaseException) -> str:
    if isinstance(error, UnicodeError):  # its text quotes the value, which may be a prompt's
        return "a text that cannot be encoded as UTF-8"
    return " ".join(str(error).split()) or type(error).__name__


def connect(url: StoreURL, *, create: bool) -> Connection:
    """A connection to the store at `url`; `create` allows making a new SQLite file."""
    if url.scheme == "sqlite":
        return SQLiteConnection(url, create=create)
    return PostgresConnection(url)


class SQLiteConnection:
    dialect = "sqlite"

    def __init__(self, url: StoreURL, *, create: bool) -> None:
        self.url = url
        self.depth = 0  # transactions open, the outermost one included
        path = url.path
        if os.path.isdir(path):
            raise url.fail("is a directory, not a database file")
        if not os.path.exists(path):
            if not create:
                raise url.fail("no store there yet (zelvic store migrate --store URL creates it)")
            if not os.path.isdir(os.path.dirname(os.path.abspath(path))):
                raise url.fail("its folder does not exist")
        try:
            self.db = sqlite3.connect(path, timeout=BUSY_TIMEOUT_SECONDS, autocommit=True)
        except sqlite3.Error as error:
            raise StoreUnavailable(f"store {url}: {one_line(error)}") from None
        self.check_header()
        try:
            self.db.execute("PRAGMA foreign_keys = ON")
            self.db.execute("PRAGMA synchronous = NORMAL")  # with WAL: durable at checkpoints
        except sqlite3.Error as error:
            raise StoreUnavailable(f"store {url}: {one_line(error)}") from None
        self.identity = self.file_identity()

    def check_header(self) -> None:
        """A file that is not a SQLite database is refused by its header, which SQLite reads
        before anything is written. Never read through a file of this process's own: closing it
        would drop every lock SQLite holds on the store in this process (POSIX locks are the
        process's), and another process's SQLite, taking itself for the last user, would then
        remove the write-ahead log under this one's connections."""
        try:
            self.db.execute("PRAGMA schema_version").fetchone()
        except sqlite3.DatabaseError as error:
            self.db.close()
            if "not a database" in str(error):
                raise self.url.fail("the file is not a SQLite database") from None
            raise StoreUnavailable(f"store {self.url}: {one_line(error)}") from None

    def file_identity(self) -> tuple[int, int] | None:
        """The device and inode of the file at the store's path; None when there is none."""
        try:
            found = os.stat(self.url.path)
        except OSError:
            return None
        return found.st_dev, found.st_ino

    def check_file(self) -> None:
        """StoreUnavailable when the file at the store's path is no longer the one opened:
        SQLite would go on writing into a deleted file, where no reader ever finds the rows."""
        if self.file_identity() != self.identity:
            raise StoreUnavailable(
                f"store {self.url} was deleted or replaced; it is used again once a store is "
                f"migrated there"
            )

    def execute(self, sql: str, params: Sequence[Any] = ()) -> list[Row]:
        try:
            return self.db.execute(sql, params).fetchall()
        except (sqlite3.Error, *BINDING_ERRORS) as error:
            raise self.failure(error) from None

    def executemany(self, sql: str, rows: Iterable[Sequence[Any]]) -> None:
        try:
            self.db.executemany(sql, rows)
        except (sqlite3.Error, *BINDING_ERRORS) as error:
            raise self.failure(error) from None

    def failure(self, error: Exception) -> StoreError:
        if isinstance(error, sqlite3.DatabaseError) and "not a database" in str(error):
            return self.url.fail("the file is not a SQLite database")
        kind = StoreInvalid if isinstance(error, SQLITE_INVALID) else StoreUnavailable
        return kind(f"store {self.url}: {one_line(error)}")

    @contextmanager
    def transaction(self) -> Iterator[None]:
        if self.depth:  # inside another transaction: part of it
            self.depth += 1
            try:
                yield
            finally:
                self.depth -= 1
            return
        self.execute("BEGIN IMMEDIATE")  # takes the write lock now, not half-way through
        self.depth = 1
        try:
            yield
            self.execute("COMMIT")
        except BaseException:
            try:
                if self.db.in_transaction:
                    self.db.execute("ROLLBACK")
            except sqlite3.Error:
                pass  # the original error is the one worth reporting
            raise
        finally:
            self.depth = 0

    def table_exists(self, name: str) -> bool:
        rows = self.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", [name])
        return bool(rows)

    def lock_for_migration(self) -> None:
        pass  # BEGIN IMMEDIATE already serialises writers

    def use_wal(self) -> None:
        """Write-ahead logging: readers never wait for the gateway's writes. Kept by the file."""
        self.execute("PRAGMA journal_mode = WAL")

    def close(self) -> None:
        self.db.close()


class PostgresConnection:
    dialect = "postgresql"

    def __init__(self, url: StoreURL) -> None:
        try:
            import psycopg
        except ImportError:
            raise url.fail(
                "PostgreSQL stores need psycopg: install the store extra (pip install "
                "'zelvic[store]')"
            ) from None
        self.url = url
        self.depth = 0  # transactions open, the outermost one included
        self.errors = psycopg.Error
        self.invalid = (psycopg.DataError, psycopg.IntegrityError, psycopg.ProgrammingError)
        extra: dict[str, Any] = {"connect_timeout": CONNECT_TIMEOUT_SECONDS}
        if url.password is not None:
            extra["password"] = url.password
        try:
            self.db = psycopg.connect(url.text, autocommit=True, **extra)
        except psycopg.Error as error:
            raise StoreUnavailable(f"store {url}: {one_line(error)}") from None
        except Exception as error:  # a conninfo libpq cannot read
            raise url.fail(one_line(error)) from None

    @staticmethod
    def placeholders(sql: str) -> str:
        return sql.replace("?", "%s")

    def failure(self, error: Exception) -> StoreError:
        # The server's primary message only: its detail may quote the row's values.
        diagnosis = getattr(error, "diag", None)
        primary = getattr(diagnosis, "message_primary", None)
        text = " ".join(primary.split()) if primary else one_line(error)
        invalid = isinstance(error, (*self.invalid, *BINDING_ERRORS))
        kind = StoreInvalid if invalid else StoreUnavailable
        return kind(f"store {self.url}: {text}")

    def execute(self, sql: str, params: Sequence[Any] = ()) -> list[Row]:
        try:
            cursor = self.db.execute(self.placeholders(sql), params)
            return cursor.fetchall() if cursor.description is not None else []
        except (self.errors, *BINDING_ERRORS) as error:
            raise self.failure(error) from None

    def executemany(self, sql: str, rows: Iterable[Sequence[Any]]) -> None:
        try:
            with self.db.cursor() as cursor:
                cursor.executemany(self.placeholders(sql), rows)
        except (self.errors, *BINDING_ERRORS) as error:
            raise self.failure(error) from None

    @contextmanager
    def transaction(self) -> Iterator[None]:
        if self.depth:  # inside another transaction: part of it
            self.depth += 1
            try:
                yield
            finally:
                self.depth -= 1
            return
        self.depth = 1
        try:
            with self.db.transaction():
                yield
        except self.errors as error:  # beginning or committing it
            raise self.failure(error) from None
        finally:
            self.depth = 0

    def table_exists(self, name: str) -> bool:
        return self.execute("SELECT to_regclass(?) IS NOT NULL", [name])[0][0] is True

    def lock_for_migration(self) -> None:
        self.execute("SELECT pg_advisory_xact_lock(?)", [MIGRATION_LOCK])

    def check_file(self) -> None:
        pass  # a server's database has no file of ours to lose

    def close(self) -> None:
        try:
            self.db.close()
        except self.errors:
            pass
