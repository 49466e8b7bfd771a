"""`zelvic route-dataset`: route every row of Parquet or JSON Lines files, locally or on Ray."""

from __future__ import annotations

import argparse
import sys

from zelvic.cli.arguments import (
    encoder_options,
    model_list,
    output_option,
    positive_int,
    profile_option,
    routing_options,
)
from zelvic.extras import require


def register(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    route = commands.add_parser(
        "route-dataset",
        parents=[profile_option(), routing_options(), encoder_options(), output_option()],
        help="route every row of Parquet or JSON Lines files into Parquet",
        description="Adds selected_model, alternatives, cluster_id and cluster_distance to every "
        "row of the inputs and writes all input columns but an embedding column to Parquet: "
        "one file with the local engine (row order kept), a folder of files with Ray. The "
        "output appears only when the run completes. Needs the distributed extra.",
    )
    route.add_argument(
        "inputs",
        nargs="+",
        metavar="INPUT",
        help="Parquet (.parquet) or JSON Lines (.jsonl) file, folder or glob; local or any URI "
        "pyarrow opens (s3://, gs://, hdfs://)",
    )
    column = route.add_mutually_exclusive_group(required=True)
    column.add_argument("--text-column", help="column of prompts to embed and route")
    column.add_argument("--embedding-column", help="column of embeddings (lists of numbers)")
    route.add_argument(
        "--engine",
        choices=["local", "ray"],
        default="local",
        help="local: this process; ray: a Ray cluster (RAY_ADDRESS, else a local one)",
    )
    route.add_argument(
        "--workers",
        type=positive_int,
        default=None,
        help="Ray actors, each with its own router and encoder (default 1)",
    )
    route.add_argument(
        "--batch-size",
        type=positive_int,
        default=None,
        help="rows routed per call (default 256 for texts, 4096 for embeddings)",
    )
    route.set_defaults(run=run_route_dataset)


def run_route_dataset(args: argparse.Namespace) -> int:
    require("zelvic.batch", "distributed")
    from zelvic.batch import BatchSettings

    if args.engine == "local" and args.workers is not None:
        raise ValueError("--workers applies to the Ray engine (--engine ray)")
    settings = BatchSettings(
        args.profile,
        text_column=args.text_column,
        embedding_column=args.embedding_column,
        cost_bias=args.cost_bias,
        models=tuple(model_list(args.models)),
        precision=args.precision,
        threads=args.threads,
    )
    if args.engine == "ray":
        from zelvic.batch.ray_engine import route_ray

        summary = route_ray(
            args.inputs,
            args.output,
            settings,
            workers=args.workers or 1,
            batch_size=args.batch_size,
            progress=sys.stderr.isatty(),
        )
    else:
        from zelvic.batch.local_engine import route_local

        summary = route_local(
            args.inputs, args.output, settings, batch_size=args.batch_size, progress=True
        )
    print(
        f"routed {summary.rows} rows from {summary.files} files into {summary.output} "
        f"in {summary.seconds:.1f} s",
        file=sys.stderr,
    )
    return 0
