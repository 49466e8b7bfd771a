"""Profile versions and their lineages, the lease that lets one gateway at a time refit, and
the evidence counts that trigger refits (docs/learning.md, "Profile versions").

Every profile a gateway serves is a version: its document (MessagePack bytes), its estimates
sidecar (JSON text, when it has one), its parent, kind and digest, the report of the refit that
made it, and when it was made and promoted. A lineage is named by the digest of its root; the
version in force of a lineage is its most recently promoted version. Versions are only ever
added and promoted; retention deletes old unpromoted ones, never a promoted one.

The store keeps the bytes as given: whether a version's document is a usable profile of its
digest is checked by whoever loads it (`zelvic.learning.versions`)."""

from __future__ import annotations

import json
import time
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from zelvic.store.connections import Connection, Row

KINDS = ("imported", "trained", "refit", "reclustered")
SUMMARY_COLUMNS = "id, lineage, parent_id, kind, profile_digest, created_ms, promoted_ms, report"
CONTENT_COLUMNS = f"{SUMMARY_COLUMNS}, document, estimates"
INSERT_VERSION = (
    "INSERT INTO profile_versions (lineage, parent_id, kind, profile_digest, document, "
    "estimates, report, created_ms, promoted_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"
)
IN_FORCE = "WHERE lineage = ? AND promoted_ms IS NOT NULL ORDER BY promoted_ms DESC, id DESC"
# Taken when free, expired or already the caller's, in one statement: no two holders at once.
TAKE_LEASE = (
    "INSERT INTO leases (name, holder, expires_ms) VALUES (?, ?, ?) ON CONFLICT (name) DO "
    "UPDATE SET holder = excluded.holder, expires_ms = excluded.expires_ms "
    "WHERE leases.holder = excluded.holder OR leases.expires_ms <= ? RETURNING holder"
)


def clock_ms() -> int:
    return time.time_ns() // 1_000_000


@dataclass(frozen=True)
class ProfileVersion:
    """A version without its content. `promoted_ms` is None while it was never promoted;
    `report` is the refit's report (None for a version no refit made)."""

    id: int
    lineage: str
    parent: int | None
    kind: str
    digest: str
    created_ms: int
    promoted_ms: int | None
    report: dict[str, Any] | None

    @classmethod
    def of(cls, row: Row) -> ProfileVersion:
        identity, lineage, parent, kind, digest, created, promoted, report = row[:8]
        return cls(
            int(identity),
            lineage,
            None if parent is None else int(parent),
            kind,
            digest,
            int(created),
            None if promoted is None else int(promoted),
            None if report is None else read_report(report),
        )


def read_report(text: str) -> dict[str, Any]:
    try:
        report = json.loads(text)
    except ValueError:
        return {"error": "the stored report is not JSON"}
    return report if isinstance(report, dict) else {"error": "the stored report is no object"}


@dataclass(frozen=True)
class StoredProfile:
    """A version with its content, as stored (not checked)."""

    version: ProfileVersion
    document: bytes
    estimates: str | None

    @classmethod
    def of(cls, row: Row) -> StoredProfile:
        return cls(ProfileVersion.of(row), bytes(row[8]), row[9])


@dataclass(frozen=True)
class VersionStamp:
    """What changes whenever a lineage's version in force changes: cheap to poll."""

    id: int
    promoted_ms: int


@dataclass(frozen=True)
class EvidenceCount:
    graded: int
    outcomes: int


