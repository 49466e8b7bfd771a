"""A grading run: every prompt answered by every model, each answer judged, each finished prompt
appended to the output at once. At most `prompts_in_flight` prompts are worked on together
(and each upstream takes `concurrency` calls at a time); with `max_usd`, no prompt is started
whose likely cost (the dearest finished prompt's, for it and for each one in flight) would take
the spend past the cap. A model (or the judge) that gives no completion to any of its first
calls stops the run: it is misnamed or unknown to its upstream, and every prompt graded past
that point would only be ungraded."""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from zelvic.calling.calls import Caller
from zelvic.calling.endpoints import Target
from zelvic.calling.retries import RetryPolicy
from zelvic.config.settings import GatewayConfig
from zelvic.grading.judge import HttpJudge, Judge, answer_and_judge, make_judge, required_judge
from zelvic.grading.results import INDEX, appending, finished_indices, finished_rows, ungraded_path
from zelvic.profiles import PricedModel
from zelvic.toolkit.data import CandidateModel, prompt_texts

# A model whose first calls all give no completion stops the run (after all of its calls when
# a run makes fewer): enough to tell a model its upstream does not know from a passing refusal.
FAILING_CALLS = 3


@dataclass(frozen=True)
class GradeSettings:
    concurrency: int = 4  # calls at a time to each upstream
    prompts_in_flight: int = 8
    max_usd: float | None = None
    max_tokens: int | None = None  # of each answer; the upstream's default when None
    retry: RetryPolicy = field(default_factory=RetryPolicy)
    regrade_ungraded: bool = False  # grade the prompts of NAME.ungraded.jsonl again


@dataclass
class GradeSummary:
    prompts: int
    resumed: int = 0  # prompts finished by an earlier run (and not graded again now)
    graded: int = 0  # by this run, every answer graded
    ungraded: int = 0  # by this run, some answer not graded
    spent_usd: float = 0.0  # by every run, on finished prompts and on this run's calls
    stopped_at_cap: bool = False
    ungraded_left: int = 0  # prompts with an ungraded answer and no graded row, after the run


class ModelFailing(RuntimeError):
    """A model or the judge gave no completion to any of its first calls."""


@dataclass(frozen=True)
class TokenPrices:
    """USD per million tokens, of the prompt and of the completion."""

    input: float
    output: float

    @classmethod
    def of(cls, model: PricedModel) -> TokenPrices:
        return cls(model.cost_per_1m_input_tokens, model.cost_per_1m_output_tokens)

    def cost(self, prompt_tokens: int | None, completion_tokens: int | None) -> float:
        return ((prompt_tokens or 0) * self.input + (completion_tokens or 0) * self.output) / 1e6


def judge_prices(config: GatewayConfig, models: list[CandidateModel]) -> TokenPrices | None:
    """The judge model's prices: the models file's when the judge is one of its models, else the
    `[judge]` table's; None for a judge model without either (its calls count as free) and for
    a user's grader, whose cost is not the run's to know."""
    settings = config.judge
    if settings is None or settings.target is None:
        return None
    for model in models:
        if model.model_id == settings.name:
            return TokenPrices.of(model)
    given = (settings.cost_per_1m_input_tokens, settings.cost_per_1m_output_tokens)
    if given == (None, None):
        return None
    return TokenPrices(given[0] or 0.0, given[1] or 0.0)


@dataclass
class CallRecord:
    """What a model (or the judge) answered this run: its calls, how many gave a completion,
    and the statuses of those that gave none."""

    calls: int = 0
    answered: int = 0
    statuses: set[int] = field(default_factory=set)

    def note(self, status: int | None) -> None:
        """One call: None when it gave a completion, else the status it came with."""
        self.calls += 1
        if status is None:
            self.answered += 1
        else:
            self.statuses.add(status)

    def failing(self, planned: int) -> bool:
        """No completion from the first `FAILING_CALLS` calls (or all `planned`, when fewer)."""
        return self.answered == 0 and self.calls >= min(FAILING_CALLS, max(planned, 1))

    def describe(self) -> str:
        """ "answered 404 to each of its 3 calls", for an error."""
        statuses = ", ".join(str(status) for status in sorted(self.statuses))
        calls = "its only call" if self.calls == 1 else f"each of its {self.calls} calls"
        return f"answered {statuses} to {calls}"


