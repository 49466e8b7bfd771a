"""The store's commands: `zelvic store migrate|stats|prune`, `zelvic feedback import` and
`zelvic graded import` (docs/learning.md)."""

from __future__ import annotations

import argparse
import json
import time
from typing import Any

from zelvic.cli.arguments import labelled_options
from zelvic.cli.training import recorded_embedding_model
from zelvic.routing import load_embeddings
from zelvic.store import GradedPrompt, ModelGrade, Outcome, Store, StoreInvalid
from zelvic.store.ids import looks_like_id
from zelvic.store.records import outcome_score
from zelvic.store.writer import DAY_MS
from zelvic.toolkit.data import read_models, read_prompts, read_scores


def store_option() -> argparse.ArgumentParser:
    parent = argparse.ArgumentParser(add_help=False)
    parent.add_argument(
        "--store",
        required=True,
        help="sqlite:///PATH or postgresql://USER@HOST:PORT/DB (password: ZELVIC_STORE_PASSWORD)",
    )
    return parent


def register(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    url = store_option()
    store = commands.add_parser("store", help="create, migrate, inspect and prune a store")
    actions = store.add_subparsers(required=True, metavar="ACTION")
    migrate = actions.add_parser(
        "migrate", parents=[url], help="create the store or bring its schema up to date"
    )
    migrate.set_defaults(run=run_migrate)
    stats = actions.add_parser("stats", parents=[url], help="what the store holds")
    stats.add_argument("--json", action="store_true", help="print JSON")
    stats.set_defaults(run=run_stats)
    prune = actions.add_parser("prune", parents=[url], help="delete old rows")
    prune.add_argument("--decisions-days", type=float, default=None, help="keep this many days")
    prune.add_argument("--graded-days", type=float, default=None, help="keep this many days")
    prune.add_argument(
        "--prompt-texts-days",
        type=float,
        default=None,
        help="keep shadow-graded prompts' texts this many days (their grades stay)",
    )
    prune.set_defaults(run=run_prune)

    feedback = commands.add_parser("feedback", help="outcomes of routed decisions")
    feedback_actions = feedback.add_subparsers(required=True, metavar="ACTION")
    feedback_import = feedback_actions.add_parser(
        "import",
        parents=[url],
        help="record outcomes from JSON Lines: decision_id, score in [0, 1], optional source",
    )
    feedback_import.add_argument("file", help="JSON Lines file")
    feedback_import.add_argument("--source", default="import", help="default source")
    feedback_import.set_defaults(run=run_feedback_import)

    graded = commands.add_parser("graded", help="graded prompts in the store")
    graded_actions = graded.add_subparsers(required=True, metavar="ACTION")
    graded_import = graded_actions.add_parser(
        "import",
        parents=[url, labelled_options()],
        help="store prompts graded for every model (the files zelvic train reads)",
    )
    graded_import.add_argument("--models", required=True, help="JSON file with the 'models' list")
    graded_import.add_argument("--embedding-model", default=None, help="default: from embed")
    graded_import.add_argument("--source", default="import")
    graded_import.add_argument(
        "--judge", default=None, help="who graded the answers (default: each row's 'judge')"
    )
    graded_import.set_defaults(run=run_graded_import)


def run_migrate(args: argparse.Namespace) -> int:
    with Store.open(args.store, migrate=True) as store:
        version = store.schema_version()
        if store.migrated:
            applied = ", ".join(str(v) for v in store.migrated)
            print(f"{store.url}: migrated to schema version {version} (applied {applied})")
        else:
            print(f"{store.url}: schema version {version}, up to date")
    return 0


def run_stats(args: argparse.Namespace) -> int:
    with Store.open(args.store) as store:
        stats = store.stats()
    if args.json:
        print(json.dumps(vars(stats)))
        return 0
    print(f"store            {stats.url}")
    print(f"schema version   {stats.schema_version}")
    for table, count in stats.rows.items():
        print(f"{table:<16} {count}")
    stamps = {"first decision": stats.first_decision_ms, "last decision": stats.last_decision_ms}
    for label, stamp in stamps.items():
        if stamp is not None:
            shown = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(stamp / 1000))
            print(f"{label:<16} {shown}")
    return 0


