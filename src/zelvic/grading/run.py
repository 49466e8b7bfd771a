"""A grading run: every prompt answered by every model, each answer judged, each finished prompt
appended to the output at once. At most `prompts_in_flight` prompts are worked on together
(and each upstream takes `concurrency` calls at a time); with `max_usd`, no prompt is started
whose likely cost (the dearest finished prompt's, for it and for each one in flight) would take
the spend past the cap."""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from zelvic.calling.calls import Caller
from zelvic.calling.endpoints import Target
from zelvic.calling.retries import RetryPolicy
from zelvic.config.settings import ConfigError, GatewayConfig
from zelvic.grading.judge import Judge, ModelJudge, answer_and_judge, make_judge
from zelvic.grading.results import INDEX, appending, finished_indices, finished_rows, ungraded_path
from zelvic.toolkit.data import CandidateModel, prompt_texts


@dataclass(frozen=True)
class GradeSettings:
    concurrency: int = 4  # calls at a time to each upstream
    prompts_in_flight: int = 8
    max_usd: float | None = None
    max_tokens: int | None = None  # of each answer; the upstream's default when None
    retry: RetryPolicy = field(default_factory=RetryPolicy)


@dataclass
class GradeSummary:
    prompts: int
    resumed: int = 0  # prompts finished by an earlier run
    graded: int = 0  # by this run, every answer graded
    ungraded: int = 0  # by this run, some answer not graded
    spent_usd: float = 0.0  # by every run, on finished prompts and on this run's calls
    stopped_at_cap: bool = False


def cost_usd(model: CandidateModel | None, prompt_tokens: int | None, output: int | None) -> float:
    if model is None:
        return 0.0
    return (
        (prompt_tokens or 0) * model.cost_per_1m_input_tokens
        + (output or 0) * model.cost_per_1m_output_tokens
    ) / 1e6


class Grader:
    def __init__(
        self,
        models: list[CandidateModel],
        targets: dict[str, Target],
        judge: Judge,
        judge_prices: CandidateModel | None,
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
            return {"score": None, "reason": judged.reason, "tokens": None, "cost": 0.0}
        cost = self.spend(cost_usd(model, answer.prompt_tokens, answer.completion_tokens))
        judged_cost = cost_usd(
            self.judge_prices, judgement.prompt_tokens, judgement.completion_tokens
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


async def grade(
    rows: list[dict[str, Any]],
    models: list[CandidateModel],
    config: GatewayConfig,
    output: str,
    settings: GradeSettings,
    on_prompt: Callable[[GradeSummary], None] = lambda summary: None,
) -> GradeSummary:
    """Grades the rows not yet in `output` (or in its file of ungraded prompts), appending each
    as it finishes; returns what was done. A call that keeps failing stops the run with
    `RetriesExhausted` after the prompts finished so far are written."""
    texts = prompt_texts(rows)
    targets = config.targets(m.model_id for m in models)
    summary = GradeSummary(prompts=len(rows))
    done: set[int] = set()
    dearest: float | None = None  # the cost of the dearest finished prompt
    for path in (output, ungraded_path(output)):
        finished = finished_rows(path)
        done |= finished_indices(finished, texts, path)
        for row in finished:
            cost = float(row.get("cost_usd", 0.0))
            summary.spent_usd += cost
            dearest = max(dearest or 0.0, cost)
    summary.resumed = len(done)
    todo = [index for index in range(len(rows)) if index not in done]

    if config.judge is None:
        raise ConfigError(f"{config.source}: no [judge] table: add judge.model or judge.url")
    caller = Caller(settings.concurrency, settings.retry)
    judge = make_judge(config.judge, caller)
    priced = {m.model_id: m for m in models}
    judge_prices = priced.get(judge.name) if isinstance(judge, ModelJudge) else None
    grader = Grader(models, targets, judge, judge_prices, caller, settings, summary)

    def affordable(in_flight: int) -> bool:
        cap = settings.max_usd
        if cap is None:
            return True
        if dearest is None:  # nothing to estimate from yet: one prompt at a time
            return in_flight == 0 and summary.spent_usd < cap
        return summary.spent_usd + dearest * (in_flight + 1) <= cap

    running: set[asyncio.Task[dict[str, Any]]] = set()
    try:
        with appending(output) as appender:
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
                failed = [task for task in finished_tasks if task.exception() is not None]
                for task in finished_tasks - set(failed):  # what finished is kept first
                    row = task.result()
                    appender.write(row)
                    dearest = max(dearest or 0.0, row["cost_usd"])
                    if row.get("ungraded"):
                        summary.ungraded += 1
                    else:
                        summary.graded += 1
                    on_prompt(summary)
                if failed:
                    failed[0].result()  # raises the call's error
    finally:
        for task in running:
            task.cancel()
        await asyncio.gather(*running, return_exceptions=True)
        await caller.close()
    return summary
