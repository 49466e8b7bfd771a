"""Store URLs: `sqlite:///path/to/file.db` (a relative path after `sqlite:///` is relative to
the working directory; four slashes make it absolute) or
`postgresql://user@host:port/database` (any libpq parameters as a query, such as
`?host=/run/socket-dir` for a Unix socket).

The PostgreSQL password is never part of the URL or the configuration file: it is read from
the environment variable `ZELVIC_STORE_PASSWORD` when that is set (libpq's own `PGPASSWORD` and
`~/.pgpass` work too). A URL that carries a password, in its user part or in its query (any
parameter whose name holds "password", such as `password` or `sslpassword`), is refused, so
that it is never logged, echoed or committed with a configuration file; the refusal shows the
URL with the secret replaced by `***`.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from dataclasses import dataclass, field
from urllib.parse import unquote_plus, urlsplit, urlunsplit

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


def is_secret(name: str) -> bool:
    """A query parameter that holds a password (`password`, `sslpassword`, ...)."""
    return "password" in unquote_plus(name).lower()


def secret_parameters(query: str) -> list[str]:
    return [name for name, _, _ in (p.partition("=") for p in query.split("&")) if is_secret(name)]


def redact_query(query: str) -> str:
    parts = []
    for parameter in query.split("&"):
        name, equals, _ = parameter.partition("=")
        parts.append(f"{name}=***" if equals and is_secret(name) else parameter)
    return "&".join(parts)


def redact(text: str) -> str:
    """`text` with any password in it (user part or query) replaced by `***`, for messages
    about a bad URL."""
    try:
        parts = urlsplit(text)
        parts.port  # noqa: B018 -- a port that is no number may be a password after a typo
        if parts.password is not None:
            host = parts.hostname or ""
            port = f":{parts.port}" if parts.port else ""
            parts = parts._replace(netloc=f"{parts.username or ''}:***@{host}{port}")
        return urlunsplit(parts._replace(query=redact_query(parts.query)))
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
    except ValueError:  # its text may quote the port, which can be a mistyped password
        raise StoreError(f"store {shown}: not a URL (check its host and port)") from None
    if parts.password is not None or secret_parameters(parts.query):
        raise StoreError(
            f"store {shown}: a password does not belong in the URL; "
            f"set the environment variable {PASSWORD_VARIABLE} instead"
        )
    return StoreURL("postgresql", text, password=environ.get(PASSWORD_VARIABLE) or None)
