"""Shadow grading: a sampled share (`[learning] shadow_rate`) of routed chat completions is,
once the client has its whole answer, answered again by every model its decision could have
chosen (or those of them in `[learning] models`), each answer graded by the judge, and the
graded prompt (its embedding, grades, token counts, judge, rubric, decision id and text)
queued for the store, where refits read it (docs/learning.md).

Nothing of it is on the client's path: the request path draws one random number; a sampled
prompt's work starts after its response was sent (the response's background), as an asyncio
task of its own, through the gateway's own upstream client. At most `max_in_flight` prompts are
graded at once and `max_queued` wait; past that a prompt is dropped (counted), never waited for.
Each prompt's grading is bounded by `timeout_seconds`; a failed or hung upstream or judge ends
it as counted failures, never as an error anyone sees.

The daily cap: shadow grading is the client `zelvic:shadow` of the gateway's budgets, with
`daily_usd_cap` as its daily budget (shared across gateways through the store, as any budget). A
prompt is sampled only if its whole reservation fits: every model's answer at the prompt's
estimated tokens and `max_tokens`, and the judge's calls on the rubric, the prompt and such an
answer, at the profile's prices (the judge's: the profile's, else `[judge]`'s, else
`judge_cost_per_1m_*`). What it cost (the usage, estimated from lengths where missing) is spent
as each call ends; a call that failed costs nothing, and one whose cost is not known (cut by the
timeout or by the gateway stopping, or a judge's reply without usage) is spent at its
reservation. So the spend passes the cap only by what estimates undercount.

Fairness: the cap is split evenly between the clients whose prompts this gateway sampled today
or yesterday, so one client's traffic cannot choose what the whole shadow budget grades; a
client's prompt is graded only while its own prompts' shadow spend of the day stays within its
part (counted as `over_share` otherwise)."""

from __future__ import annotations

import asyncio
import logging
import random
import time
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field

import numpy as np
from starlette.background import BackgroundTask
from starlette.responses import Response

from zelvic.calling.calls import Caller, ChatAnswer, RetriesExhausted
from zelvic.calling.client import UpstreamClient
from zelvic.calling.endpoints import Target
from zelvic.calling.money import FREE, Price, Prices, nanos
from zelvic.calling.retries import RetryPolicy
from zelvic.calling.usage import Usage, counted_usage, text_tokens
from zelvic.config.settings import SHADOW_CLIENT, SHADOW_SOURCE, JudgeSettings, ShadowSettings
from zelvic.gateway.budgets import Budgets
from zelvic.gateway.ledger import Hold, utc_day
from zelvic.gateway.metrics import GatewayMetrics
from zelvic.gateway.storelink import StoreLink
from zelvic.grading.judge import TRIES as JUDGE_TRIES
from zelvic.grading.judge import Judge, ask_model, make_judge
from zelvic.grading.rubric import BUILTIN_RUBRIC, judge_messages
from zelvic.store import GradedPrompt, ModelGrade

log = logging.getLogger("zelvic.gateway")

JUDGE_MAX_TOKENS = 16  # what a judge model is allowed per reply (grading.judge asks so)


@dataclass(frozen=True)
class ShadowJob:
    """What a sampled prompt's grading needs, taken from its request."""

    decision_id: str
    client: str  # whose routed prompt it is
    prompt: str
    embedding: np.ndarray
    embedding_model: str  # the profile's, as refit selects graded prompts by it
    candidates: tuple[str, ...]
    targets: Mapping[str, Target]
    prices: Prices


@dataclass(frozen=True)
class Charge:
    """A part's reservation: its likely usage at `price`, spent by `model` (the candidate, or
    the judge) if the part's own cost never becomes known."""

    model: str
    usage: Usage
    price: Price

    @property
    def cost(self) -> int:
        return self.price.cost(self.usage)


