"""Replacing a file whole, as the native profile writer does (docs/profile-formats.md,
"Saving"), for the files Python writes itself: estimates sidecars and cached graphs."""

from __future__ import annotations

import contextlib
import os
import secrets
import stat

ATTEMPTS = 16  # names tried for the temporary file before giving up


def replace_file(path: str | os.PathLike[str], data: bytes) -> None:
    """Writes `data` to a hidden file beside `path`, flushes it to disk and renames it over
    `path`: a reader sees the old content or the new, never a part, and a failed write leaves
    the old one. An existing file keeps its permissions; a new one gets those a plain open
    gives (the umask's). A target that is not a regular file (a FIFO) is written directly."""
    target = os.fspath(path)
    try:
        mode: int | None = os.stat(target).st_mode
    except FileNotFoundError:
        mode = None
    if mode is not None and not stat.S_ISREG(mode):
        with open(target, "wb") as stream:
            stream.write(data)
        return
    folder, name = os.path.split(os.path.abspath(target))
    for _ in range(ATTEMPTS):
        temporary = os.path.join(folder, f".{name}.tmp-{secrets.token_hex(4)}")
        try:
            # 0o666: the umask decides, as for a plain open.
            handle = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            break
        except FileExistsError:
            continue
    else:
        raise FileExistsError(f"no free temporary name beside {name}")
    try:
        with os.fdopen(handle, "wb") as stream:
            stream.write(data)
            if mode is not None:
                os.fchmod(stream.fileno(), stat.S_IMODE(mode))
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
