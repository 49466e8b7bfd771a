"""The user cache folder where built encoder files (graphs, tables) are kept between processes.

An entry is named by what it was made from (for a graph: the weights' sha256, the graph
layout's version, the precision and the onnxruntime version whose tools made it), so a changed
input never reuses a stale file.

`cached_bytes(path, build)` is the one way in: it returns the bytes at `path` only when they
match the sha256 digest recorded beside them (`<path>.sha256`), and otherwise builds them again.
Both files are written to a temporary name in the same folder and renamed into place, the bytes
before their digest, so a concurrent reader or a killed writer never sees half an entry; a file
cut short (a full disk, a filesystem without atomic rename) or changed in place (a bad copy)
fails its digest, is rebuilt and written again, and standard error says so once.
"""

from __future__ import annotations

import hashlib
import os
import sys
from collections.abc import Callable
from pathlib import Path

from zelvic.files import replace_file


def cache_folder() -> Path:
    """`$XDG_CACHE_HOME/zelvic`, or `~/.cache/zelvic` when the variable is unset or empty."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "zelvic"


def digest_path(path: Path) -> Path:
    """Where the sha256 of the entry at `path` is recorded, as hex text."""
    return path.with_name(path.name + ".sha256")


def write_atomically(path: Path, data: bytes) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    replace_file(path, data)


def verified_bytes(path: Path) -> bytes | None:
    """The bytes at `path` if they match their recorded digest; None when the entry is missing,
    has no digest yet (a writer stopped between the two files) or cannot be read. A digest that
    does not match is reported on standard error: the file was damaged after it was written."""
    try:
        recorded = digest_path(path).read_text(encoding="ascii").strip()
        data = path.read_bytes()
    except (OSError, UnicodeDecodeError):
        return None
    if hashlib.sha256(data).hexdigest() == recorded:
        return data
    print(
        f"zelvic: the cached file {path} does not match its recorded sha256 "
        f"(damaged or cut short); building it again",
        file=sys.stderr,
    )
    return None


def cached_bytes(path: Path, build: Callable[[], bytes]) -> bytes:
    """The verified bytes cached at `path`, or `build()`'s, stored first (with their digest).

    The bytes returned are always ones `build` made for this path, never a damaged copy. A
    folder that cannot be written (a read-only home, say) costs a rebuild per process, not a
    failure: the built bytes are returned either way.
    """
    data = verified_bytes(path)
    if data is not None:
        return data
    data = build()
    try:
        write_atomically(path, data)
        write_atomically(digest_path(path), hashlib.sha256(data).hexdigest().encode("ascii"))
    except OSError:
        pass
    return data