def run_prune(args: argparse.Namespace) -> int:
    if args.decisions_days is None and args.graded_days is None and args.prompt_texts_days is None:
        raise ValueError(
            "say what to prune: --decisions-days, --graded-days and/or --prompt-texts-days"
        )
    now = time.time_ns() // 1_000_000

    def cutoff(days: float | None) -> int | None:
        if days is None:
            return None
        if not days >= 0:
            raise ValueError(f"days must be a non-negative number, got {days}")
        return now - round(days * DAY_MS)

    with Store.open(args.store) as store:
        deleted = store.prune(
            cutoff(args.decisions_days),
            cutoff(args.graded_days),
            cutoff(args.prompt_texts_days),
        )
    print(
        f"deleted {deleted['decisions']} decisions, {deleted['graded_prompts']} graded prompts, "
        f"{deleted['prompt_texts']} prompt texts"
    )
    return 0


def read_outcomes(path: str, default_source: str) -> list[Outcome]:
    """Every line checked before anything is written: a bad line is an error naming it."""
    outcomes = []
    for number, row in enumerate(read_prompts(path), start=1):
        where = f"{path}: line {number}"
        if not isinstance(row, dict):
            raise ValueError(f"{where}: expected an object with decision_id and score")
        decision_id = row.get("decision_id")
        if not isinstance(decision_id, str) or not looks_like_id(decision_id):
            raise ValueError(f"{where}: decision_id must be a decision id, got {decision_id!r}")
        try:
            score = outcome_score(row.get("score"))
        except ValueError as error:
            raise ValueError(f"{where}: {error}") from None
        source = row.get("source", default_source)
        if not isinstance(source, str) or not source:
            raise ValueError(f"{where}: source must be a non-empty string")
        outcomes.append(Outcome(decision_id, score, source))
    return outcomes


def run_feedback_import(args: argparse.Namespace) -> int:
    outcomes = read_outcomes(args.file, args.source)
    with Store.open(args.store) as store:
        unknown = store.outcomes.record_all(outcomes)  # an operator's: no owner check
    print(f"recorded {len(outcomes) - len(unknown)} outcomes from {args.file}")
    if unknown:
        shown = ", ".join(unknown[:5]) + (" ..." if len(unknown) > 5 else "")
        print(f"skipped {len(unknown)} outcomes of decisions the store does not know: {shown}")
    return 0


def run_graded_import(args: argparse.Namespace) -> int:
    models = read_models(args.models)
    rows, scores = read_scores(args.scores, models)
    embeddings = load_embeddings(args.embeddings)
    if embeddings.ndim != 2 or embeddings.shape[0] != scores.shape[0]:
        raise ValueError(
            f"{args.embeddings}: expected one row per prompt of {args.scores} "
            f"({scores.shape[0]}), got shape {embeddings.shape}"
        )
    name = args.embedding_model or recorded_embedding_model(args.embeddings)
    if not name:
        raise ValueError(
            f"name the embedding model: --embedding-model (no record beside {args.embeddings})"
        )
    prompts = []
    for i in range(len(scores)):
        try:
            prompts.append(
                GradedPrompt(
                    embedding=embeddings[i],
                    embedding_model=name,
                    grades={
                        m.model_id: model_grade(float(scores[i, j]), rows[i], m.score_key)
                        for j, m in enumerate(models)
                    },
                    source=args.source,
                    judge=args.judge or text_member(rows[i], "judge"),
                    rubric=text_member(rows[i], "rubric"),
                )
            )
        except StoreInvalid as error:  # checked before anything is written
            raise ValueError(f"{args.scores}: row {i + 1}: {error}") from None
    with Store.open(args.store) as store:
        store.graded.write(prompts)
    print(f"stored {len(prompts)} graded prompts for {len(models)} models ({name})")
    return 0


def model_grade(score: float, row: dict[str, Any], score_key: str) -> ModelGrade:
    """A grade with the answer's token counts when the row has them (as `zelvic grade`
    writes them: `tokens` -> score key -> `prompt_tokens`, `completion_tokens`)."""
    tokens = row.get("tokens")
    counts = tokens.get(score_key) if isinstance(tokens, dict) else None
    if not isinstance(counts, dict):
        return ModelGrade(score)

    def count(key: str) -> int | None:
        value = counts.get(key)
        return value if isinstance(value, int) and not isinstance(value, bool) else None

    return ModelGrade(score, count("prompt_tokens"), count("completion_tokens"))


def text_member(row: dict[str, Any], key: str) -> str | None:
    value = row.get(key)
    return value if isinstance(value, str) and value else None
