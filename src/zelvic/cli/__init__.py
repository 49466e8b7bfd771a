"""The command line, ``zelvic`` or ``python -m zelvic``: one module per group of commands, the
argument sets they share in `zelvic.cli.arguments`.

Errors reach the user as one line on standard error and exit status 1 (2 for bad usage). Only
the errors a user's input or environment causes are caught: anything else is a bug and shows its
traceback.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

from zelvic.cli import (
    grading,
    profiles,
    refit,
    report,
    route_dataset,
    routing,
    serve,
    spend,
    starter,
    store,
    training,
)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="zelvic", description="Route prompts to the best-value LLM."
    )
    commands = parser.add_subparsers(required=True, metavar="COMMAND")
    groups = (
        routing,
        route_dataset,
        training,
        starter,
        grading,
        serve,
        store,
        spend,
        refit,
        profiles,
    )
    for group in groups:
        group.register(commands)
    report.register(commands)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        status: int = args.run(args)
        return status
    except (RuntimeError, ValueError, OverflowError, OSError) as error:
        message = str(error) or type(error).__name__
        print(f"zelvic: error: {message}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
