"""`zelvic refit`: a profile's error rates recomputed from all graded evidence in the store, and
its promotion into service only when held-out graded prompts show it is no worse."""

from __future__ import annotations

import argparse
import json
import os
import tempfile

from zelvic.cli.arguments import output_option, positive_int
from zelvic.cli.store import store_option
from zelvic.profiles import ProfileDocument, load_profile, save_profile
from zelvic.store import Store
from zelvic.toolkit.estimates import estimates_for, estimates_path
from zelvic.toolkit.refit import DEFAULT_HOLDOUT, DEFAULT_TOLERANCE, Refit, base_evidence, refit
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
        help="replace PATH (the served profile) with the refit, only if it is no worse",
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
    document = ProfileDocument.of(load_profile(args.profile))
    estimates, why_not = estimates_for(args.profile, document)
    if estimates is None:
        raise ValueError(
            f"{args.profile}: refit needs the profile's training evidence: {why_not} "
            f"(zelvic train writes it)"
        )
    base = base_evidence(estimates_path(args.profile), estimates, document)
    with Store.open(args.store) as store:
        graded = store.graded.read(document.embedding_model or None)
        outcomes = store.outcomes.evidence()
    result = refit(
        document,
        estimates,
        graded,
        outcomes,
        shrinkage=args.shrinkage,
        holdout=args.holdout,
        recluster=args.recluster,
        seed=args.seed,
        base=base,
        tolerance=args.tolerance,
    )
    save_profile(result.document.to_profile(), args.output)
    result.save_sidecar(estimates_path(args.output))
    print_report(result)
    if args.report:
        with open(args.report, "w", encoding="utf-8") as stream:
            json.dump(result.report, stream, indent=1)
            stream.write("\n")
    print(f"wrote {args.output} and {estimates_path(args.output)}")
    if args.promote is None:
        return 0
    if not result.promotable:
        raise ValueError(f"{args.promote} stays as it is: promotion {result.decision}")
    promote(result, args.promote)
    print(f"promoted: {args.promote} replaced (reload the gateway: SIGHUP or POST /admin/reload)")
    return 0


def print_report(result: Refit) -> None:
    report = result.report
    graded = report["graded_prompts"]
    print(
        f"evidence: {graded['fitted']} graded prompts fitted, {graded['held_out']} held out"
        f"{f', {graded["unusable"]} of another encoder' if graded['unusable'] else ''}; "
        f"{report['outcomes_used']} outcomes"
    )
    if report["unknown_models"]:
        print(
            f"no graded evidence yet for {', '.join(report['unknown_models'])}: "
            "their rates stay zelvic init's prior"
        )
    if result.reclustered:
        print(f"re-clustered into {result.document.n_clusters} clusters from the graded prompts")
    cells = report.get("cells", [])
    changed = sorted(cells, key=lambda c: -abs(c["new_rate"] - c["old_rate"]))[:PRINTED_CELLS]
    if changed:
        print(f"largest changes (of {len(cells)} cells; --report has all):")
        print("cluster  model                                  train  graded  outcomes  old    new")
        for c in changed:
            print(
                f"{c['cluster']:>7}  {c['model']:<38} {c['training']:>5}  {c['graded']:>6}  "
                f"{c['outcomes']:>8}  {c['old_rate']:.3f}  {c['new_rate']:.3f}"
            )
    if "aiq" in report:
        a = report["aiq"]
        print(
            f"held-out AIQ: old {a['old']:.4f} ± {a['old_se']:.4f}, "
            f"new {a['new']:.4f} ± {a['new_se']:.4f} ({a['held_out']} prompts)"
        )
    print(f"decision: {result.decision}")


def promote(result: Refit, path: str) -> None:
    """Writes the refit beside `path` and renames it over it: a reader sees the old file or the
    new one, never a part. The sidecar goes first, so the profile never outlives its own."""
    folder = os.path.dirname(os.path.abspath(path))
    suffix = os.path.splitext(path)[1]
    for target, write in (
        (estimates_path(path), result.save_sidecar),
        (path, lambda p: save_profile(result.document.to_profile(), p)),
    ):
        handle, temporary = tempfile.mkstemp(
            dir=folder, prefix=".zelvic-promote-", suffix=suffix if target == path else ".json"
        )
        os.close(handle)
        try:
            write(temporary)
            os.replace(temporary, target)
        except BaseException:
            os.unlink(temporary)
            raise