class Grader:
    def __init__(
        self,
        models: list[CandidateModel],
        targets: dict[str, Target],
        judge: Judge,
        judge_prices: TokenPrices | None,
        caller: Caller,
        settings: GradeSettings,
        summary: GradeSummary,
    ) -> None:
        self.models = models
        self.targets = targets
        self.judge = judge
        self.judge_prices = judge_prices
        self.caller = caller
        self.settings = settings
        self.summary = summary
        self.records = {m.model_id: CallRecord() for m in models}
        self.judge_record = CallRecord()

    def spend(self, amount: float) -> float:
        self.summary.spent_usd += amount
        return amount

    async def grade_answer(self, model: CandidateModel, text: str) -> dict[str, Any]:
        """One model's answer and its grade: `score` (None when ungraded, with `reason`), the
        answer's `tokens` and the `cost` of answering and judging."""
        judged = await answer_and_judge(
            self.caller, self.judge, self.targets[model.model_id], text, self.settings.max_tokens
        )
        answer, judgement = judged.answer, judged.judgement
        if answer is None or judgement is None:
            self.records[model.model_id].note(judged.status)
            return {"score": None, "reason": judged.reason, "tokens": None, "cost": 0.0}
        self.records[model.model_id].note(None)
        self.judge_record.note(judgement.status)
        cost = self.spend(
            TokenPrices.of(model).cost(answer.prompt_tokens, answer.completion_tokens)
        )
        judged_cost = 0.0
        if self.judge_prices is not None:
            judged_cost = self.judge_prices.cost(
                judgement.prompt_tokens, judgement.completion_tokens
            )
        tokens = {
            "prompt_tokens": answer.prompt_tokens,
            "completion_tokens": answer.completion_tokens,
        }
        return {
            "score": judgement.score,
            "reason": judgement.reason,
            "tokens": tokens,
            "cost": cost + self.spend(judged_cost),
        }

    async def grade_prompt(self, index: int, row: dict[str, Any]) -> dict[str, Any]:
        text = row["prompt"]
        results = await asyncio.gather(*(self.grade_answer(m, text) for m in self.models))
        scores, tokens, ungraded = {}, {}, {}
        for model, result in zip(self.models, results, strict=True):
            if result["tokens"] is not None:
                tokens[model.score_key] = result["tokens"]
            if result["score"] is None:
                ungraded[model.score_key] = result["reason"]
            else:
                scores[model.score_key] = result["score"]
        graded = {
            **row,
            "scores": scores,
            "tokens": tokens,
            "judge": self.judge.name,
            "rubric": self.judge.rubric,
            "cost_usd": sum(result["cost"] for result in results),
            INDEX: index,
        }
        if ungraded:
            graded["ungraded"] = ungraded
        return graded

    def unproven(self) -> bool:
        """Whether a model or the judge was called and has given no completion yet."""
        records = [*self.records.values(), self.judge_record]
        return any(record.calls and not record.answered for record in records)

    def failing(self, planned: int) -> str | None:
        """Why the run must stop, when a model or the judge gave no completion to any of its
        first calls; `planned`: the prompts the run means to grade."""
        for model in self.models:
            record = self.records[model.model_id]
            if record.failing(planned):
                upstream = self.targets[model.model_id].endpoint.name
                return (
                    f"{model.model_id} {record.describe()}, without a completion: is it a "
                    f"model its upstream ('{upstream}') knows by this id?"
                )
        record = self.judge_record
        if not record.failing(planned):
            return None
        if isinstance(self.judge, HttpJudge):
            return f"the grader {self.judge.name} {record.describe()}: check judge.url"
        return (
            f"the judge {self.judge.name} {record.describe()}, without a completion: check "
            "judge.model and its upstream"
        )


