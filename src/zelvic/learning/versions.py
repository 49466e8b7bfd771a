"""Profiles as files and as stored versions: the version a served file is (its lineage), a
stored version loaded only once it is shown intact, and a profile written out as its files."""

from __future__ import annotations

import contextlib
import os
from dataclasses import dataclass

from zelvic.files import replace_file
from zelvic.profiles import ProfileDocument, load_profile, profile_digest, save_profile
from zelvic.routing import check_finite_numbers
from zelvic.store import Store
from zelvic.store.versions import ProfileVersion, StoredProfile
from zelvic.toolkit.estimates import CrossFitted, estimates_path


class DamagedVersion(ValueError):
    """A stored version whose content is not what was stored: never loaded, never served."""


@dataclass(frozen=True)
class ProfileFiles:
    """A profile file's document and the text of the estimates sidecar beside it (None when
    there is none); `sidecar_name` names that sidecar in messages."""

    document: ProfileDocument
    sidecar: str | None
    sidecar_name: str

    def own_sidecar(self) -> str | None:
        """The sidecar if it is the profile's own (not one of another version of it)."""
        if self.sidecar is None:
            return None
        try:
            estimates = CrossFitted.parse(self.sidecar, self.sidecar_name)
        except ValueError:
            return None
        return self.sidecar if estimates.profile == profile_digest(self.document) else None


def read_profile_files(path: str | os.PathLike[str]) -> ProfileFiles:
    document = ProfileDocument.of(load_profile(path))
    sidecar_path = estimates_path(path)
    try:
        with open(sidecar_path, encoding="utf-8") as stream:
            sidecar: str | None = stream.read()
    except FileNotFoundError:
        sidecar = None
    return ProfileFiles(document, sidecar, os.path.basename(sidecar_path))


def version_of_file(store: Store, files: ProfileFiles) -> ProfileVersion:
    """The version a profile file is: the store's version of the same digest, in whatever
    lineage; a file the store does not know becomes the root of a lineage of its own."""
    document = files.document
    return store.versions.ensure_lineage(
        document.to_msgpack(), files.own_sidecar(), profile_digest(document)
    )


@dataclass(frozen=True)
class LoadedVersion:
    version: ProfileVersion
    document: ProfileDocument
    sidecar: str | None


def load_version(stored: StoredProfile) -> LoadedVersion:
    """A stored version's document and sidecar, once shown intact: a usable profile whose digest
    is the one stored, and a sidecar (when it has one) that belongs to it. Anything else is a
    one-line `DamagedVersion`."""
    where = f"profile version {stored.version.id} in the store is damaged"
    try:
        document = ProfileDocument.from_msgpack(stored.document)
        document.to_profile()  # validates
        check_finite_numbers(document)
    except Exception:  # bytes that are no profile fail in many ways, all alike
        raise DamagedVersion(f"{where}: its document is not a usable profile") from None
    if profile_digest(document) != stored.version.digest:
        raise DamagedVersion(f"{where}: its document does not match its digest")
    if stored.estimates is not None:
        try:
            estimates = CrossFitted.parse(stored.estimates, "its estimates")
        except ValueError:
            raise DamagedVersion(f"{where}: its estimates sidecar is unreadable") from None
        if estimates.profile != stored.version.digest:
            raise DamagedVersion(f"{where}: its estimates sidecar belongs to another profile")
    return LoadedVersion(stored.version, document, stored.estimates)


def write_profile_files(
    path: str | os.PathLike[str], document: ProfileDocument, sidecar: str | None
) -> None:
    """The profile at `path` (its extension gives the format) and its sidecar beside it, each
    replaced whole and keeping the permissions of the file it replaces. The sidecar goes first,
    so the profile never outlives its own; without one, a sidecar left there by another profile
    is removed (it would no longer belong)."""
    sidecar_path = estimates_path(path)
    if sidecar is None:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(sidecar_path)
    else:
        replace_file(sidecar_path, sidecar.encode("utf-8"))
    save_profile(document.to_profile(), path)


def export_version(loaded: LoadedVersion, path: str | os.PathLike[str]) -> None:
    write_profile_files(path, loaded.document, loaded.sidecar)
