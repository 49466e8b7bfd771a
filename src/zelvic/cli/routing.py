"""`zelvic route`, `zelvic inspect` and `zelvic convert`."""

from __future__ import annotations

import argparse
import json
import os

import numpy as np

from zelvic.cli.arguments import encoder_options, model_list, profile_option, routing_options
from zelvic.cli.training import profile_embeddings
from zelvic.profiles import ProfileDocument, load_profile, save_profile
from zelvic.routing import Decision, ProfileRouter
from zelvic.toolkit.estimates import CrossFitted, estimates_for, estimates_path


def register(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    route = commands.add_parser(
        "route",
        parents=[profile_option(), routing_options(), encoder_options()],
        help="route embeddings (.npy) or prompt texts",
        description="Route every row of a .npy file, or texts embedded with the profile's "
        "embedding model. Rows are normalised as the profile says before routing.",
    )
    route.add_argument("--format", choices=["json", "table"], default="json")
    route.add_argument("embeddings", nargs="?", help=".npy file: one embedding or one per row")
    route.add_argument("--text", action="append", help="a prompt to embed and route (repeatable)")
    route.add_argument("--prompts", help="JSON Lines file of prompts to embed and route")
    route.set_defaults(run=run_route)

    inspect = commands.add_parser("inspect", help="summarise a profile and validate it")
    inspect.add_argument("profile", help="profile file (.json or .msgpack)")
    inspect.add_argument(
        "--config",
        default=None,
        help="the gateway's configuration (TOML): each model's declared capabilities",
    )
    inspect.set_defaults(run=run_inspect)

    convert = commands.add_parser("convert", help="convert a profile between JSON and MessagePack")
    convert.add_argument("source", help="profile to read (.json or .msgpack)")
    convert.add_argument("target", help="profile to write (.json or .msgpack)")
    convert.set_defaults(run=run_convert)


def run_route(args: argparse.Namespace) -> int:
    router = ProfileRouter.from_file(args.profile)
    options = router.options(args.cost_bias, model_list(args.models))  # before any embedding
    decisions = router.decisions(route_input(args, router), options.cost_bias, options.models)
    if args.format == "table":
        print(format_table(decisions))
    else:
        for row, decision in enumerate(decisions):
            print(json.dumps({"row": row, **decision.as_dict()}))
    return 0


def route_input(args: argparse.Namespace, router: ProfileRouter) -> np.ndarray:
    """The rows `zelvic route` routes: a .npy file, or texts embedded with the profile's model."""
    given = [x for x in (args.embeddings, args.text, args.prompts) if x]
    if len(given) != 1:
        raise ValueError("give exactly one of EMBEDDINGS, --text and --prompts")
    if args.embeddings:
        return profile_embeddings(args.embeddings, router.profile)
    from zelvic.embed import embed_texts, profile_encoder
    from zelvic.toolkit.data import prompt_texts, read_prompts

    texts = args.text or prompt_texts(read_prompts(args.prompts), args.prompts)
    return embed_texts(
        texts,
        profile_encoder(router.profile.embedding_model),
        precision=args.precision,
        threads=args.threads,
    )


def format_table(decisions: list[Decision]) -> str:
    header = ["row", "selected_model", "cluster", "distance", "alternatives"]
    rows = [
        [
            str(i),
            d.selected_model or "-",
            str(d.cluster_id),
            f"{d.cluster_distance:.4g}",
            ", ".join(d.alternatives) or "-",
        ]
        for i, d in enumerate(decisions)
    ]
    widths = [max(len(line[col]) for line in [header, *rows]) for col in range(len(header))]
    return "\n".join(
        "  ".join(cell.ljust(width) for cell, width in zip(line, widths, strict=True)).rstrip()
        for line in [header, *rows]
    )


def run_inspect(args: argparse.Namespace) -> int:
    profile = load_profile(args.profile)
    doc = ProfileDocument.of(profile)
    clustering, routing = doc.clustering, doc.routing
    lines = [
        f"profile:          {args.profile}",
        f"clusters:         {doc.n_clusters}",
        f"dimension:        {doc.dim}",
        f"dtype:            {doc.dtype}",
        f"embedding model:  {doc.embedding_model or '-'}",
        f"silhouette score: {doc.silhouette_score:.4g}",
        f"clustering:       {clustering.algorithm}, n_init {clustering.n_init}, "
        f"max_iter {clustering.max_iter}, random_state {clustering.random_state}, "
        f"normalization {clustering.normalization_strategy}",
        f"routing:          lambda {routing.lambda_min:g}..{routing.lambda_max:g}, "
        f"default cost preference {routing.default_cost_preference:g}, "
        f"max alternatives {routing.max_alternatives}",
        f"models:           {len(doc.models)}",
    ]
    estimates, found = sidecar_summary(args.profile, doc)
    unknown = set() if estimates is None else set(estimates.unknown)
    capabilities = declared_capabilities(args.config)
    width = max((len(m.model_id) for m in doc.models), default=0)
    for m in doc.models:
        mark = "  unknown (rates: zelvic init's prior)" if m.model_id in unknown else ""
        can = ""
        if capabilities is not None:
            can = f"  declared: {capabilities.get(m.model_id) or 'nothing (unrestricted)'}"
        lines.append(
            f"  {m.model_id.ljust(width)}  in ${m.cost_per_1m_input_tokens:g}/1M  "
            f"out ${m.cost_per_1m_output_tokens:g}/1M{can}{mark}"
        )
    lines.append(f"estimates:        {found}")
    try:
        profile.validate()
    except ValueError as problem:
        lines.append(f"valid:            no ({problem})")
        print("\n".join(lines))
        return 1
    lines.append("valid:            yes")
    print("\n".join(lines))
    return 0


def declared_capabilities(config_path: str | None) -> dict[str, str] | None:
    """What the configuration's model tables declare each model can do ("": nothing, so it may
    be sent anything); None without a configuration. No key is read."""
    if config_path is None:
        return None
    from zelvic.cli.report import KeysNotRead
    from zelvic.config import load_config  # pydantic: only with --config

    try:
        config = load_config(config_path, KeysNotRead())
    except OSError as error:
        name = os.path.basename(config_path)
        raise ValueError(f"{name}: cannot be read ({error.strerror})") from None
    return {model: settings.declared() for model, settings in config.models.items()}


def sidecar_summary(profile_path: str, doc: ProfileDocument) -> tuple[CrossFitted | None, str]:
    """The estimates beside a profile, if they belong to it, and a line on them for inspect."""
    path = estimates_path(profile_path)
    name = os.path.basename(path)
    try:
        estimates, why = estimates_for(profile_path, doc)
    except OSError as problem:
        return None, f"{name} cannot be read ({problem.strerror})"
    except ValueError as problem:  # names the file: by its name alone here
        return None, str(problem).replace(path, name)
    if estimates is None:
        return None, f"none ({why.replace(path, name)}): calibrate uses the profile's own rates"
    if estimates.counts.sum():
        line = f"{name}, cross-fitted over {estimates.folds} folds"
    else:
        line = f"{name}, no graded evidence yet"
    if estimates.unknown:
        line += f"; {len(estimates.unknown)} of {len(doc.models)} models unknown (grade and refit)"
    return estimates, line


def run_convert(args: argparse.Namespace) -> int:
    save_profile(load_profile(args.source), args.target)
    return 0
