"""Who grades an answer: a model of the gateway's upstreams with a rubric, or the user's own
grader over HTTP. Either gives a score in [0, 1] or None (ungraded), never a made-up 0: a
reply that does not parse is asked for once more, then left ungraded."""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any, Protocol

from zelvic.calling.calls import Caller, ChatAnswer, chat_answer
from zelvic.calling.endpoints import Target
from zelvic.config.settings import GatewayConfig, JudgeSettings
from zelvic.grading.rubric import BUILTIN_RUBRIC, judge_messages, parse_score, rubric_name
from zelvic.store.records import outcome_score

TRIES = 2  # a reply that does not parse gets one more try


@dataclass(frozen=True)
class Judgement:
    """A score, or None with the reason the answer stays ungraded; the judge's own tokens."""

    score: float | None
    reason: str = ""
    prompt_tokens: int = 0
    completion_tokens: int = 0
    unparseable: bool = False  # ungraded because the reply was no score (else: a failed call)
    status: int | None = None  # of the last call that gave no reply to read, when ungraded so


class Judge(Protocol):
    name: str  # the judge model's id, or the grader's URL
    rubric: str | None  # how the rubric is named in a graded prompt's record

    async def grade(self, prompt: str, answer: str, model_id: str) -> Judgement: ...


class ModelJudge:
    def __init__(
        self, caller: Caller, target: Target, rubric: str | None, source: str | None
    ) -> None:
        self.caller = caller
        self.target = target
        self.instructions = BUILTIN_RUBRIC if rubric is None else rubric
        self.name = target.model_id
        self.rubric: str | None = rubric_name(rubric, source)

    async def grade(self, prompt: str, answer: str, model_id: str) -> Judgement:
        request = {
            "messages": judge_messages(self.instructions, prompt, answer),
            "temperature": 0,
            "max_tokens": 16,
        }
        reason = ""
        spent_in = spent_out = 0
        status: int | None = None
        for _ in range(TRIES):
            reply = await self.caller.chat(self.target, request)
            answered = chat_answer(reply.body) if reply.ok else None
            if answered is None:
                reason = f"judge answered {reply.status} without a completion"
                status = reply.status
                continue
            spent_in += answered.prompt_tokens or 0
            spent_out += answered.completion_tokens or 0
            score = parse_score(answered.content)
            if score is not None:
                return Judgement(score, "", spent_in, spent_out)
            reason = f"judge reply is not a number in [0, 1]: {as_json(answered.content)}"
            status = None
        return Judgement(None, reason, spent_in, spent_out, status is None, status)


class HttpJudge:
    """POSTs `{"prompt", "answer", "model"}` and takes `{"score": 0.0-1.0}` (other members of
    the reply are ignored); another status, or a body without such a score, is a failed
    grading."""

    def __init__(self, caller: Caller, url: str) -> None:
        self.caller = caller
        self.name = url
        self.rubric: str | None = None

    async def grade(self, prompt: str, answer: str, model_id: str) -> Judgement:
        document = {"prompt": prompt, "answer": answer, "model": model_id}
        reason = ""
        for _ in range(TRIES):
            reply = await self.caller.post(self.name, document)
            if not reply.ok:
                return Judgement(None, f"grader answered {reply.status}", status=reply.status)
            body = reply.body
            if not isinstance(body, dict) or "score" not in body:
                reason = f'grader reply: expected {{"score": number}}, got {as_json(body)}'
                continue
            try:
                return Judgement(outcome_score(body["score"]))
            except ValueError:
                score = as_json(body["score"])
                reason = f"grader reply: score must be a number in [0, 1], got {score}"
        return Judgement(None, reason, unparseable=True)


def as_json(value: object) -> str:
    """A reply as JSON spells it, cut to 80 characters: for a reason a user reads."""
    return json.dumps(value, ensure_ascii=False)[:80]


@dataclass(frozen=True)
class JudgedAnswer:
    """One model's answer to a prompt and its judgement: `answer` is None when the model gave
    no completion (`status` says what it answered), and then `judgement` is None too."""

    model_id: str
    status: int
    answer: ChatAnswer | None
    judgement: Judgement | None

    @property
    def score(self) -> float | None:
        return None if self.judgement is None else self.judgement.score

    @property
    def reason(self) -> str:
        if self.judgement is None:
            return f"{self.model_id} answered {self.status} without a completion"
        return self.judgement.reason


async def ask_model(
    caller: Caller, target: Target, text: str, max_tokens: int | None
) -> tuple[int, ChatAnswer | None]:
    """`target`'s model's answer to `text` (one user message) and the status it came with;
    None when it gave no completion. A call that keeps failing raises `RetriesExhausted`."""
    request: dict[str, Any] = {"messages": [{"role": "user", "content": text}]}
    if max_tokens is not None:
        request["max_tokens"] = max_tokens
    reply = await caller.chat(target, request)
    return reply.status, chat_answer(reply.body) if reply.ok else None


async def answer_and_judge(
    caller: Caller, judge: Judge, target: Target, text: str, max_tokens: int | None
) -> JudgedAnswer:
    """`target`'s model's answer to `text`, then the judge's grade of it."""
    status, answer = await ask_model(caller, target, text, max_tokens)
    if answer is None or answer.content is None:
        return JudgedAnswer(target.model_id, status, None, None)
    judgement = await judge.grade(text, answer.content, target.model_id)
    return JudgedAnswer(target.model_id, status, answer, judgement)


def required_judge(config: GatewayConfig) -> JudgeSettings:
    """The configuration's `[judge]`; an error naming the file when it has none."""
    if config.judge is None:
        raise ValueError(f"{config.source}: no [judge] table: add judge.model or judge.url")
    return config.judge


def make_judge(settings: JudgeSettings, caller: Caller) -> Judge:
    if settings.target is None:
        assert settings.url is not None  # the config allows one of the two
        return HttpJudge(caller, settings.url)
    return ModelJudge(caller, settings.target, settings.rubric, settings.rubric_source)