class ProfileVersions:
    """The versions of a store (`Store.versions`), on its connection."""

    def __init__(self, db: Connection) -> None:
        self.db = db

    # ---- Lineages

    def ensure_lineage(self, document: bytes, estimates: str | None, digest: str) -> ProfileVersion:
        """The version of a served profile file: the latest version whose digest is `digest`,
        in whatever lineage it is; or, for a digest the store does not know, the root of a new
        lineage made of it (kind "imported", promoted at once). Gateways that start together
        with the same new file get the same root: one root per lineage, inserted or selected in
        one transaction."""
        with self.db.transaction():
            known = self.by_digest(digest)
            if known is not None:
                return known
            now = clock_ms()
            self.db.execute(
                f"{INSERT_VERSION} ON CONFLICT (lineage) WHERE parent_id IS NULL DO NOTHING",
                [digest, None, "imported", digest, document, estimates, None, now, now],
            )
            made = self.by_digest(digest)
        if made is None:  # the one root of its lineage has another digest: cannot happen
            raise self.db.url.fail(f"no profile version of digest {digest[:12]} after adding it")
        return made

    def by_digest(self, digest: str) -> ProfileVersion | None:
        rows = self.db.execute(
            f"SELECT {SUMMARY_COLUMNS} FROM profile_versions WHERE profile_digest = ? "
            "ORDER BY id DESC LIMIT 1",
            [digest],
        )
        return ProfileVersion.of(rows[0]) if rows else None

    # ---- Adding and promoting

    def add(
        self,
        parent: int,
        kind: str,
        document: bytes,
        estimates: str | None,
        digest: str,
        report: Mapping[str, Any] | None = None,
        *,
        promote: bool = False,
        only_over_parent: bool = False,
    ) -> ProfileVersion:
        """A new version of the parent's lineage, promoted at once when `promote` (and, with
        `only_over_parent`, only while the parent is still the version in force: a refit never
        replaces a version promoted while it ran)."""
        if kind not in KINDS:
            raise ValueError(f"a profile version's kind is one of {', '.join(KINDS)}, not {kind}")
        text = None if report is None else json.dumps(report)
        with self.db.transaction():
            lineage = self.lineage_of(parent)
            self.lock(lineage)
            promoted = None
            if promote and (not only_over_parent or self.in_force_id(lineage) == parent):
                promoted = self.next_promotion(lineage)
            rows = self.db.execute(
                f"{INSERT_VERSION} RETURNING {SUMMARY_COLUMNS}",
                [lineage, parent, kind, digest, document, estimates, text, clock_ms(), promoted],
            )
        return ProfileVersion.of(rows[0])

    def promote(self, version_id: int) -> ProfileVersion:
        """Puts a version in force in its lineage (a rollback or a roll forward): its promotion
        time becomes now, later than any other of the lineage."""
        with self.db.transaction():
            lineage = self.lineage_of(version_id)
            self.lock(lineage)
            rows = self.db.execute(
                f"UPDATE profile_versions SET promoted_ms = ? WHERE id = ? "
                f"RETURNING {SUMMARY_COLUMNS}",
                [self.next_promotion(lineage), version_id],
            )
        return ProfileVersion.of(rows[0])

    def lineage_of(self, version_id: int) -> str:
        rows = self.db.execute("SELECT lineage FROM profile_versions WHERE id = ?", [version_id])
        if not rows:
            raise self.db.url.fail(f"no profile version {version_id}")
        lineage: str = rows[0][0]
        return lineage

    def lock(self, lineage: str) -> None:
        """Holds the lineage's root row until the transaction ends (PostgreSQL; SQLite's write
        lock is already held): promotions of one lineage happen one after the other."""
        self.db.execute(
            "UPDATE profile_versions SET lineage = lineage WHERE lineage = ? AND parent_id IS NULL",
            [lineage],
        )

    def next_promotion(self, lineage: str) -> int:
        """Now, or just after the lineage's latest promotion when the clock is not past it: the
        version promoted last is the one in force, however close the promotions."""
        rows = self.db.execute(
            "SELECT MAX(promoted_ms) FROM profile_versions WHERE lineage = ?", [lineage]
        )
        latest = rows[0][0]
        return clock_ms() if latest is None else max(clock_ms(), int(latest) + 1)

    # ---- Reading

    def in_force(self, lineage: str) -> StoredProfile | None:
        """The lineage's version in force, with its content."""
        rows = self.db.execute(
            f"SELECT {CONTENT_COLUMNS} FROM profile_versions {IN_FORCE} LIMIT 1", [lineage]
        )
        return StoredProfile.of(rows[0]) if rows else None

    def in_force_id(self, lineage: str) -> int | None:
        stamp = self.stamp(lineage)
        return None if stamp is None else stamp.id

    def stamp(self, lineage: str) -> VersionStamp | None:
        """The id and promotion time of the lineage's version in force (one indexed row)."""
        rows = self.db.execute(
            f"SELECT id, promoted_ms FROM profile_versions {IN_FORCE} LIMIT 1", [lineage]
        )
        return VersionStamp(int(rows[0][0]), int(rows[0][1])) if rows else None

    def version(self, version_id: int) -> StoredProfile | None:
        rows = self.db.execute(
            f"SELECT {CONTENT_COLUMNS} FROM profile_versions WHERE id = ?", [version_id]
        )
        return StoredProfile.of(rows[0]) if rows else None

    def versions(self, lineage: str | None = None) -> list[ProfileVersion]:
        """The versions of a lineage (of every lineage when None), newest first."""
        where, params = ("WHERE lineage = ? ", [lineage]) if lineage is not None else ("", [])
        rows = self.db.execute(
            f"SELECT {SUMMARY_COLUMNS} FROM profile_versions {where}ORDER BY id DESC", params
        )
        return [ProfileVersion.of(row) for row in rows]

    # ---- What triggers a refit

    def evidence_since(
        self, since_ms: int, embedding_model: str, clusters_digest: str | None = None
    ) -> EvidenceCount:
        """Graded prompts of `embedding_model` stored after `since_ms`, and outcomes recorded
        after it (of decisions made with the clusters `clusters_digest` names, if given)."""
        graded = self.db.execute(
            "SELECT COUNT(*) FROM graded_prompts WHERE created_ms > ? AND embedding_model = ?",
            [since_ms, embedding_model],
        )
        sql = "SELECT COUNT(*) FROM outcomes o"
        params: list[Any] = [since_ms]
        if clusters_digest is not None:
            sql += " JOIN decisions d ON d.id = o.decision_id AND d.clusters_digest = ?"
            params.insert(0, clusters_digest)
        outcomes = self.db.execute(f"{sql} WHERE o.recorded_ms > ?", params)
        return EvidenceCount(int(graded[0][0]), int(outcomes[0][0]))

    # ---- The lease: one holder at a time

    def take_lease(self, name: str, holder: str, seconds: float, now_ms: int | None = None) -> bool:
        """Takes the lease `name` for `seconds` when it is free, expired or already `holder`'s;
        whether `holder` holds it now."""
        now = clock_ms() if now_ms is None else now_ms
        with self.db.transaction():
            rows = self.db.execute(TAKE_LEASE, [name, holder, now + round(seconds * 1000), now])
        return bool(rows)

    def renew_lease(
        self, name: str, holder: str, seconds: float, now_ms: int | None = None
    ) -> bool:
        """Extends `holder`'s lease to `seconds` from now; False when another has taken it."""
        now = clock_ms() if now_ms is None else now_ms
        with self.db.transaction():
            rows = self.db.execute(
                "UPDATE leases SET expires_ms = ? WHERE name = ? AND holder = ? RETURNING name",
                [now + round(seconds * 1000), name, holder],
            )
        return bool(rows)

    def release_lease(self, name: str, holder: str) -> None:
        """Frees the lease if `holder` still holds it."""
        self.db.execute("DELETE FROM leases WHERE name = ? AND holder = ?", [name, holder])

    # ---- Retention

    def prune(self, before_ms: int) -> int:
        """Deletes the versions made before `before_ms` that were never promoted (a promoted
        version stays, however old); a deleted version's children take its parent as theirs.
        How many were deleted."""
        with self.db.transaction():
            rows = self.db.execute(
                "SELECT id, parent_id, promoted_ms, created_ms FROM profile_versions"
            )
            parents = {int(r[0]): None if r[1] is None else int(r[1]) for r in rows}
            # A root is promoted when it is made: never pruned.
            doomed = {
                int(r[0])
                for r in rows
                if r[1] is not None and r[2] is None and int(r[3]) < before_ms
            }

            def kept_ancestor(version: int | None) -> int | None:
                while version is not None and version in doomed:
                    version = parents[version]
                return version

            moves = [
                (kept_ancestor(parent), child)
                for child, parent in parents.items()
                if child not in doomed and parent in doomed
            ]
            self.db.executemany("UPDATE profile_versions SET parent_id = ? WHERE id = ?", moves)
            self.db.executemany(  # children before their parents
                "DELETE FROM profile_versions WHERE id = ?",
                [(v,) for v in sorted(doomed, reverse=True)],
            )
        return len(doomed)
