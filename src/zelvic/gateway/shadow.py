"""Shadow grading: a sampled share (`[learning] shadow_rate`) of routed chat completions is,
once the client has its whole answer, answered again by every model its decision could have
chosen (or those of them in `[learning] models`), each answer graded by the judge, and the
graded prompt (its embedding, grades, token counts, judge, rubric, decision id and text)
queued for the store, where `zelvic refit` reads it (docs/learning.md).

Nothing of it is on the client's path: the request path draws one random number; a sampled
prompt's work starts after its response was sent (the response's background), as an asyncio
task of its own, through the gateway's own upstream client. At most `max_in_flight` prompts are
graded at once and `max_queued` wait; past that a prompt is dropped (counted), never waited for.
Each prompt's grading is bounded by `timeout_seconds`; a failed or hung upstream or judge ends
it as counted failures, never as an error anyone sees.

The daily cap: a prompt is sampled only if the UTC day's shadow spend, plus what the prompts in
flight reserved, plus its own reservation stays within `daily_usd_cap`. A reservation is its
likely cost at the profile's prices (the judge's: the profile's, else `judge_cost_per_1m_*`):
every model's answer at the prompt's length (4 characters a token) and `max_tokens`, and two
judge calls on the rubric, the prompt and such an answer. What it cost (the usage, estimated
from lengths where missing) replaces it when it is done; a call that failed costs nothing, and
one whose cost is not known (cut by the timeout or by the gateway stopping, or a judge's reply
without usage) is charged its reservation, recorded as an estimated spend. So the spend passes
the cap only by what estimates undercount. The spend is recorded in the store under the client
`zelvic:shadow`, and the day's spend is read back from the store at start and every
`budget_refresh_seconds`, so a restart or another gateway sharing the store counts it too."""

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

from zelvic.gateway.config import SHADOW_CLIENT, GatewayConfig, Target
from zelvic.gateway.metrics import GatewayMetrics
from zelvic.gateway.spending import (
    CHARS_PER_TOKEN,
    Prices,
    Usage,
    estimated_usage,
    utc_day,
)
from zelvic.gateway.upstream import UpstreamClient
from zelvic.grading.calls import Caller, ChatAnswer, RetriesExhausted, RetryPolicy
from zelvic.grading.judge import TRIES as JUDGE_TRIES
from zelvic.grading.judge import Judge, ModelJudge, ask_model, make_judge
from zelvic.grading.rubric import BUILTIN_RUBRIC
from zelvic.store import GradedPrompt, ModelGrade, Spend, Store, StoreError
from zelvic.store.writer import StoreWriter

log = logging.getLogger("zelvic.gateway")

SOURCE = "shadow"  # graded prompts' source in the store
JUDGE_MAX_TOKENS = 16  # what a judge model is allowed per reply (grading.judge asks so)
JUDGE_FRAME_CHARS = 200  # the judge message's own words around the prompt and the answer


@dataclass(frozen=True)
class ShadowJob:
    """What a sampled prompt's grading needs, taken from its request."""

    decision_id: str
    prompt: str
    embedding: np.ndarray
    embedding_model: str  # the profile's, as refit selects graded prompts by it
    candidates: tuple[str, ...]
    targets: Mapping[str, Target]
    prices: Prices


@dataclass
class DailyLedger:
    """Shadow spend of one UTC day as this gateway sees it: the store's figure when last read,
    plus what this gateway settled since, plus the reservations in flight."""

    cap: float
    day: str = ""
    stored: float = 0.0
    mine_at_read: float = 0.0
    mine: float = 0.0
    reserved: float = 0.0

    @property
    def spent(self) -> float:
        return self.stored + self.mine - self.mine_at_read

    def roll(self, day: str) -> None:
        if day != self.day:
            self.day, self.stored, self.mine_at_read, self.mine = day, 0.0, 0.0, 0.0

    def reserve(self, amount: float) -> bool:
        if self.spent + self.reserved + amount > self.cap:
            return False
        self.reserved += amount
        return True

    def settle(self, reserved: float, usd: float) -> None:
        self.reserved -= reserved
        self.mine += usd


@dataclass(frozen=True)
class Charge:
    """A part's reservation: its likely usage at `prices`, spent by `model` (the candidate, or
    the judge) if the part's own cost never becomes known."""

    model: str
    usage: Usage
    prices: tuple[float, float]

    @property
    def usd(self) -> float:
        return self.usage.cost(self.prices)


@dataclass
class Costs:
    """One prompt's reservation by part ((model, "answer" | "judge")), and what each part
    settled at once it is known."""

    reserved: dict[tuple[str, str], Charge]
    settled: dict[tuple[str, str], float] = field(default_factory=dict)

    def reservation(self) -> float:
        return sum(charge.usd for charge in self.reserved.values())

    def total(self) -> float:
        """What the prompt counts against the cap: the known costs, and the reservation of
        every part whose cost is not known."""
        return sum(self.settled.get(part, c.usd) for part, c in self.reserved.items())

    def unsettled(self) -> list[tuple[tuple[str, str], Charge]]:
        return [(part, c) for part, c in self.reserved.items() if part not in self.settled]


