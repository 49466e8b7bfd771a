"""`zelvic report`: the dashboard as one self-contained HTML file, from a store and the served
profile (docs/serving.md, "Dashboard")."""

from __future__ import annotations

import argparse
import os
import time
from collections.abc import Iterator, Mapping

from zelvic.cli.arguments import output_option, profile_option
from zelvic.cli.store import store_option
from zelvic.dashboard import WINDOWS, DashboardSettings, collect, render, with_config
from zelvic.profiles import ProfileDocument, ProfileFormatError, load_profile, profile_format
from zelvic.store import Store
from zelvic.toolkit.estimates import CrossFitted, estimates_for

clock = time.time  # the time the report is made at (tests set it)


def register(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    report = commands.add_parser(
        "report",
        parents=[store_option(), profile_option(), output_option()],
        help="write the dashboard (traffic, spend, drift, frontier, versions) as one HTML file",
    )
    report.add_argument(
        "--config",
        default=None,
        help="the gateway's configuration (TOML): the clients' budgets and spend targets and "
        "shadow grading's cap",
    )
    report.add_argument(
        "--window",
        choices=list(WINDOWS),
        default="day",
        help="how far back the drift, the clients' recent decisions and grading look "
        "(default: day)",
    )
    report.set_defaults(run=run_report)


class KeysNotRead(Mapping[str, str]):
    """The environment, with every variable the configuration names answered: the report reads
    budgets and targets, never a key, so a variable left unset is no error here."""

    def __getitem__(self, name: str) -> str:
        return os.environ.get(name) or "unused by zelvic report"

    def __iter__(self) -> Iterator[str]:
        return iter(os.environ)

    def __len__(self) -> int:
        return len(os.environ)


def read_profile(path: str) -> ProfileDocument:
    name = os.path.basename(path)
    try:
        profile_format(path)
    except ProfileFormatError:
        raise ValueError(f"profile {name}: unknown format (use .json or .msgpack)") from None
    if not os.path.isfile(path):
        raise ValueError(f"profile {name}: no such file")
    try:
        return ProfileDocument.of(load_profile(path))
    except (RuntimeError, ValueError):
        raise ValueError(f"profile {name}: unreadable, not a valid profile file") from None


def read_estimates(path: str, document: ProfileDocument) -> tuple[CrossFitted | None, str]:
    """The profile's estimates sidecar, or None and why not (the page says so)."""
    try:
        estimates, why_not = estimates_for(path, document)
    except (OSError, ValueError) as error:
        return None, f"its estimates sidecar is unreadable ({error})"
    return estimates, why_not.replace(os.path.dirname(path) + os.sep, "")


def run_report(args: argparse.Namespace) -> int:
    document = read_profile(args.profile)
    estimates, why_not = read_estimates(args.profile, document)
    settings = DashboardSettings(
        window=args.window,
        profile_name=os.path.basename(args.profile),
        estimates_note=f"the profile has no estimates ({why_not})",
    )
    if args.config is not None:
        from zelvic.config import load_config  # pydantic: only with --config

        config = load_config(args.config, KeysNotRead())
        settings = with_config(settings, config)
    with Store.open(args.store) as store:
        data = collect(store, document, estimates, settings, clock())
    page = render(data)
    try:
        with open(args.output, "w", encoding="utf-8") as stream:
            stream.write(page)
    except OSError as error:
        raise ValueError(f"{args.output}: cannot be written ({error.strerror})") from None
    print(f"wrote {args.output} ({len(page.encode()) // 1024} KiB)")
    return 0
