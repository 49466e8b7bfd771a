"""`zelvic refit`: a profile's error rates recomputed from all graded evidence in the store, and
its promotion into service only when held-out graded prompts show it is no worse."""

from __future__ import annotations

import argparse
import json
import os
from typing import Any

from zelvic.cli.arguments import output_option, positive_int
from zelvic.cli.store import store_option
from zelvic.learning.refits import record_refit, refit_from_store
from zelvic.learning.versions import read_profile_files, version_of_file, write_profile_files
from zelvic.store import Store
from zelvic.toolkit.estimates import estimates_path
from zelvic.toolkit.refit import (
    DEFAULT_HOLDOUT,
    DEFAULT_TOLERANCE,
    Refit,
    RefitSettings,
    starting_point,
)
from zelvic.toolkit.train import DEFAULT_SHRINKAGE

PRINTED_CELLS = 20  # the largest changes printed; --report has every cell


def register(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = commands.add_parser(
        "refit",
        parents=[store_option(), output_option()],
        help="refit a profile's error rates from the store's graded prompts and outcomes",
        description="Recompute every cluster's error rates from the profile's own training "
        "evidence (its estimates sidecar), the store's graded prompts and the outcomes of "
        "routed decisions, each at its real count; compare old and new on held-out graded "
        "prompts (docs/learning.md).",
    )
    parser.add_argument("profile", help="the profile to refit (its .estimates.json beside it)")
    parser.add_argument(
        "--promote",
        metavar="PATH",
        default=None,
        help="replace PATH (the served profile) with the refit, only if it is no worse; the "
        "refit is also kept in the store as a profile version, promoted or not",
    )
    parser.add_argument("--holdout", type=float, default=DEFAULT_HOLDOUT, help="share kept aside")
    parser.add_argument("--shrinkage", type=float, default=DEFAULT_SHRINKAGE)
    parser.add_argument(
        "--tolerance",
        type=float,
        default=DEFAULT_TOLERANCE,
        help="refuse a refit whose held-out AIQ is lower by more than this many standard "
        "errors of the difference (0: refuse any drop)",
    )
    parser.add_argument(
        "--recluster",
        type=positive_int,
        default=None,
        metavar="K",
        help="re-cluster into K clusters from the graded prompts (needs 10 per cluster)",
    )
    parser.add_argument("--seed", type=int, default=0, help="bootstrap and k-means seed")
    parser.add_argument("--report", default=None, help="write the whole report here (JSON)")
    parser.set_defaults(run=run_refit)


def run_refit(args: argparse.Namespace) -> int:
    settings = RefitSettings(
        holdout=args.holdout,
        shrinkage=args.shrinkage,
        tolerance=args.tolerance,
        seed=args.seed,
        recluster=args.recluster,
    )
    files = read_profile_files(args.profile)
    if files.sidecar is None:
        raise ValueError(
            f"{os.path.basename(args.profile)}: a refit needs the profile's training evidence: "
            f"no {files.sidecar_name} beside it (zelvic train and zelvic init write it)"
        )
    start = starting_point(files.document, files.sidecar, files.sidecar_name)
    with Store.open(args.store) as store:
        result = refit_from_store(store, start, settings)
        write_profile_files(args.output, result.document, result.sidecar_text())
        print_report(result, files.document.embedding_model)
        if args.report:
            with open(args.report, "w", encoding="utf-8") as stream:
                json.dump(result.report, stream, indent=1)
                stream.write("\n")
        print(f"wrote {args.output} and {estimates_path(args.output)}")
        if args.promote is None:
            return 0
        parent = version_of_file(store, files)
        version = record_refit(store, parent.id, result)
    state = "promoted" if version.promoted_ms is not None else "not promoted"
    print(f"kept in the store as profile version {version.id} ({state}; its parent: {parent.id})")
    if not result.promotable:
        name = os.path.basename(args.promote)
        raise ValueError(f"{name} stays as it is: promotion {result.decision}")
    write_profile_files(args.promote, result.document, result.sidecar_text())
    print(
        f"promoted: {args.promote} replaced (gateways on this store serve it within their "
        "follow_seconds; one without a store: SIGHUP or POST /admin/reload)"
    )
    return 0


def print_report(result: Refit, encoder: str) -> None:
    """The report's figures, each as the JSON report holds it."""
    report = result.report
    graded = report["graded_prompts"]
    one = graded["left_out"]["held_out_graded_for_one_model"]
    only_one = f", {one} graded for only one model of the profile" if one else ""
    print(
        f"graded prompts: {graded['stored']} in the store: {graded['fitted']} fitted, "
        f"{graded['held_out']} held out ({graded['compared']} compared{only_one})"
    )
    reasons = left_out(graded, encoder)
    if reasons:
        print(f"left out: {'; '.join(reasons)}")
    print(f"outcomes: {report['outcomes_used']} of decisions made with the profile's clusters")
    if report["unknown_models"]:
        print(
            f"no graded evidence yet for {', '.join(report['unknown_models'])}: "
            "their rates stay zelvic init's prior"
        )
    if result.reclustered:
        print(f"re-clustered into {result.document.n_clusters} clusters from the graded prompts")
    print_cells(report.get("cells", []))
    comparisons = report.get("comparisons", [])
    if len(comparisons) > 1:
        print("held-out prompts compared, by the models they are graded for:")
        for c in comparisons:
            print(
                f"  {c['held_out']:>6} prompts, {model_set(c['models'], result)}: "
                f"AIQ old {c['old']:.4f}, new {c['new']:.4f}"
            )
    if "aiq" in report:
        a = report["aiq"]
        print(
            f"held-out AIQ: old {a['old']:.4f} ± {a['old_se']:.4f}, "
            f"new {a['new']:.4f} ± {a['new_se']:.4f} ({a['held_out']} prompts)"
        )
    print(f"decision: {result.decision}")


def left_out(graded: dict[str, Any], encoder: str) -> list[str]:
    left = graded["left_out"]
    reasons = []
    if left["another_encoder"]:
        encoders = ", ".join(f"{name}: {n}" for name, n in graded["other_encoders"].items())
        reasons.append(
            f"{left['another_encoder']} of another encoder ({encoders}; the profile's is {encoder})"
        )
    if left["another_dimension"]:
        reasons.append(f"{left['another_dimension']} of another dimension")
    if left["no_model_of_the_profile"]:
        reasons.append(f"{left['no_model_of_the_profile']} graded for none of the profile's models")
    return reasons


def model_set(models: list[str], result: Refit) -> str:
    if len(models) == len(result.document.models):
        return f"all {len(models)} models"
    return ", ".join(models)


def print_cells(cells: list[dict[str, Any]]) -> None:
    changed = sorted(cells, key=lambda c: -abs(c["new_rate"] - c["old_rate"]))[:PRINTED_CELLS]
    if not changed:
        return
    print(f"largest changes (of {len(cells)} cells; --report has all):")
    print("cluster  model                                  train  graded  outcomes  old    new")
    for c in changed:
        print(
            f"{c['cluster']:>7}  {c['model']:<38} {c['training']:>5}  {c['graded']:>6}  "
            f"{c['outcomes']:>8}  {c['old_rate']:.3f}  {c['new_rate']:.3f}"
        )