@dataclass
class Graded:
    """One model's part of a prompt's grading, filled in as it goes."""

    answer: ChatAnswer | None = None
    score: float | None = None
    judging: bool = False


class ShadowGrading:
    def __init__(
        self,
        config: GatewayConfig,
        metrics: GatewayMetrics,
        writer: Callable[[], StoreWriter | None],
        clock: Callable[[], float] = time.time,
    ) -> None:
        self.config = config
        self.settings = config.learning
        self.metrics = metrics
        self.writer = writer
        self.clock = clock
        self.random = random.Random(self.settings.seed)
        self.ledger = DailyLedger(self.settings.daily_usd_cap or 0.0)
        self.tasks: set[asyncio.Task[None]] = set()
        self.slots: asyncio.Semaphore | None = None
        self.caller: Caller | None = None
        self.judge: Judge | None = None
        # Each logged once when it starts, never per prompt.
        self.capped_day = ""
        self.dropping = False
        self.judge_failing = False
        self.store_unread = False
        self.unpriced_judge = False
        self.broken = False

    @property
    def on(self) -> bool:
        return self.settings.shadow_rate > 0

    def start(self, upstream: UpstreamClient) -> None:
        """In the running loop, with the gateway's upstream client (its lifespan closes it)."""
        if not self.on:
            return
        self.caller = Caller(self.settings.max_in_flight, RetryPolicy(tries=1), upstream)
        self.judge = make_judge(self.config.judge, self.config, self.caller)
        self.slots = asyncio.Semaphore(self.settings.max_in_flight)

    async def close(self) -> None:
        """Stops the gradings in flight (their prompts are not stored)."""
        for task in list(self.tasks):
            task.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)

    # ---- The request path: one random number

    def sampled(self) -> bool:
        return self.on and self.random.random() < self.settings.shadow_rate

    def after(self, response: Response, job: ShadowJob) -> None:
        """Grades `job` once `response` has been sent."""
        response.background = BackgroundTask(self.offer, job)

    # ---- After the response

    async def offer(self, job: ShadowJob) -> None:
        wanted = self.settings.models
        models = [m for m in job.candidates if wanted is None or m in wanted]
        if not models or self.slots is None:
            return
        bound = self.settings.max_in_flight + self.settings.max_queued
        if len(self.tasks) >= bound:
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
        self.ledger.roll(utc_day(self.clock()))
        if not self.ledger.reserve(costs.reservation()):
            self.metrics.shadow_requests("over_cap").inc()
            if self.capped_day != self.ledger.day:
                self.capped_day = self.ledger.day
                log.warning(
                    "shadow grading: the daily cap of $%g is reached for %s (UTC): no more "
                    "prompts are sampled until the next day",
                    self.ledger.cap,
                    self.ledger.day,
                )
            return
        task = asyncio.get_running_loop().create_task(self.grade(job, models, costs))
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    def judge_prices(self, prices: Prices) -> tuple[float, float]:
        judge = self.judge
        if not isinstance(judge, ModelJudge):
            return 0.0, 0.0  # a user's grader: what it costs is not the gateway's to know
        if judge.name in prices:
            return prices[judge.name]
        price_in = self.settings.judge_cost_per_1m_input_tokens
        price_out = self.settings.judge_cost_per_1m_output_tokens
        if price_in is None and price_out is None and not self.unpriced_judge:
            self.unpriced_judge = True
            log.warning(
                "shadow grading: the judge model %s has no price (not in the profile, no "
                "learning.judge_cost_per_1m_*): its calls count as free against the daily cap",
                judge.name,
            )
        return price_in or 0.0, price_out or 0.0

    def reservation(self, job: ShadowJob, models: list[str]) -> dict[tuple[str, str], Charge]:
        prompt_tokens = -(-len(job.prompt) // CHARS_PER_TOKEN)
        answer_tokens = self.settings.max_tokens
        rubric = getattr(self.judge, "instructions", BUILTIN_RUBRIC)
        judge_prompt = -(-(len(rubric) + JUDGE_FRAME_CHARS) // CHARS_PER_TOKEN)
        judge_prompt += prompt_tokens + answer_tokens
        judge_usage = Usage(JUDGE_TRIES * judge_prompt, JUDGE_TRIES * JUDGE_MAX_TOKENS, True)
        assert self.judge is not None  # started
        judge = Charge(self.judge.name, judge_usage, self.judge_prices(job.prices))
        parts: dict[tuple[str, str], Charge] = {}
        for model in models:
            price = job.prices.get(model, (0.0, 0.0))
            parts[(model, "answer")] = Charge(
                model, Usage(prompt_tokens, answer_tokens, True), price
            )
            parts[(model, "judge")] = judge
        return parts

    async def grade(self, job: ShadowJob, models: list[str], costs: Costs) -> None:
        assert self.slots is not None
        graded = {model: Graded() for model in models}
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
                costs.settled = dict.fromkeys(costs.reserved, 0.0)
            # A call cut short (by the timeout, or the gateway stopping) or a judge's reply
            # without usage costs what nobody knows: its reservation is spent, in the store as
            # in the ledger, so that a refresh of the day's spend keeps counting it.
            for key, charge in costs.unsettled():
                if charge.usd > 0:
                    costs.settled[key] = self.spend(charge.model, charge.usage, charge.prices)
            self.ledger.settle(costs.reservation(), costs.total())
        grades = {
            model: ModelGrade(part.score, part.answer.prompt_tokens, part.answer.completion_tokens)
            for model, part in graded.items()
            if part.score is not None and part.answer is not None
        }
        writer = self.writer()
        if not grades or writer is None:
            self.metrics.shadow_requests("failed").inc()
            return
        assert self.judge is not None
        writer.put(
            GradedPrompt(
                embedding=np.asarray(job.embedding, dtype=np.float32),
                embedding_model=job.embedding_model,
                grades=grades,
                source=SOURCE,
                judge=self.judge.name,
                rubric=self.judge.rubric,
                decision_id=job.decision_id,
                text=job.prompt,
            )
        )
        self.metrics.shadow_requests("graded").inc()

    async def grade_one(self, job: ShadowJob, model: str, part: Graded, costs: Costs) -> None:
        """One candidate's answer and its grade; its costs settled as each call ends."""
        assert self.caller is not None and self.judge is not None
        try:
            _, answer = await ask_model(
                self.caller, job.targets[model], job.prompt, self.settings.max_tokens
            )
        except RetriesExhausted:
            answer = None
        if answer is None or answer.content is None:
            costs.settled[(model, "answer")] = 0.0  # a refusal or a failure is not billed
            costs.settled[(model, "judge")] = 0.0
            return
        part.answer = answer
        usage = (
            Usage(answer.prompt_tokens, answer.completion_tokens)
            if answer.prompt_tokens is not None and answer.completion_tokens is not None
            else estimated_usage(len(job.prompt), len(answer.content))
        )
        costs.settled[(model, "answer")] = self.spend(model, usage, job.prices.get(model))
        part.judging = True
        try:
            judgement = await self.judge.grade(job.prompt, answer.content, model)
        except RetriesExhausted:
            part.judging = False
            costs.settled[(model, "judge")] = 0.0  # a failed call is not billed
            self.judge_failed("failed")
            return
        part.judging = False
        if judgement.prompt_tokens or judgement.completion_tokens:
            used = Usage(judgement.prompt_tokens, judgement.completion_tokens)
            costs.settled[(model, "judge")] = self.spend(
                self.judge.name, used, self.judge_prices(job.prices)
            )
        elif not isinstance(self.judge, ModelJudge) or not (
            judgement.unparseable or judgement.score is not None
        ):
            costs.settled[(model, "judge")] = 0.0  # a user's grader, or no completion at all
        # A judge model that replied without usage keeps its reservation as its cost.
        if judgement.score is None:
            self.judge_failed("unparseable" if judgement.unparseable else "failed")
            return
        part.score = judgement.score
        if self.judge_failing:
            self.judge_failing = False
            log.warning("shadow grading: the judge %s grades again", self.judge.name)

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

    def spend(self, model: str, usage: Usage, prices: tuple[float, float] | None) -> float:
        usd = usage.cost(prices or (0.0, 0.0))
        self.metrics.shadow_spend_usd.inc(usd)
        writer = self.writer()
        if writer is not None:
            writer.put(
                Spend(
                    SHADOW_CLIENT, model, utc_day(self.clock()), usd, usage.prompt_tokens,
                    usage.completion_tokens, 1, int(usage.estimated),
                )
            )  # fmt: skip
        return usd

    # ---- The day's spend from the store

    async def refresh(self) -> None:
        """Reads the day's shadow spend from the store, through the writer (behind this
        gateway's own spend queued before the read)."""
        writer = self.writer()
        if writer is None or not self.on:
            return
        self.ledger.roll(utc_day(self.clock()))
        day, mine = self.ledger.day, self.ledger.mine
        future = writer.put_read(lambda store: shadow_total(store, day))
        try:
            stored = await asyncio.wait_for(asyncio.wrap_future(future), timeout=10.0)
        except (StoreError, TimeoutError) as error:
            if not self.store_unread:
                self.store_unread = True
                log.warning(
                    "shadow grading: the day's spend cannot be read from the store (%s); the "
                    "cap counts this gateway's own spend meanwhile",
                    error,
                )
            return
        self.store_unread = False
        if self.ledger.day == day:
            self.ledger.stored, self.ledger.mine_at_read = stored, mine


def shadow_total(store: Store, day: str) -> float:
    return store.client_spend(SHADOW_CLIENT, day)