async def grade(
    rows: list[dict[str, Any]],
    models: list[CandidateModel],
    config: GatewayConfig,
    output: str,
    settings: GradeSettings,
    on_prompt: Callable[[GradeSummary], None] = lambda summary: None,
) -> GradeSummary:
    """Grades the rows not yet in `output` (nor in its file of ungraded prompts, unless
    `settings.regrade_ungraded`), appending each as it finishes; returns what was done. A call
    that keeps failing stops the run with `RetriesExhausted` after the prompts finished so far
    are written; a model (or the judge) that answers none of its first calls stops it with
    `ModelFailing`. Prompts with an ungraded answer are held back while some model or the judge
    has given no completion yet: a stop meanwhile leaves them unwritten, for a rerun to grade."""
    texts = prompt_texts(rows)
    targets = config.targets(m.model_id for m in models)
    summary = GradeSummary(prompts=len(rows))
    dearest: float | None = None  # the cost of the dearest finished prompt
    written: dict[str, set[int]] = {}  # prompts in each file, by index
    for path in (output, ungraded_path(output)):
        finished = finished_rows(path)
        written[path] = finished_indices(finished, texts, path)
        for row in finished:
            cost = float(row.get("cost_usd", 0.0))
            summary.spent_usd += cost
            dearest = max(dearest or 0.0, cost)
    in_output, in_ungraded = written[output], written[ungraded_path(output)]
    done = in_output if settings.regrade_ungraded else in_output | in_ungraded
    summary.resumed = len(done)
    todo = [index for index in range(len(rows)) if index not in done]

    def affordable(in_flight: int) -> bool:
        cap = settings.max_usd
        if cap is None:
            return True
        if dearest is None:  # nothing to estimate from yet: one prompt at a time
            return in_flight == 0 and summary.spent_usd < cap
        return summary.spent_usd + dearest * (in_flight + 1) <= cap

    running: set[asyncio.Task[dict[str, Any]]] = set()
    # Prompts with an ungraded answer, held back while a model (or the judge) has given no
    # completion yet: should it never give one, the run stops and they are graded again later.
    held: list[dict[str, Any]] = []
    caller = Caller(settings.concurrency, settings.retry)
    try:
        judge = make_judge(required_judge(config), caller)
        prices = judge_prices(config, models)
        grader = Grader(models, targets, judge, prices, caller, settings, summary)
        with appending(output) as appender:

            def keep(row: dict[str, Any]) -> None:
                appender.write(row)
                if row.get("ungraded"):
                    summary.ungraded += 1
                    in_ungraded.add(row[INDEX])
                else:
                    summary.graded += 1
                    in_output.add(row[INDEX])
                on_prompt(summary)

            on_prompt(summary)
            next_todo = 0
            while True:
                while next_todo < len(todo) and len(running) < settings.prompts_in_flight:
                    if not affordable(len(running)):
                        # Without an estimate yet, wait for the prompt in flight to give one.
                        summary.stopped_at_cap = dearest is not None or not running
                        break
                    index = todo[next_todo]
                    next_todo += 1
                    running.add(asyncio.create_task(grader.grade_prompt(index, rows[index])))
                if summary.stopped_at_cap and next_todo < len(todo):
                    todo = todo[:next_todo]  # start nothing more
                if not running:
                    break
                finished_tasks, running = await asyncio.wait(
                    running, return_when=asyncio.FIRST_COMPLETED
                )
                why = grader.failing(len(todo))
                if why is not None:
                    raise ModelFailing(stopped(why, summary, output))
                failed = [task for task in finished_tasks if task.exception() is not None]
                # (A prompt graded whole proves every model and the judge: it is never held.)
                for task in finished_tasks - set(failed):
                    held.append(task.result())
                    dearest = max(dearest or 0.0, task.result()["cost_usd"])
                if not grader.unproven():
                    for row in held:
                        keep(row)
                    held.clear()
                if failed:  # what finished is kept first (but what is held back)
                    failed[0].result()  # raises the call's error
            for row in held:  # every model answered or the judge graded too few to tell
                keep(row)
    finally:
        for task in running:
            task.cancel()
        await asyncio.gather(*running, return_exceptions=True)
        await caller.close()
        summary.ungraded_left = len(in_ungraded - in_output)
    return summary


def stopped(why: str, summary: GradeSummary, output: str) -> str:
    """The one line that says why a run stopped, and what to do with what it wrote."""
    if not summary.ungraded:
        return f"stopped: {why}"
    went = "1 prompt" if summary.ungraded == 1 else f"{summary.ungraded} prompts"
    return (
        f"stopped: {why} ({went} went to {ungraded_path(output)} before: once it is fixed, "
        "run again with --regrade-ungraded)"
    )