@dataclass
class Costs:
    """One prompt's reservation by part ((model, "answer" | "judge")), and what each part
    settled at once it is known."""

    reserved: dict[tuple[str, str], Charge]
    settled: dict[tuple[str, str], int] = field(default_factory=dict)

    def reservation(self) -> int:
        return sum(charge.cost for charge in self.reserved.values())

    def total(self) -> int:
        return sum(self.settled.get(part, c.cost) for part, c in self.reserved.items())

    def unsettled(self) -> list[tuple[tuple[str, str], Charge]]:
        return [(part, c) for part, c in self.reserved.items() if part not in self.settled]


@dataclass
class Grading:
    """One model's part of a prompt's grading, filled in as it goes."""

    answer: ChatAnswer | None = None
    score: float | None = None
    judging: bool = False


@dataclass
class DayShares:
    """What each client's prompts spent on shadow grading here today, and the clients whose
    prompts were sampled yesterday: the cap is split between both, so a client that comes first
    in the day cannot take what the others of yesterday will want."""

    day: str = ""
    spent: dict[str, int] = field(default_factory=dict)
    yesterday: frozenset[str] = frozenset()

    def roll(self, day: str) -> None:
        if day != self.day:
            self.yesterday = frozenset(self.spent)
            self.day, self.spent = day, {}

    def part(self, cap: int) -> int:
        """Each client's part of the day's cap."""
        return cap // max(1, len(self.yesterday | self.spent.keys()))


