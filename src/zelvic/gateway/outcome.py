"""What the client sees of the tries: whether an upstream's answer ends the tries or the next
candidate is tried (by its verdict, `zelvic.calling.verdicts`), which of its headers travel on,
and the answer when every try failed."""

from __future__ import annotations

import math
import time
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass

from zelvic.calling.retries import retry_after_seconds
from zelvic.calling.verdicts import CREDENTIALS_REFUSED, RATE_LIMITED, Verdict, verdict
from zelvic.gateway.errors import GatewayError

# The upstream's end-to-end headers that clients read: the answer's type, a redirect's target,
# request ids quoted in support tickets, and rate-limit state with the wait it asks for. All
# else stays behind: hop-by-hop headers (connection, keep-alive, transfer-encoding, ...),
# cookies, and framing the gateway redoes (content-length, content-encoding: the body is
# relayed decoded).
RELAYED_HEADERS = frozenset(
    {"content-type", "location", "retry-after", "retry-after-ms", "x-request-id", "request-id"}
)
RELAYED_PREFIXES = ("x-ratelimit-",)


def is_failed_try(status: int, has_alternatives: bool) -> bool:
    """Whether an answer with this status ends its try and moves on. A model that cannot
    answer now is replaced by the next candidate; with no other candidate (a named model,
    `max_fallbacks` 0), its own answer (status, body, Retry-After) tells the client most and is
    relayed as sent. Refused credentials always fail the try: their body is never relayed."""
    match verdict(status):
        case Verdict.ANSWER:
            return False
        case Verdict.UNAVAILABLE:
            return has_alternatives
        case Verdict.REFUSED:
            return True


def relayed_headers(headers: Iterable[tuple[str, str]]) -> dict[str, str]:
    """The upstream's headers a client gets, by lower-case name."""
    relayed = {}
    for name, value in headers:
        name = name.lower()
        if name in RELAYED_HEADERS or name.startswith(RELAYED_PREFIXES):
            relayed[name] = value
    return relayed


@dataclass(frozen=True)
class FailedTry:
    model_id: str
    reason: str  # the metrics label: a status code, "timeout", "connection", "too large", ...
    retry_after: float | None = None  # seconds, from a 429's Retry-After

    @classmethod
    def of_status(cls, model_id: str, status: int, headers: Mapping[str, str]) -> FailedTry:
        retry_after = retry_after_seconds(headers.get("retry-after"), time.time())
        return cls(model_id, str(status), retry_after if status == RATE_LIMITED else None)

    def describe(self) -> str:
        if self.reason.isdigit() and int(self.reason) in CREDENTIALS_REFUSED:
            return (
                f"{self.model_id} ({self.reason}: its upstream refused the gateway's credentials)"
            )
        return f"{self.model_id} ({self.reason})"


def every_try_failed(failures: Sequence[FailedTry], headers: Mapping[str, str]) -> GatewayError:
    """The answer when no try succeeded: 429 with the shortest wait any upstream asked for when
    every one was rate limited (a client that waits that long may be answered), else 502. The
    message names each model tried and why; no upstream's body is quoted."""
    tried = ", ".join(failure.describe() for failure in failures)
    answer_headers = dict(headers)
    if failures and all(failure.reason == str(RATE_LIMITED) for failure in failures):
        waits = [f.retry_after for f in failures if f.retry_after is not None]
        if waits:
            answer_headers["retry-after"] = str(math.ceil(min(waits)))
        return GatewayError(
            RATE_LIMITED,
            f"every upstream tried is rate limited; tried {tried}",
            type="rate_limit_error",
            code="rate_limited",
            headers=answer_headers,
        )
    return GatewayError(
        502,
        f"no upstream answered; tried {tried}",
        type="upstream_error",
        code="upstream_failed",
        headers=answer_headers,
    )
