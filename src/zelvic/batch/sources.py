"""Where a dataset comes from: paths, globs, folders and URIs on any filesystem pyarrow can open,
expanded into input files of a known format; and the profile, read the same way."""

from __future__ import annotations

import os
import posixpath
from dataclasses import dataclass
from pathlib import PurePosixPath

import pyarrow as pa
import pyarrow.fs as pafs
from zelvic_core_ext import RouterProfile

from zelvic.profiles import load_profile, profile_format, profile_from_bytes

PARQUET = "parquet"
JSON_LINES = "json"
FORMAT_SUFFIXES = {
    ".parquet": PARQUET,
    ".pq": PARQUET,
    ".jsonl": JSON_LINES,
    ".ndjson": JSON_LINES,
    ".json": JSON_LINES,
}
# Compressed JSON Lines are read through a decompressing stream chosen by this suffix.
COMPRESSION_SUFFIXES = (".gz", ".bz2", ".zst", ".lz4")
GLOB_CHARACTERS = "*?["
# What pyarrow raises when a file or filesystem cannot be read.
READ_ERRORS = (pa.ArrowException, OSError)


@dataclass(frozen=True)
class Location:
    """A path on a filesystem, with the name the user knows it by (a URI or a local path)."""

    filesystem: pafs.FileSystem
    path: str
    scheme: str = ""

    @property
    def uri(self) -> str:
        return f"{self.scheme}://{self.path}" if self.scheme else self.path

    def child(self, path: str) -> Location:
        return Location(self.filesystem, path, self.scheme)


@dataclass(frozen=True)
class InputFile:
    location: Location
    format: str

    @property
    def name(self) -> str:
        return self.location.uri


def locate(uri: str) -> Location:
    """The filesystem and path of a local path or a URI (s3://, gs://, hdfs://, file://...)."""
    if "://" not in uri:
        return Location(pafs.LocalFileSystem(), os.path.abspath(os.path.expanduser(uri)))
    scheme = uri.split("://", 1)[0]
    try:
        filesystem, path = pafs.FileSystem.from_uri(uri)
    except (*READ_ERRORS, ValueError) as error:
        raise ValueError(f"cannot open '{uri}': {error}") from None
    if scheme == "file":
        return Location(filesystem, path)
    return Location(filesystem, path, scheme)


def file_format(path: str) -> str | None:
    """PARQUET or JSON_LINES from a file's name (a compression suffix is looked through)."""
    name = path.lower()
    for suffix in COMPRESSION_SUFFIXES:
        if name.endswith(suffix):
            name = name[: -len(suffix)]
            break
    return FORMAT_SUFFIXES.get(posixpath.splitext(name)[1])


def expand_inputs(patterns: list[str]) -> list[InputFile]:
    """Input files, in the order given, each pattern's matches sorted by path.

    A pattern is a file, a folder (its data files, at any depth, hidden ones left out) or a
    glob (`*`, `?`, `[...]`; `**` crosses folders).
    """
    if not patterns:
        raise ValueError("no input given")
    found: dict[str, InputFile] = {}
    for pattern in patterns:
        for location in _matches(pattern):
            kind = file_format(location.path)
            if kind is None:
                known = ", ".join(FORMAT_SUFFIXES)
                raise ValueError(
                    f"cannot tell the format of '{location.uri}' (name it with one of {known})"
                )
            found.setdefault(location.uri, InputFile(location, kind))
    files = list(found.values())
    formats = {f.format for f in files}
    if len(formats) > 1:
        raise ValueError(
            "the inputs mix Parquet and JSON Lines files; route each format in its own run"
        )
    return files


def _matches(pattern: str) -> list[Location]:
    where = locate(pattern)
    if any(c in where.path for c in GLOB_CHARACTERS):
        matches = _glob(where)
        if not matches:
            raise ValueError(f"no input files match '{pattern}'")
        return matches
    try:
        info = where.filesystem.get_file_info(where.path)
    except READ_ERRORS as error:
        raise ValueError(f"cannot read '{pattern}': {error}") from None
    if info.type == pafs.FileType.File:
        return [where]
    if info.type == pafs.FileType.Directory:
        files = [
            where.child(entry.path)
            for entry in _listing(where, where.path, recursive=True)
            if file_format(entry.path) is not None
        ]
        if not files:
            raise ValueError(f"no Parquet or JSON Lines files in '{pattern}'")
        return files
    raise ValueError(f"input not found: '{pattern}'")


def _glob(where: Location) -> list[Location]:
    parts = where.path.split("/")
    fixed = next(i for i, part in enumerate(parts) if any(c in part for c in GLOB_CHARACTERS))
    base = "/".join(parts[:fixed]) or "/"
    recursive = len(parts) - fixed > 1 or "**" in where.path
    pattern = PurePosixPath(where.path)
    return [
        where.child(entry.path)
        for entry in _listing(where, base, recursive)
        if PurePosixPath(entry.path).full_match(pattern)
    ]


def _listing(where: Location, base: str, recursive: bool) -> list[pafs.FileInfo]:
    selector = pafs.FileSelector(base, allow_not_found=True, recursive=recursive)
    try:
        entries = where.filesystem.get_file_info(selector)
    except READ_ERRORS as error:
        raise ValueError(f"cannot list '{where.child(base).uri}': {error}") from None
    return sorted(
        (e for e in entries if e.type == pafs.FileType.File and not is_hidden(e.path, base)),
        key=lambda entry: entry.path,
    )


def is_hidden(path: str, base: str) -> bool:
    """Whether a file below `base` is bookkeeping rather than data: a name, or a folder on the
    way to it, starting with "." or "_" (_SUCCESS, .crc files, staging areas)."""
    relative = path[len(base.rstrip("/")) + 1 :]
    return any(part.startswith((".", "_")) for part in relative.split("/"))


def fetch_profile(uri: str) -> RouterProfile:
    """A profile from a local path or a URI: a remote file is read into memory and parsed from
    there."""
    where = locate(uri)
    if not where.scheme:
        return load_profile(where.path)
    profile_format(where.path)  # an unknown extension fails before any download
    try:
        with where.filesystem.open_input_stream(where.path) as remote:
            data = remote.read()
    except READ_ERRORS as error:
        raise ValueError(f"cannot read the profile '{uri}': {error}") from None
    return profile_from_bytes(data, where.path)
