"""`zelvic profiles list|show|export|promote|prune`: the profile versions a store keeps, and
rolling a lineage back or forward by hand (docs/learning.md, "Profile versions")."""

from __future__ import annotations

import argparse
import json
import time
from typing import Any

from zelvic.cli.arguments import output_option
from zelvic.cli.store import store_option
from zelvic.learning.versions import export_version, load_version
from zelvic.store import Store
from zelvic.store.versions import ProfileVersion, StoredProfile
from zelvic.store.writer import DAY_MS
from zelvic.toolkit.estimates import estimates_path

SHORT_DIGEST = 12  # characters of a lineage's digest shown


def register(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    url = store_option()
    profiles = commands.add_parser("profiles", help="the profile versions a store keeps")
    actions = profiles.add_subparsers(required=True, metavar="ACTION")
    listing = actions.add_parser(
        "list", parents=[url], help="versions, newest first; * marks each lineage's in force"
    )
    listing.add_argument("--lineage", default=None, help="only this lineage (its digest or start)")
    listing.set_defaults(run=run_list)
    show = actions.add_parser("show", parents=[url], help="a version and its refit report (JSON)")
    show.add_argument("version", type=int)
    show.set_defaults(run=run_show)
    export = actions.add_parser(
        "export",
        parents=[url, output_option()],
        help="write a version as a profile file and its estimates sidecar",
    )
    export.add_argument("version", type=int)
    export.set_defaults(run=run_export)
    promote = actions.add_parser(
        "promote", parents=[url], help="put a version in force in its lineage (roll back or on)"
    )
    promote.add_argument("version", type=int)
    promote.set_defaults(run=run_promote)
    prune = actions.add_parser(
        "prune", parents=[url], help="delete old versions that were never promoted"
    )
    prune.add_argument(
        "--unpromoted-days", type=float, required=True, help="keep unpromoted versions this long"
    )
    prune.set_defaults(run=run_prune)


def stored_version(store: Store, version_id: int) -> StoredProfile:
    stored = store.versions.version(version_id)
    if stored is None:
        raise ValueError(f"the store has no profile version {version_id}")
    return stored


def when(stamp_ms: int | None) -> str:
    if stamp_ms is None:
        return "-"
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(stamp_ms / 1000))


def in_force_ids(versions: list[ProfileVersion]) -> set[int]:
    """The version in force of each lineage among `versions` (all of their lineage's)."""
    latest: dict[str, ProfileVersion] = {}
    for v in versions:
        if v.promoted_ms is None:
            continue
        best = latest.get(v.lineage)
        if best is None or (v.promoted_ms, v.id) > (best.promoted_ms or 0, best.id):
            latest[v.lineage] = v
    return {v.id for v in latest.values()}


def aiq_change(report: dict[str, Any] | None) -> str:
    figures = (report or {}).get("aiq")
    if not isinstance(figures, dict):
        return "-"
    return f"{figures['old']:.4f} -> {figures['new']:.4f} ({figures['held_out']})"


def evidence(report: dict[str, Any] | None) -> tuple[str, str, str]:
    """Graded prompts fitted and compared, and outcomes used, as the refit report counts them."""
    report = report or {}
    graded = report.get("graded_prompts")
    if not isinstance(graded, dict):
        return "-", "-", "-"
    return str(graded["fitted"]), str(graded["compared"]), str(report.get("outcomes_used", "-"))


def run_list(args: argparse.Namespace) -> int:
    with Store.open(args.store) as store:
        versions = store.versions.versions()
    if args.lineage is not None:
        versions = [v for v in versions if v.lineage.startswith(args.lineage)]
    if not versions:
        print("no profile versions" + (f" in lineage {args.lineage}" if args.lineage else ""))
        return 0
    in_force = in_force_ids(versions)
    print(
        f"  {'version':>7}  {'parent':>6}  {'kind':<11}  {'lineage':<12}  "
        f"{'promoted (UTC)':<19}  {'held-out AIQ old -> new (prompts)':<34}  "
        f"{'fitted':>6}  {'compared':>8}  {'outcomes':>8}"
    )
    for v in versions:
        fitted, compared, outcomes = evidence(v.report)
        parent = "-" if v.parent is None else str(v.parent)
        print(
            f"{'*' if v.id in in_force else ' '} {v.id:>7}  {parent:>6}  {v.kind:<11}  "
            f"{v.lineage[:SHORT_DIGEST]:<12}  {when(v.promoted_ms):<19}  "
            f"{aiq_change(v.report):<34}  {fitted:>6}  {compared:>8}  {outcomes:>8}"
        )
    print("* in force in its lineage")
    return 0


def run_show(args: argparse.Namespace) -> int:
    with Store.open(args.store) as store:
        version = stored_version(store, args.version).version
        in_force = store.versions.in_force_id(version.lineage) == version.id
    print(
        json.dumps(
            {
                "version": version.id,
                "lineage": version.lineage,
                "parent": version.parent,
                "kind": version.kind,
                "profile_digest": version.digest,
                "created": when(version.created_ms),
                "promoted": None if version.promoted_ms is None else when(version.promoted_ms),
                "in_force": in_force,
                "report": version.report,
            },
            indent=1,
        )
    )
    return 0


def run_export(args: argparse.Namespace) -> int:
    with Store.open(args.store) as store:
        loaded = load_version(stored_version(store, args.version))
    export_version(loaded, args.output)
    sidecar = f" and {estimates_path(args.output)}" if loaded.sidecar is not None else ""
    print(f"wrote profile version {args.version} to {args.output}{sidecar}")
    return 0


def run_promote(args: argparse.Namespace) -> int:
    with Store.open(args.store) as store:
        loaded = load_version(stored_version(store, args.version))  # never a damaged one
        before = store.versions.in_force_id(loaded.version.lineage)
        store.versions.promote(args.version)
    lineage = loaded.version.lineage[:SHORT_DIGEST]
    print(f"profile version {args.version} is in force in lineage {lineage} (was {before})")
    return 0


def run_prune(args: argparse.Namespace) -> int:
    if not args.unpromoted_days >= 0:
        raise ValueError(f"days must be a non-negative number, not {args.unpromoted_days}")
    cutoff = time.time_ns() // 1_000_000 - round(args.unpromoted_days * DAY_MS)
    with Store.open(args.store) as store:
        deleted = store.versions.prune(cutoff)
    print(f"deleted {deleted} profile versions never promoted")
    return 0
