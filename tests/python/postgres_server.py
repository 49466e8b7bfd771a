"""A private PostgreSQL server for the tests: Debian's `postgresql` package (installed by
`make build`), a data folder in a temporary folder, listening only on a Unix socket there (no
TCP port at all), run as an unprivileged user (PostgreSQL refuses root), stopped and removed
at the end. One server per test session; each test gets a database of its own."""

from __future__ import annotations

import glob
import itertools
import os
import pwd
import shutil
import subprocess
import tempfile
from pathlib import Path

SERVICE_USER = "postgres"  # made by Debian's package; used when the tests run as root
ROLE = "zelvic"


def binaries() -> Path | None:
    found = sorted(
        glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=lambda p: int(p.split("/")[4])
    )
    if found:
        return Path(found[-1]).parent
    initdb = shutil.which("initdb")
    return Path(initdb).parent if initdb else None


class PostgresServer:
    def __init__(self) -> None:
        self.bin = binaries()
        if self.bin is None:
            raise RuntimeError("no PostgreSQL binaries (initdb) found: make build installs them")
        self.root = Path(tempfile.mkdtemp(prefix="zelvic-pg-"))
        self.data, self.sockets = self.root / "data", self.root / "sockets"
        self.sockets.mkdir()
        self.as_user: list[str] = []
        if os.geteuid() == 0:
            try:
                account = pwd.getpwnam(SERVICE_USER)
            except KeyError:
                raise RuntimeError(
                    f"running as root and there is no '{SERVICE_USER}' user"
                ) from None
            for path in (self.root, self.sockets):
                os.chown(path, account.pw_uid, account.pw_gid)
            self.as_user = ["runuser", "-u", SERVICE_USER, "--"]
        self.databases = itertools.count()
        self.running = False

    def run(self, *command: str) -> None:
        # The server is no part of what is tested: a sanitizer preloaded into the tests stays out.
        env = {
            k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "ASAN", "TSAN"))
        }
        result = subprocess.run(
            [*self.as_user, *command], capture_output=True, text=True, timeout=60, check=False,
            env=env,
        )  # fmt: skip
        if result.returncode != 0:
            raise RuntimeError(f"{command[0]} failed: {result.stderr.strip() or result.stdout}")

    def start(self) -> None:
        if not self.data.exists():
            self.run(
                str(self.bin / "initdb"), "-D", str(self.data), "-U", ROLE, "-A", "trust",
                "-E", "UTF8", "--no-sync",
            )  # fmt: skip
        options = (
            f"-c listen_addresses='' -k {self.sockets} -c fsync=off "
            f"-c synchronous_commit=off -c full_page_writes=off"
        )
        self.run(
            str(self.bin / "pg_ctl"), "-D", str(self.data), "-l", str(self.root / "server.log"),
            "-o", options, "-w", "-t", "30", "start",
        )  # fmt: skip
        self.running = True

    def stop(self) -> None:
        if self.running:
            self.run(str(self.bin / "pg_ctl"), "-D", str(self.data), "-m", "fast", "-w", "stop")
            self.running = False

    def url(self, database: str = "postgres") -> str:
        return f"postgresql://{ROLE}@/{database}?host={self.sockets}"

    def new_database(self) -> str:
        """A new empty database; its URL."""
        import psycopg

        name = f"test_{next(self.databases)}"
        with psycopg.connect(self.url(), autocommit=True) as connection:
            connection.execute(f"CREATE DATABASE {name}")
        return self.url(name)

    def close(self) -> None:
        try:
            self.stop()
        finally:
            shutil.rmtree(self.root, ignore_errors=True)
