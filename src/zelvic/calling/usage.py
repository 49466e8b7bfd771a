"""What a call used, in tokens: an upstream's `usage` read with range checks, and estimates of
tokens from text for when an upstream gives none (or before it answers).

One estimate for every caller: ASCII text at 4 characters a token (a mean over English and chat
markup), every other character at three quarters of a token per UTF-8 byte beyond its first
(1.75 tokens for a character of a CJK script, 1 for Cyrillic or Greek, 2.5 for most emoji): far
above what tokenizers give for dense scripts, so that money reserved on an estimate errs high."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

ASCII_CHARS_PER_TOKEN = 4
# Token counts an upstream may report: anything outside is clamped and counted as suspicious.
MAX_REPORTED_TOKENS = 10**9


@dataclass(frozen=True)
class Usage:
    prompt_tokens: int
    completion_tokens: int
    estimated: bool = False  # the upstream gave none: worked out from lengths
    suspicious: bool = False  # the upstream's counts were out of range and were clamped

    def __add__(self, other: Usage) -> Usage:
        return Usage(
            self.prompt_tokens + other.prompt_tokens,
            self.completion_tokens + other.completion_tokens,
            self.estimated or other.estimated,
            self.suspicious or other.suspicious,
        )


def text_tokens(text: str) -> int:
    """The estimate of `text`'s tokens (see the module's docstring), rounded up."""
    if text.isascii():
        return -(-len(text) // ASCII_CHARS_PER_TOKEN)
    extra_bytes = len(text.encode("utf-8", "surrogatepass")) - len(text)
    return math.ceil(len(text) / ASCII_CHARS_PER_TOKEN + 0.75 * extra_bytes)


def reported_count(value: Any) -> tuple[int, bool] | None:
    """A token count as reported: an integer (not a boolean) clamped to [0, 10^9], and whether
    it had to be clamped; None when it is no integer at all."""
    if not isinstance(value, int) or isinstance(value, bool):
        return None
    clamped = min(max(value, 0), MAX_REPORTED_TOKENS)
    return clamped, clamped != value


def usage_of(value: Any) -> Usage | None:
    """An upstream's `usage` object, its counts range-checked; None when it is missing or holds
    no integer counts."""
    if not isinstance(value, dict):
        return None
    prompt = reported_count(value.get("prompt_tokens"))
    completion = reported_count(value.get("completion_tokens"))
    if prompt is None or completion is None:
        return None
    return Usage(prompt[0], completion[0], suspicious=prompt[1] or completion[1])


def counted_usage(reported: Usage | None, prompt_tokens: int, answered: int) -> Usage:
    """What an answer is counted at: its reported usage, where an answer reported at 0
    completion tokens that did say something (`answered`: its text's estimate) is priced from
    its text; else (nothing reported) `prompt_tokens`, the estimate the request was admitted
    on, and its text's estimate."""
    if reported is None:
        return Usage(prompt_tokens, answered, estimated=True)
    if reported.completion_tokens == 0 and answered > 0:
        return Usage(reported.prompt_tokens, answered, estimated=True, suspicious=True)
    return reported
