"""The refit with proof as one job over a store: the version in force of a lineage refitted on
the store's graded prompts and outcomes, written as a new version, and promoted only when its
held-out graded prompts show it routes no worse (`zelvic.toolkit.refit`).

A pure function of the store's contents and the settings: no threads, no event loop. Whoever
runs it makes sure one refit of a lineage runs at a time (the gateway holds the store's lease;
`zelvic refit` is run by hand)."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from zelvic.learning.versions import load_version
from zelvic.profiles import clusters_digest, profile_digest
from zelvic.store import Store, StoreError
from zelvic.store.versions import ProfileVersion
from zelvic.toolkit.refit import Refit, RefitSettings, Starting, refit, starting_point


def refit_from_store(store: Store, start: Starting, settings: RefitSettings) -> Refit:
    """The refit of a profile on every graded prompt in the store (those it cannot use are
    counted by reason) and the outcomes of decisions made with its clusters."""
    outcomes = store.outcomes.evidence(clusters_digest(start.document))
    return refit(start, store.graded.read(), outcomes, settings)


def record_refit(
    store: Store, parent: int, result: Refit, *, only_over_parent: bool = False
) -> ProfileVersion:
    """The refit as a new version of its parent's lineage, with its report: promoted at once
    when its proof holds (and, with `only_over_parent`, while the parent is still in force),
    kept unpromoted otherwise."""
    return store.versions.add(
        parent,
        result.kind,
        result.document.to_msgpack(),
        result.sidecar_text(),
        profile_digest(result.document),
        result.report,
        promote=result.promotable,
        only_over_parent=only_over_parent,
    )


@dataclass(frozen=True)
class HeldOutAIQ:
    """Both profiles' AIQ on the held-out graded prompts compared, with standard errors."""

    prompts: int
    old: float
    old_se: float
    new: float
    new_se: float


@dataclass(frozen=True)
class EvidenceUsed:
    graded_fitted: int
    graded_compared: int
    outcomes: int


@dataclass(frozen=True)
class RefitResult:
    """What a refit of a lineage did. `status` is "promoted", "refused" (kept as an unpromoted
    version) or "failed" (nothing written); `reason` says why, in one line."""

    status: str
    reason: str
    lineage: str
    parent: int | None = None
    version: int | None = None
    aiq: HeldOutAIQ | None = None
    evidence: EvidenceUsed | None = None


def refit_lineage(store: Store, lineage: str, settings: RefitSettings) -> RefitResult:
    """Refits the version in force of `lineage` and writes the refit as a version. A version in
    force that is damaged, or a refit that cannot be made, fails with the reason and writes
    nothing: the version in force stays. A store that fails raises its `StoreError`."""
    stored = store.versions.in_force(lineage)
    if stored is None:
        return RefitResult("failed", f"lineage {lineage[:12]} has no version in force", lineage)
    parent = stored.version.id
    try:
        loaded = load_version(stored)
        where = f"profile version {parent}"
        start = starting_point(loaded.document, loaded.sidecar, where)
        result = refit_from_store(store, start, settings)
    except StoreError:
        raise
    except ValueError as error:
        return RefitResult("failed", str(error), lineage, parent)
    version = record_refit(store, parent, result, only_over_parent=True)
    if version.promoted_ms is not None:
        status, reason = "promoted", result.decision
    elif result.promotable:
        status, reason = "refused", "another version was promoted while the refit ran"
    else:
        status, reason = "refused", result.decision
    return RefitResult(
        status,
        reason,
        lineage,
        parent,
        version.id,
        held_out_aiq(result.report),
        evidence_used(result.report),
    )


def held_out_aiq(report: dict[str, Any]) -> HeldOutAIQ | None:
    figures = report.get("aiq")
    if figures is None:
        return None
    return HeldOutAIQ(
        figures["held_out"], figures["old"], figures["old_se"], figures["new"], figures["new_se"]
    )


def evidence_used(report: dict[str, Any]) -> EvidenceUsed:
    graded = report["graded_prompts"]
    return EvidenceUsed(graded["fitted"], graded["compared"], report["outcomes_used"])
