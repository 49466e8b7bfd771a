"""The user cache folder where built encoder graphs are kept between processes.

Graphs are named by what they were made from (the weights' sha256, the graph layout's version,
the precision and the onnxruntime version whose tools made them), so a changed input never
reuses a stale file. Files are written to a temporary name in the same folder and renamed into
place, so a concurrent reader or a killed writer never sees half a graph.
"""

from __future__ import annotations

import os
import tempfile
from collections.abc import Callable
from pathlib import Path


def cache_folder() -> Path:
    """`$XDG_CACHE_HOME/zelvic`, or `~/.cache/zelvic` when the variable is unset or empty."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "zelvic"


def write_atomically(path: Path, data: bytes) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, temporary = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except BaseException:
        Path(temporary).unlink(missing_ok=True)
        raise


def cached_bytes(path: Path, build: Callable[[], bytes]) -> bytes:
    """The file at `path`, built and stored first if it is not there.

    A folder that cannot be written (a read-only home, say) costs a rebuild per process, not a
    failure: the built bytes are returned either way.
    """
    try:
        return path.read_bytes()
    except OSError:  # not built yet, or a folder that cannot hold it
        pass
    data = build()
    try:
        write_atomically(path, data)
    except OSError:
        pass
    return data