class ShadowGrading:
    def __init__(
        self,
        settings: ShadowSettings,
        judge: JudgeSettings | None,
        budgets: Budgets,
        link: StoreLink,
        metrics: GatewayMetrics,
        clock: Callable[[], float] = time.time,
    ) -> None:
        self.settings = settings
        self.judge_settings = judge
        self.budgets = budgets
        self.link = link
        self.metrics = metrics
        self.clock = clock
        self.random = random.Random(settings.seed)
        self.shares = DayShares()
        self.tasks: set[asyncio.Task[None]] = set()
        self.offering = 0  # sampled prompts waiting for the cap's answer
        self.slots: asyncio.Semaphore | None = None
        self.caller: Caller | None = None
        self.judge: Judge | None = None
        # Each logged once when it starts, never per prompt.
        self.capped_day = ""
        self.dropping = False
        self.judge_failing = False
        self.unpriced_judge = False
        self.broken = False

    @property
    def on(self) -> bool:
        return self.settings.on

    def start(self, upstream: UpstreamClient) -> None:
        """In the running loop, with the gateway's upstream client (its lifespan closes it)."""
        if not self.on or self.judge_settings is None:
            return
        self.caller = Caller(self.settings.max_in_flight, RetryPolicy(tries=1), upstream)
        self.judge = make_judge(self.judge_settings, self.caller)
        self.slots = asyncio.Semaphore(self.settings.max_in_flight)

    async def close(self) -> None:
        """Stops the gradings in flight (their prompts are not stored)."""
        for task in list(self.tasks):
            task.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)

    # ---- The request path: one random number

    def sampled(self) -> bool:
        return self.on and self.random.random() < self.settings.rate

    def after(self, response: Response, job: ShadowJob) -> None:
        """Grades `job` once `response` has been sent."""
        self.shares.roll(utc_day(self.clock()))
        self.shares.spent.setdefault(job.client, 0)
        response.background = BackgroundTask(self.offer, job)

    # ---- After the response

    async def offer(self, job: ShadowJob) -> None:
        wanted = self.settings.models
        models = [m for m in job.candidates if wanted is None or m in wanted]
        if not models or self.slots is None:
            return
        bound = self.settings.max_in_flight + self.settings.max_queued
        if len(self.tasks) + self.offering >= bound:
            self.metrics.shadow_requests("dropped").inc()
            if not self.dropping:
                self.dropping = True
                log.warning(
                    "shadow grading: %d prompts in flight and waiting, sampled prompts are "
                    "dropped until there is room",
                    bound,
                )
            return
        self.dropping = False
        costs = Costs(self.reservation(job, models))
        amount = costs.reservation()
        self.offering += 1  # while it waits for the cap (a take from the store), it has room
        try:
            hold = await self.budgets.hold_whole(SHADOW_CLIENT, amount)
        finally:
            self.offering -= 1
        if hold is None:
            self.over_cap()
            return
        if not self.fair(job.client, amount):
            hold.release()
            self.metrics.shadow_requests("over_share").inc()
            return
        task = asyncio.get_running_loop().create_task(self.grade(job, models, costs, hold))
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    def fair(self, client: str, amount: int) -> bool:
        """Whether `client`'s prompts may spend `amount` more today within their part of the
        cap (the cap split evenly between the day's clients)."""
        self.shares.roll(utc_day(self.clock()))
        spent = self.shares.spent.setdefault(client, 0)
        return spent + amount <= self.shares.part(nanos(self.settings.daily_usd_cap))

    def over_cap(self) -> None:
        self.metrics.shadow_requests("over_cap").inc()
        day = utc_day(self.clock())
        if self.capped_day != day:
            self.capped_day = day
            log.warning(
                "shadow grading: the daily cap of $%g is reached for %s (UTC): no more prompts "
                "are sampled until the next day",
                self.settings.daily_usd_cap,
                day,
            )

    def judge_price(self, prices: Prices) -> Price:
        judge = self.judge_settings
        if judge is None or judge.target is None:
            return FREE  # a user's grader: what it costs is not the gateway's to know
        if judge.name in prices:
            return prices[judge.name]
        price_in = judge.cost_per_1m_input_tokens
        price_out = judge.cost_per_1m_output_tokens
        if price_in is None and price_out is None:
            price_in = self.settings.judge_cost_per_1m_input_tokens
            price_out = self.settings.judge_cost_per_1m_output_tokens
        if price_in is None and price_out is None and not self.unpriced_judge:
            self.unpriced_judge = True
            log.warning(
                "shadow grading: the judge model %s has no price (not in the profile, no "
                "judge.cost_per_1m_*): its calls count as free against the daily cap",
                judge.name,
            )
        return Price.per_million(price_in or 0.0, price_out or 0.0)

    def reservation(self, job: ShadowJob, models: list[str]) -> dict[tuple[str, str], Charge]:
        prompt_tokens = text_tokens(job.prompt)
        answer_tokens = self.settings.max_tokens
        rubric = getattr(self.judge, "instructions", BUILTIN_RUBRIC)
        # The judge's messages around the prompt and the answer: the rubric and their framing.
        frame = sum(text_tokens(m["content"]) for m in judge_messages(rubric, "", ""))
        judge_prompt = frame + prompt_tokens + answer_tokens
        judge_usage = Usage(JUDGE_TRIES * judge_prompt, JUDGE_TRIES * JUDGE_MAX_TOKENS, True)
        assert self.judge is not None  # started
        judge = Charge(self.judge.name, judge_usage, self.judge_price(job.prices))
        parts: dict[tuple[str, str], Charge] = {}
        for model in models:
            price = job.prices.get(model, FREE)
            usage = Usage(prompt_tokens, answer_tokens, True)
            parts[(model, "answer")] = Charge(model, usage, price)
            parts[(model, "judge")] = judge
        return parts

    async def grade(self, job: ShadowJob, models: list[str], costs: Costs, hold: Hold) -> None:
        assert self.slots is not None
        graded = {model: Grading() for model in models}
        started = False
        try:
            async with self.slots:
                started = True
                async with asyncio.timeout(self.settings.timeout_seconds):
                    results = await asyncio.gather(
                        *(self.grade_one(job, model, graded[model], costs) for model in models),
                        return_exceptions=True,
                    )
            for model, result in zip(models, results, strict=True):
                if isinstance(result, Exception):  # a fault of the gateway's, never expected
                    self.broke(model, result)
        except TimeoutError:
            for part in graded.values():
                if part.judging:
                    self.judge_failed("failed")
        finally:
            if not started:  # stopped while waiting for its turn: it asked nobody anything
                costs.settled = dict.fromkeys(costs.reserved, 0)
            # A call cut short (by the timeout, or the gateway stopping) or a judge's reply
            # without usage costs what nobody knows: its reservation is spent.
            for key, charge in costs.unsettled():
                if charge.cost > 0:
                    costs.settled[key] = self.spend(job, charge.model, charge.usage, charge.price)
            hold.release()
        grades = {
            model: ModelGrade(part.score, part.answer.prompt_tokens, part.answer.completion_tokens)
            for model, part in graded.items()
            if part.score is not None and part.answer is not None
        }
        if not grades or not self.link.on:
            self.metrics.shadow_requests("failed").inc()
            return
        assert self.judge is not None
        self.link.put(
            GradedPrompt(
                embedding=np.asarray(job.embedding, dtype=np.float32),
                embedding_model=job.embedding_model,
                grades=grades,
                source=SHADOW_SOURCE,
                judge=self.judge.name,
                rubric=self.judge.rubric,
                decision_id=job.decision_id,
                text=job.prompt,
            )
        )
        self.metrics.shadow_requests("graded").inc()

    async def grade_one(self, job: ShadowJob, model: str, part: Grading, costs: Costs) -> None:
        """One candidate's answer and its grade; its costs spent as each call ends."""
        assert self.caller is not None and self.judge is not None
        try:
            _, answer = await ask_model(
                self.caller, job.targets[model], job.prompt, self.settings.max_tokens
            )
        except RetriesExhausted:
            answer = None
        if answer is None or answer.content is None:
            costs.settled[(model, "answer")] = 0  # a refusal or a failure is not billed
            costs.settled[(model, "judge")] = 0
            return
        part.answer = answer
        reserved = costs.reserved[(model, "answer")]
        usage = counted_usage(
            answer.usage, reserved.usage.prompt_tokens, text_tokens(answer.content)
        )
        costs.settled[(model, "answer")] = self.spend(job, model, usage, reserved.price)
        part.judging = True
        try:
            judgement = await self.judge.grade(job.prompt, answer.content, model)
        except RetriesExhausted:
            part.judging = False
            costs.settled[(model, "judge")] = 0  # a failed call is not billed
            self.judge_failed("failed")
            return
        part.judging = False
        judge_charge = costs.reserved[(model, "judge")]
        if judgement.prompt_tokens or judgement.completion_tokens:
            used = Usage(judgement.prompt_tokens, judgement.completion_tokens)
            costs.settled[(model, "judge")] = self.spend(
                job, self.judge.name, used, judge_charge.price
            )
        elif (
            self.judge_settings is None
            or self.judge_settings.target is None
            or not (judgement.unparseable or judgement.score is not None)
        ):
            costs.settled[(model, "judge")] = 0  # a user's grader, or no completion at all
        # A judge model that replied without usage keeps its reservation as its cost.
        if judgement.score is None:
            self.judge_failed("unparseable" if judgement.unparseable else "failed")
            return
        part.score = judgement.score
        if self.judge_failing:
            self.judge_failing = False
            log.warning("shadow grading: the judge %s grades again", self.judge.name)

    def spend(self, job: ShadowJob, model: str, usage: Usage, price: Price) -> int:
        cost = price.cost(usage)
        self.budgets.spend(SHADOW_CLIENT, model, usage, cost)
        self.shares.roll(utc_day(self.clock()))
        self.shares.spent[job.client] = self.shares.spent.get(job.client, 0) + cost
        return cost

    def broke(self, model: str, error: Exception) -> None:
        """An answer's grading ended by an error nothing handles: logged once, with where it
        came from (its prompt is never part of the line)."""
        if not self.broken:
            self.broken = True
            log.error(
                "shadow grading: grading %s's answer failed (%s: %s); later such failures "
                "are only counted (as failed prompts when nothing is graded)",
                model,
                type(error).__name__,
                error,
                exc_info=(type(error), error, error.__traceback__),
            )

    def judge_failed(self, kind: str) -> None:
        self.metrics.shadow_judge_failures(kind).inc()
        if not self.judge_failing:
            self.judge_failing = True
            log.warning(
                "shadow grading: the judge %s left an answer ungraded (%s); its failures are "
                "counted in zelvic_gateway_shadow_judge_failures until it grades again",
                getattr(self.judge, "name", "?"),
                kind,
            )
