"""One chat request's life as one object: made when the request arrives, it holds what the
request's handling needs and what it produces (the client, the profile it is served with, the
parsed request, its reservation, the decision, each try and how it ended, the model that
answered, the status the client saw, the usage), filled in as the request goes. Whatever records
the request reads these typed fields; `finish` settles the money and records the decision
exactly once, when the answer has ended (a stream's at its last chunk)."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass, field
from time import perf_counter

from zelvic.calling.usage import Usage, counted_usage
from zelvic.config.settings import Client
from zelvic.gateway.budgets import Reservation
from zelvic.gateway.outcome import FailedTry
from zelvic.gateway.parsing import ChatRequest
from zelvic.gateway.state import Serving
from zelvic.routing import Decision

DECISION_HEADER = "x-zelvic-decision-id"


@dataclass
class Exchange:
    client: Client
    serving: Serving
    chat: ChatRequest
    arrived: float  # perf_counter when the request reached the gateway
    finisher: Callable[[Exchange], None] = field(repr=False)
    reservation: Reservation | None = None
    decision: Decision | None = None
    decision_id: str | None = None
    sticky: bool = False  # routed to its conversation's model, not decided afresh
    failures: list[FailedTry] = field(default_factory=list)
    answering: str | None = None  # the model whose answer was relayed
    head_status: int | None = None  # the status of the relayed answer's head
    status: int | None = None  # the status the request ended with (a cut stream's: 502, 503)
    reported: Usage | None = None  # the usage the answering upstream reported
    answer_tokens: int = 0  # the estimate of the relayed answer's text
    usage: Usage | None = None  # what the answer was counted at, once settled
    cost: int | None = None  # nano-dollars
    upstream_wait: float = 0.0  # seconds spent waiting on upstreams
    head_at: float | None = None  # perf_counter when the answer's head was ready
    finished: bool = False

    @property
    def fallbacks(self) -> int:
        return len(self.failures)

    @property
    def answered(self) -> bool:
        """An upstream's success was relayed (a stream that broke after its head included):
        what is paid for."""
        return self.head_status is not None and 200 <= self.head_status < 300

    def waited(self, since: float) -> float:
        """Counts the time since `since` as spent waiting on an upstream; that time."""
        seconds = perf_counter() - since
        self.upstream_wait += seconds
        return seconds

    def overhead(self) -> float:
        """The gateway's own time so far: since the request arrived, less the upstreams'."""
        return perf_counter() - self.arrived - self.upstream_wait

    def counted_usage(self) -> Usage:
        """What the answer is paid for: its reported usage, estimates where it gave none."""
        assert self.reservation is not None
        return counted_usage(self.reported, self.reservation.prompt_tokens, self.answer_tokens)

    def headers(self) -> dict[str, str]:
        """What the client is told of its request's routing."""
        headers = {"x-zelvic-fallbacks": str(self.fallbacks)}
        if self.answering is not None:
            headers["x-zelvic-model"] = self.answering
        if self.decision is not None:
            headers["x-zelvic-cluster"] = str(self.decision.cluster_id)
            headers["x-zelvic-cost-bias"] = str(self.decision.cost_bias)
        if self.decision_id is not None:
            headers[DECISION_HEADER] = self.decision_id
        if self.sticky:
            headers["x-zelvic-sticky"] = "1"
        return headers

    def finish(self) -> None:
        """Settles and records the request, once; later calls do nothing."""
        if not self.finished:
            self.finished = True
            self.finisher(self)
