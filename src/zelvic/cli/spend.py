"""`zelvic spend`: what each client spent on each model, from the store's day counters
(docs/serving.md)."""

from __future__ import annotations

import argparse
import json
import re
from datetime import UTC, date, datetime, timedelta

from zelvic.cli.store import store_option
from zelvic.store import Spend, Store

DAYS_BACK = re.compile(r"([0-9]+)d")


def register(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    spend = commands.add_parser(
        "spend", parents=[store_option()], help="spend per client and model, from the store"
    )
    spend.add_argument("--client", default=None, help="only this client")
    spend.add_argument(
        "--since",
        default=None,
        help="first UTC day counted: YYYY-MM-DD, or Nd for today and the N days before",
    )
    spend.add_argument("--json", action="store_true", help="print JSON, one row per line")
    spend.set_defaults(run=run_spend)


def since_day(text: str | None, today: date | None = None) -> str | None:
    if text is None:
        return None
    today = today or datetime.now(UTC).date()
    back = DAYS_BACK.fullmatch(text)
    if back:
        return (today - timedelta(days=int(back.group(1)))).isoformat()
    try:
        return date.fromisoformat(text).isoformat()
    except ValueError:
        raise ValueError(f"--since: expected YYYY-MM-DD or Nd (days back), got {text!r}") from None


def run_spend(args: argparse.Namespace) -> int:
    first = since_day(args.since)
    with Store.open(args.store) as store:
        days = store.spend.rows(args.client, first)
    totals: dict[tuple[str, str], Spend] = {}
    for day in days:
        key = (day.client, day.model)
        sum_ = totals.get(key)
        totals[key] = day if sum_ is None else Spend(
            day.client, day.model, sum_.day, sum_.usd + day.usd,
            sum_.prompt_tokens + day.prompt_tokens,
            sum_.completion_tokens + day.completion_tokens,
            sum_.requests + day.requests, sum_.estimated + day.estimated,
        )  # fmt: skip
    rows = [totals[key] for key in sorted(totals)]
    if args.json:
        for row in rows:
            fields = {k: v for k, v in vars(row).items() if k != "day"}
            print(json.dumps(fields))
        return 0
    span = f"since {first}" if first else "all days recorded"
    print(f"spend {span} (UTC)")
    print(f"{'client':<20} {'model':<40} {'usd':>12} {'requests':>9} {'tokens':>12} estimated")
    for row in rows:
        tokens = row.prompt_tokens + row.completion_tokens
        print(
            f"{row.client or '(no key)':<20} {row.model:<40} {row.usd:>12.6f} "
            f"{row.requests:>9} {tokens:>12} {row.estimated}"
        )
    print(f"{'total':<61} {sum(row.usd for row in rows):>12.6f}")
    return 0
