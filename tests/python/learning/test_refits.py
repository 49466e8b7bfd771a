"""The refit job over a store, on SQLite and PostgreSQL: the version in force of a lineage is
refitted, kept as a version and promoted only with proof (also for a client restricted to some
models); a damaged version is never refitted, and what is in force stays."""

from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path

import numpy as np
import pytest

from learning.team import LARGE, SMALL, graded_at_truth, misleading_outcomes, team_profile
from zelvic.learning import (
    DamagedVersion,
    load_version,
    read_profile_files,
    refit_lineage,
    version_of_file,
)
from zelvic.profiles import ProfileDocument
from zelvic.store import Store
from zelvic.store.versions import ProfileVersion
from zelvic.toolkit.refit import RefitSettings


@pytest.fixture
def store(store_url: str) -> Iterator[Store]:
    with Store.open(store_url, migrate=True) as opened:
        yield opened


@pytest.fixture
def served(tmp_path: Path, store: Store) -> tuple[ProfileVersion, ProfileDocument]:
    """The team's profile file, served: the root of its lineage."""
    path, document = team_profile(tmp_path)
    return version_of_file(store, read_profile_files(path)), document


def test_a_lineage_is_refitted_with_proof_and_refused_without(store: Store, served) -> None:
    root, document = served
    lineage, settings = root.lineage, RefitSettings()
    # A client allowed only the large and small models: its shadow prompts prove the refit.
    store.graded.write(graded_at_truth(300, (LARGE, SMALL)))
    first = refit_lineage(store, lineage, settings)
    assert (first.status, first.parent) == ("promoted", root.id)
    assert first.reason.startswith("promoted: AIQ")
    assert first.aiq is not None and first.evidence is not None
    assert first.aiq.prompts == first.evidence.graded_compared > 30
    assert first.evidence.graded_fitted + first.evidence.graded_compared == 300
    assert store.versions.in_force_id(lineage) == first.version
    stored = store.versions.version(first.version or 0)
    assert stored is not None and stored.version.kind == "refit"
    assert stored.version.report is not None
    assert stored.version.report["comparisons"][0]["models"] == [LARGE, SMALL]
    # Misled by outcomes: the refit is kept with its report, unpromoted; the first stays.
    misleading_outcomes(store, document)
    second = refit_lineage(store, lineage, settings)
    assert (second.status, second.parent) == ("refused", first.version)
    assert second.reason.startswith("refused: AIQ") and second.evidence is not None
    assert second.evidence.outcomes == 1000
    assert store.versions.in_force_id(lineage) == first.version
    refused = store.versions.version(second.version or 0)
    assert refused is not None and refused.version.promoted_ms is None
    assert refused.version.report is not None and not refused.version.report["promotable"]
    # The refit of a refit starts from the training evidence kept apart, not from the rates the
    # store's graded prompts already moved: the large model, without new evidence, stays.
    first_rates, second_rates = (load_version(v).document.error_rates for v in (stored, refused))
    np.testing.assert_array_equal(second_rates[:, 0], first_rates[:, 0])
    assert second_rates[0, 2] < first_rates[0, 2]


@pytest.mark.parametrize(
    ("column", "value", "why"),
    [
        ("document", b"\x93not a profile", "its document is not a usable profile"),
        ("document", "other", "its document does not match its digest"),
        ("estimates", "{", "its estimates sidecar is unreadable"),
    ],
)
def test_a_damaged_version_is_never_refitted(store: Store, served, column, value, why) -> None:
    root, document = served
    store.graded.write(graded_at_truth(300))
    good = refit_lineage(store, root.lineage, RefitSettings())
    assert good.status == "promoted" and good.version is not None
    if value == "other":  # a usable profile, but not the one the version's digest names
        value = document.to_msgpack()
    store.db.execute(
        f"UPDATE profile_versions SET {column} = ? WHERE id = ?", [value, good.version]
    )
    versions_before = len(store.versions.versions())
    failed = refit_lineage(store, root.lineage, RefitSettings())
    message = f"profile version {good.version} in the store is damaged: {why}"
    assert (failed.status, failed.reason, failed.version) == ("failed", message, None)
    assert store.versions.in_force_id(root.lineage) == good.version
    assert len(store.versions.versions()) == versions_before
    damaged = store.versions.version(good.version)
    assert damaged is not None
    with pytest.raises(DamagedVersion, match=f"^{message}$"):
        load_version(damaged)


def test_a_lineage_without_proof_or_training_evidence_says_why(store: Store, served) -> None:
    root, _ = served
    unknown = refit_lineage(store, "f" * 64, RefitSettings())
    assert (unknown.status, unknown.reason) == (
        "failed",
        "lineage ffffffffffff has no version in force",
    )
    # Nothing graded: a refit is made and kept, refused for want of proof.
    bare = refit_lineage(store, root.lineage, RefitSettings())
    assert bare.status == "refused" and bare.reason == (
        "refused: no held-out prompt graded for at least two models of the profile (none held out)"
    )
    # A file served without its sidecar has no training evidence to refit from.
    without = store.versions.ensure_lineage(b"", None, "no sidecar")
    store.db.execute(
        "UPDATE profile_versions SET document = ?, profile_digest = ? WHERE id = ?",
        [load_version(store.versions.version(root.id)).document.to_msgpack(), root.digest,
         without.id],
    )  # fmt: skip
    failed = refit_lineage(store, without.lineage, RefitSettings())
    assert failed.status == "failed" and "needs the profile's training evidence" in failed.reason
