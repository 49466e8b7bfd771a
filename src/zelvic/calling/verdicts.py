"""What one try's answer means: the one place that decides whether an upstream's answer is the
caller's answer, or says that the model cannot answer now (another may, or a later try), or that
the upstream refused the caller's own credentials."""

from __future__ import annotations

import enum

RATE_LIMITED = 429
# The upstream refused the gateway's own key: a fault of the configuration, which the client
# can neither see nor mend. Its body may quote that key, so it never reaches a client.
CREDENTIALS_REFUSED = frozenset({401, 403})


class Verdict(enum.Enum):
    ANSWER = "answer"  # the caller's answer: a success, a redirect, a 4xx about the request
    UNAVAILABLE = "unavailable"  # 429 or 5xx: the model cannot answer now; another may, or later
    REFUSED = "refused"  # 401/403: the upstream refused the credentials


def verdict(status: int) -> Verdict:
    if status in CREDENTIALS_REFUSED:
        return Verdict.REFUSED
    if status == RATE_LIMITED or status >= 500:
        return Verdict.UNAVAILABLE
    return Verdict.ANSWER


def worth_retrying(status: int) -> bool:
    """Whether the same call may be answered if tried again later."""
    return verdict(status) is Verdict.UNAVAILABLE
