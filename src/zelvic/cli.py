"""The command line: ``zelvic route``, ``zelvic inspect`` and ``zelvic convert`` here; the
profile-making commands (embed, train, add-model, remove-model, evaluate, calibrate) come from
``zelvic.commands``.

Errors reach the user as one line on standard error and exit status 1 (2 for bad usage).
"""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Sequence

from zelvic.commands import add_training_commands, route_input
from zelvic.profiles import load_profile, load_router, profile_document, save_profile
from zelvic.routing import RouteResult, route_rows


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except (RuntimeError, ValueError, IndexError, OverflowError, MemoryError, OSError) as error:
        message = str(error) or type(error).__name__
        print(f"zelvic: error: {message}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="zelvic", description="Route prompt embeddings to the best-value LLM."
    )
    commands = parser.add_subparsers(required=True, metavar="COMMAND")

    route = commands.add_parser("route", help="route every row of a .npy file of embeddings")
    route.add_argument("--profile", required=True, help="profile file (.json or .msgpack)")
    route.add_argument(
        "--cost-bias",
        type=float,
        default=None,
        help="0 favours accuracy, 1 favours price (default: the profile's default_cost_preference)",
    )
    route.add_argument("--models", default="", help="comma-separated model ids to choose from")
    route.add_argument("--format", choices=["json", "table"], default="json")
    route.add_argument("embeddings", nargs="?", help=".npy file: one embedding or one per row")
    route.add_argument("--text", action="append", help="a prompt to embed and route (repeatable)")
    route.add_argument("--prompts", help="JSON Lines file of prompts to embed and route")
    route.set_defaults(run=run_route)

    inspect = commands.add_parser("inspect", help="summarise a profile and validate it")
    inspect.add_argument("profile", help="profile file (.json or .msgpack)")
    inspect.set_defaults(run=run_inspect)

    convert = commands.add_parser("convert", help="convert a profile between JSON and MessagePack")
    convert.add_argument("source", help="profile to read (.json or .msgpack)")
    convert.add_argument("target", help="profile to write (.json or .msgpack)")
    convert.set_defaults(run=run_convert)
    add_training_commands(commands)
    return parser


def run_route(args: argparse.Namespace) -> int:
    profile = load_profile(args.profile)
    router = load_router(args.profile)
    cost_bias = profile.default_cost_preference if args.cost_bias is None else args.cost_bias
    models = [m.strip() for m in args.models.split(",") if m.strip()]
    unknown = sorted(set(models) - set(router.get_supported_models()))
    if unknown:
        raise ValueError(f"unknown model ids: {', '.join(unknown)}")
    results = route_rows(router, route_input(args, profile), cost_bias, models)
    if args.format == "table":
        print(format_table(results))
    else:
        for row, result in enumerate(results):
            print(json.dumps({"row": row, **result}))
    return 0


def format_table(results: list[RouteResult]) -> str:
    header = ["row", "selected_model", "cluster", "distance", "alternatives"]
    rows = [
        [
            str(i),
            r["selected_model"] or "-",
            str(r["cluster_id"]),
            f"{r['cluster_distance']:.4g}",
            ", ".join(r["alternatives"]) or "-",
        ]
        for i, r in enumerate(results)
    ]
    widths = [max(len(line[col]) for line in [header, *rows]) for col in range(len(header))]
    return "\n".join(
        "  ".join(cell.ljust(width) for cell, width in zip(line, widths, strict=True)).rstrip()
        for line in [header, *rows]
    )


def run_inspect(args: argparse.Namespace) -> int:
    profile = load_profile(args.profile)
    doc = profile_document(profile)
    meta, centres = doc["metadata"], doc["cluster_centers"]
    clustering = meta["clustering"]
    lines = [
        f"profile:          {args.profile}",
        f"clusters:         {meta['n_clusters']}",
        f"dimension:        {centres['feature_dim']}",
        f"dtype:            {meta['dtype']} (centres stored as {centres['dtype']})",
        f"embedding model:  {meta['embedding_model'] or '-'}",
        f"silhouette score: {profile.silhouette_score:.4g}",
        f"clustering:       {clustering['algorithm']}, n_init {clustering['n_init']}, "
        f"max_iter {clustering['max_iter']}, random_state {clustering['random_state']}, "
        f"normalization {clustering['normalization_strategy']}",
        f"routing:          lambda {profile.lambda_min:g}..{profile.lambda_max:g}, "
        f"default cost preference {profile.default_cost_preference:g}, "
        f"max alternatives {profile.max_alternatives}",
        f"models:           {len(doc['models'])}",
    ]
    width = max((len(f"{m['provider']}/{m['model_name']}") for m in doc["models"]), default=0)
    for m in doc["models"]:
        model_id = f"{m['provider']}/{m['model_name']}"
        lines.append(
            f"  {model_id.ljust(width)}  in ${m['cost_per_1m_input_tokens']:g}/1M  "
            f"out ${m['cost_per_1m_output_tokens']:g}/1M"
        )
    try:
        profile.validate()
    except ValueError as problem:
        lines.append(f"valid:            no ({problem})")
        print("\n".join(lines))
        return 1
    lines.append("valid:            yes")
    print("\n".join(lines))
    return 0


def run_convert(args: argparse.Namespace) -> int:
    save_profile(load_profile(args.source), args.target)
    return 0
