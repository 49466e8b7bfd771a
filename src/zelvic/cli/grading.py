"""`zelvic grade`: a team's own prompts answered by its own models and graded by a judge, written
as the graded prompts `zelvic train --scores` reads (docs/learning.md)."""

from __future__ import annotations

import argparse
import asyncio
import sys
from typing import TYPE_CHECKING

from zelvic.cli.arguments import positive_int
from zelvic.extras import require

if TYPE_CHECKING:
    from zelvic.grading.run import GradeSummary


def register(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    grade = commands.add_parser(
        "grade",
        help="answer prompts with every model and grade the answers with a judge",
        description="Answer every prompt of PROMPTS (JSON Lines with a 'prompt' member) with "
        "every model of --models through the upstreams of --config, have the config's [judge] "
        "grade each answer in [0, 1], and append each finished prompt to -o: the graded prompts "
        "'zelvic train --scores' reads. Prompts with an ungraded answer go beside it, to "
        "NAME.ungraded.jsonl. Run it again to carry on where it stopped; with "
        "--regrade-ungraded, the prompts of NAME.ungraded.jsonl are graded again.",
    )
    grade.add_argument("prompts", help="prompts to grade (JSON Lines)")
    grade.add_argument("--config", required=True, help="gateway configuration with [judge]")
    grade.add_argument("--models", required=True, help="JSON file with the 'models' list")
    grade.add_argument("-o", "--output", required=True, help="graded prompts (JSON Lines)")
    grade.add_argument("--max-usd", type=non_negative, default=None, help="spend at most this")
    grade.add_argument(
        "--concurrency", type=positive_int, default=4, help="calls at a time to each upstream"
    )
    grade.add_argument(
        "--prompts-in-flight", type=positive_int, default=8, help="prompts graded at a time"
    )
    grade.add_argument("--max-tokens", type=positive_int, default=None, help="of each answer")
    grade.add_argument(
        "--retries",
        type=non_negative_int,
        default=5,
        help="more tries on 429, 5xx and timeouts (0: none)",
    )
    grade.add_argument(
        "--backoff-seconds",
        type=non_negative,
        default=0.5,
        help="wait before the first retry, doubled before each next one",
    )
    grade.add_argument(
        "--regrade-ungraded",
        action="store_true",
        help="grade the prompts of NAME.ungraded.jsonl again (those a fix may grade now)",
    )
    grade.add_argument("--no-progress", action="store_true", help="no progress bar")
    grade.set_defaults(run=run_grade)


def run_grade(args: argparse.Namespace) -> int:
    require("zelvic.grading.run", "grade")
    require("tqdm", "grade")
    from tqdm import tqdm

    from zelvic.calling.retries import RetryPolicy
    from zelvic.config import load_config
    from zelvic.grading.judge import required_judge
    from zelvic.grading.run import GradeSettings, grade, judge_prices
    from zelvic.toolkit.data import prompt_texts, read_models, read_prompts

    config = load_config(args.config)
    judge = required_judge(config)  # before anything is read or opened
    models = read_models(args.models)
    rows = read_prompts(args.prompts)
    prompt_texts(rows, args.prompts)  # a prompt without text is an error naming the file
    if judge.target is not None and judge_prices(config, models) is None:
        print(
            f"warning: the judge {judge.name} has no price (not in {args.models}, no "
            f"judge.cost_per_1m_* in {args.config}): its calls count as free against --max-usd",
            file=sys.stderr,
        )
    settings = GradeSettings(
        concurrency=args.concurrency,
        prompts_in_flight=args.prompts_in_flight,
        max_usd=args.max_usd,
        max_tokens=args.max_tokens,
        retry=RetryPolicy(tries=args.retries + 1, backoff_seconds=args.backoff_seconds),
        regrade_ungraded=args.regrade_ungraded,
    )
    with tqdm(total=len(rows), unit="prompt", disable=args.no_progress, file=sys.stderr) as bar:

        def on_prompt(summary: GradeSummary) -> None:
            bar.n = summary.resumed + summary.graded + summary.ungraded
            bar.set_postfix_str(f"spent ${summary.spent_usd:.4f}", refresh=False)
            bar.refresh()

        summary = asyncio.run(grade(rows, models, config, args.output, settings, on_prompt))
    for line in summary_lines(summary, args.output, args.max_usd):
        print(line)
    return 0


def summary_lines(summary: GradeSummary, output: str, max_usd: float | None) -> list[str]:
    """What a finished run did, naming only the files it wrote, and what is left to do."""
    from zelvic.grading.results import ungraded_path

    wrote = []
    if summary.graded:
        wrote.append(f"{count(summary.graded, 'graded prompt')} to {output}")
    if summary.ungraded:
        with_ungraded = f"{count(summary.ungraded, 'prompt')} with an ungraded answer"
        wrote.append(f"{with_ungraded} to {ungraded_path(output)}")
    done = summary.resumed + summary.graded + summary.ungraded
    lines = [
        f"wrote {' and '.join(wrote) or 'nothing'}: {done} of {summary.prompts} prompts done "
        f"({summary.resumed} before); spent ${summary.spent_usd:.4f}"
    ]
    if summary.stopped_at_cap:
        lines.append(f"stopped before --max-usd {max_usd}: run again with a higher cap to go on")
    if summary.ungraded_left:
        lines.append(
            f"{count(summary.ungraded_left, 'prompt')} in {ungraded_path(output)} "
            f"{'has' if summary.ungraded_left == 1 else 'have'} an ungraded answer: run again "
            "with --regrade-ungraded to grade them again"
        )
    return lines


def count(number: int, noun: str) -> str:
    return f"{number} {noun}" if number == 1 else f"{number} {noun}s"


def non_negative(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got '{text}'") from None
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"expected a number >= 0, got {value}")
    return value


def non_negative_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got '{text}'") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a whole number >= 0, got {value}")
    return value
