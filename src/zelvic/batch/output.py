"""The output of a run appears whole or not at all.

Everything is written into a hidden temporary sibling of the output (a file or a folder of
files); at the end the rows written are counted from the Parquet footers and checked against the
rows read, and only then is the sibling moved into place, replacing an existing output. A failed
or interrupted run removes the sibling and leaves an existing output as it was.
"""

from __future__ import annotations

import posixpath
import uuid
from types import TracebackType

import pyarrow.fs as pafs
import pyarrow.parquet as pq

from zelvic.batch.sources import READ_ERRORS, Location, is_hidden, locate


class StagedOutput:
    """Use as a context manager: write to `staging`, then call `commit(rows_read)`."""

    def __init__(self, output: str) -> None:
        self.target = locate(output)
        parent, name = posixpath.split(self.target.path.rstrip("/"))
        if not name:
            raise ValueError(f"output '{output}' names no file or folder")
        self._parent = parent
        self._name = name
        self.staging = self.target.child(self._sibling("partial"))
        self.committed = False

    def _sibling(self, purpose: str) -> str:
        return posixpath.join(self._parent, f".{self._name}.{purpose}-{uuid.uuid4().hex[:12]}")

    def __enter__(self) -> StagedOutput:
        try:
            self.target.filesystem.create_dir(self._parent, recursive=True)
        except READ_ERRORS as error:
            raise ValueError(f"cannot create the folder of '{self.target.uri}': {error}") from None
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        trace: TracebackType | None,
    ) -> None:
        if not self.committed:
            _remove(self.staging)

    def commit(self, rows_read: int) -> int:
        """Checks the staged rows against `rows_read` and moves them into place; returns the
        row count written."""
        written = count_rows(self.staging)
        if written != rows_read:
            raise RuntimeError(
                f"wrote {written} rows but read {rows_read}; '{self.target.uri}' is left as it was"
            )
        fs = self.target.filesystem
        existing = fs.get_file_info(self.target.path).type
        staged = fs.get_file_info(self.staging.path).type
        if existing == pafs.FileType.NotFound or (existing == staged == pafs.FileType.File):
            _move(self.staging, self.target.path)  # a file replaces a file in one step
        else:
            replaced = self.target.child(self._sibling("replaced"))
            _move(self.target, replaced.path)
            _move(self.staging, self.target.path)
            _remove(replaced)
        self.committed = True
        return written


def parquet_files(where: Location) -> list[str]:
    """The Parquet files of a file or folder output (hidden and `_` files are not data)."""
    fs = where.filesystem
    info = fs.get_file_info(where.path)
    if info.type == pafs.FileType.File:
        return [where.path]
    if info.type == pafs.FileType.NotFound:
        return []
    selector = pafs.FileSelector(where.path, recursive=True)
    return sorted(
        entry.path
        for entry in fs.get_file_info(selector)
        if entry.type == pafs.FileType.File and not is_hidden(entry.path, where.path)
    )


def count_rows(where: Location) -> int:
    total = 0
    for path in parquet_files(where):
        with where.filesystem.open_input_file(path) as stream:
            total += pq.read_metadata(stream).num_rows
    return total


def _move(source: Location, target: str) -> None:
    """Renames a file or folder; where the filesystem renames no folders (object stores), the
    folder's files are copied one by one and the originals removed."""
    fs = source.filesystem
    try:
        fs.move(source.path, target)
        return
    except (OSError, NotImplementedError):
        if fs.get_file_info(source.path).type != pafs.FileType.Directory:
            raise
    prefix = len(source.path.rstrip("/"))
    for entry in fs.get_file_info(pafs.FileSelector(source.path, recursive=True)):
        if entry.type == pafs.FileType.File:
            copy = target + entry.path[prefix:]
            fs.create_dir(posixpath.dirname(copy), recursive=True)
            fs.copy_file(entry.path, copy)
    fs.delete_dir(source.path)


def _remove(where: Location) -> None:
    fs = where.filesystem
    try:
        kind = fs.get_file_info(where.path).type
        if kind == pafs.FileType.Directory:
            fs.delete_dir(where.path)
        elif kind == pafs.FileType.File:
            fs.delete_file(where.path)
    except READ_ERRORS:
        pass  # a staging area that cannot be removed is left hidden; the output is intact
