"""Store URLs: `sqlite:///path/to/file.db` (a relative path after `sqlite:///` is relative to
the working directory; four slashes make it absolute) or
`postgresql://user@host:port/database` (any libpq parameters as a query, such as
`?host=/run/socket-dir` for a Unix socket).

The PostgreSQL password is never part of the URL or the configuration file: it is read from
the environment variable `ZELVIC_STORE_PASSWORD` when that is set (libpq's own `PGPASSWORD` and
`~/.pgpass` work too). A URL that carries a password is refused, so that it is never logged,
echoed or committed with a configuration file.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from dataclasses import dataclass, field
from urllib.parse import urlsplit, urlunsplit

from zelvic.store.errors import StoreError

PASSWORD_VARIABLE = "ZELVIC_STORE_PASSWORD"
SCHEMES = ("sqlite", "postgresql")
ALIASES = {"postgres": "postgresql"}


@dataclass(frozen=True)
class StoreURL:
    scheme: str  # "sqlite" or "postgresql"
    text: str  # the URL as given, which holds no password
    path: str = ""  # the SQLite file
    password: str | None = field(default=None, repr=False)

    def __str__(self) -> str:
        return self.text

    def fail(self, problem: str) -> StoreError:
        return StoreError(f"store {self.text}: {problem}")


def redact(text: str) -> str:
    """`text` with any password in it replaced by `***`, for messages about a bad URL."""
    try:
        parts = urlsplit(text)
        if parts.password is None:
            return text
        host = parts.hostname or ""
        port = f":{parts.port}" if parts.port else ""
        netloc = f"{parts.username or ''}:***@{host}{port}"
        return urlunsplit(parts._replace(netloc=netloc))
    except ValueError:
        return "<unreadable store URL>"


def parse_store_url(text: str, environ: Mapping[str, str] | None = None) -> StoreURL:
    """The URL's scheme and target; a one-line StoreError for anything else."""
    environ = os.environ if environ is None else environ
    shown = redact(text)
    scheme, separator, rest = text.partition("://")
    scheme = ALIASES.get(scheme.lower(), scheme.lower())
    if not separator or scheme not in SCHEMES:
        raise StoreError(
            f"store {shown}: unknown scheme (expected sqlite:///PATH or "
            f"postgresql://USER@HOST:PORT/DATABASE)"
        )
    if scheme == "sqlite":
        if not rest.startswith("/") or rest == "/":
            raise StoreError(f"store {shown}: expected sqlite:///PATH (three slashes, then a file)")
        if "?" in rest or "#" in rest:
            raise StoreError(f"store {shown}: a SQLite URL takes no query")
        return StoreURL("sqlite", text, path=rest[1:])
    try:
        parts = urlsplit(text)
        parts.port  # noqa: B018 -- urlsplit checks the port only when asked
    except ValueError as error:
        raise StoreError(f"store {shown}: {error}") from None
    if parts.password is not None:
        raise StoreError(
            f"store {shown}: a password does not belong in the URL; "
            f"set the environment variable {PASSWORD_VARIABLE} instead"
        )
    return StoreURL("postgresql", text, password=environ.get(PASSWORD_VARIABLE) or None)
