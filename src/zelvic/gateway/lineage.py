"""Which of the store's versions a gateway serves: its profile file is a version of a lineage
(the one its digest belongs to, else a new lineage rooted at it), and the gateway serves that
lineage's version in force, which may be newer than the file (docs/learning.md, "The gateway's
automatic refits"). Plain functions of the store: run off the event loop."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any

from zelvic.learning import ProfileFiles, version_of_file
from zelvic.profiles import ProfileDocument
from zelvic.store import Store
from zelvic.store.versions import ProfileVersion, StoredProfile
from zelvic.toolkit.estimates import estimates_path


@dataclass(frozen=True)
class ServedVersion:
    """The store's version a serving set is made of: its id (the one `zelvic profiles` takes),
    its lineage, and the held-out AIQ its refit report gives it (None for a version no refit
    made, or one whose refit compared nothing)."""

    id: int
    lineage: str
    held_out_aiq: float | None = None

    @classmethod
    def of(cls, version: ProfileVersion) -> ServedVersion:
        return cls(version.id, version.lineage, new_aiq(version.report))


def new_aiq(report: dict[str, Any] | None) -> float | None:
    figures = (report or {}).get("aiq")
    if not isinstance(figures, dict) or not isinstance(figures.get("new"), int | float):
        return None
    return float(figures["new"])


@dataclass(frozen=True)
class FileLineage:
    """The version a profile file is, and its lineage's version in force when that is another
    version (None when the file is the version in force)."""

    file_version: ProfileVersion
    in_force: StoredProfile | None


def file_lineage(store: Store, document: ProfileDocument, path: str) -> FileLineage:
    """The file's version (made the root of a new lineage when the store does not know its
    digest) and the version in force of its lineage."""
    files = ProfileFiles(document, read_sidecar(path), os.path.basename(estimates_path(path)))
    version = version_of_file(store, files)
    stored = store.versions.in_force(version.lineage)
    if stored is None or stored.version.id == version.id:
        return FileLineage(version, None)
    return FileLineage(version, stored)


def read_sidecar(path: str) -> str | None:
    """The estimates sidecar beside a profile file, if any (kept with a new lineage's root, so
    that the gateway can refit it)."""
    try:
        with open(estimates_path(path), encoding="utf-8") as stream:
            return stream.read()
    except (FileNotFoundError, UnicodeDecodeError):
        return None
