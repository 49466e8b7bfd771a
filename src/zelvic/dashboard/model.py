"""What the dashboard shows, as plain values: filled from a store by `collect`, or by the
gateway from what it holds in memory, and drawn by `render`. Every part but the profile is
optional; a part left out is drawn as a sentence saying what would fill it."""

from __future__ import annotations

import math
from dataclasses import dataclass, field

# ==== Traffic


@dataclass(frozen=True)
class ModelTraffic:
    """Requests of a window by where they went: answered by `model`, or routed to it and not
    answered (route-only decisions, requests no upstream answered)."""

    model: str
    answered: int
    unanswered: int = 0

    @property
    def total(self) -> int:
        return self.answered + self.unanswered


@dataclass(frozen=True)
class TrafficWindow:
    """One window's traffic by model; `source` says what was counted."""

    label: str
    models: tuple[ModelTraffic, ...]
    source: str

    @property
    def total(self) -> int:
        return sum(m.total for m in self.models)

    def share(self, model: str) -> float:
        total = self.total
        count = sum(m.total for m in self.models if m.model == model)
        return count / total if total else 0.0


@dataclass(frozen=True)
class ClusterMove:
    cluster: int
    trained: float  # share of the training prompts
    live: float  # share of the window's traffic

    @property
    def change(self) -> float:
        return self.live - self.trained


@dataclass(frozen=True)
class ClusterDrift:
    """The window's traffic per cluster of the profile against the training prompts per
    cluster (None when the profile has no estimates sidecar; `note` says why)."""

    label: str
    live: tuple[int, ...]
    trained: tuple[int, ...] | None = None
    note: str = ""

    @staticmethod
    def shares(counts: tuple[int, ...]) -> tuple[float, ...]:
        total = sum(counts)
        return tuple(c / total if total else 0.0 for c in counts)

    @property
    def comparable(self) -> bool:
        return self.trained is not None and sum(self.trained) > 0 and sum(self.live) > 0

    @property
    def distance(self) -> float | None:
        """Total variation distance between the two shares: half their absolute differences
        summed, from 0 (the same mix) to 1 (no cluster in common)."""
        if not self.comparable:
            return None
        return sum(abs(m.change) for m in self.moves()) / 2

    def moves(self) -> list[ClusterMove]:
        """Every cluster's move, the largest absolute change first."""
        if not self.comparable or self.trained is None:
            return []
        pairs = zip(self.shares(self.trained), self.shares(self.live), strict=True)
        moves = [ClusterMove(c, t, s) for c, (t, s) in enumerate(pairs)]
        return sorted(moves, key=lambda m: (-abs(m.change), m.cluster))


# ==== Clients


@dataclass(frozen=True)
class OperatingPoint:
    """The mean blended price (USD per million tokens) and expected quality of decisions;
    quality is NaN where the estimate has no figure (models without graded evidence)."""

    price: float
    quality: float
    decisions: int


@dataclass(frozen=True)
class ClientView:
    """One client: its limits (from the gateway's configuration, when known), what it spent
    (from the spend counters, or the gateway's memory) and where its recent decisions sit."""

    name: str  # "" for requests without a key
    budget_usd: float | None = None
    budget_period: str = "day"
    spend_target: float | None = None
    period_spend: float | None = None  # in the current budget period (day or month)
    day_spend: float | None = None  # today, UTC
    week_spend: float | None = None  # the last 7 UTC days, today included
    day_requests: int | None = None  # answered today
    bias_in_force: float | None = None  # the gateway's own, for a steered client
    last_bias: float | None = None  # of its latest decision
    mean_bias: float | None = None  # over its recent decisions
    point: OperatingPoint | None = None

    @property
    def label(self) -> str:
        return self.name or "(no key)"

    @property
    def budget_used(self) -> float | None:
        if self.budget_usd is None or self.period_spend is None:
            return None
        return self.period_spend / self.budget_usd


# ==== The profile


@dataclass(frozen=True)
class FrontierPoint:
    """An operating point of the profile: from cost bias `bias_low` to `bias_high` the
    traffic's mean blended price is `price` and its expected quality `quality`."""

    bias_low: float
    bias_high: float
    price: float
    quality: float


@dataclass(frozen=True)
class ModelPoint:
    """One model for every request: its blended price and expected quality."""

    model: str
    price: float
    quality: float


@dataclass(frozen=True)
class Frontier:
    points: tuple[FrontierPoint, ...]
    models: tuple[ModelPoint, ...]
    estimate: str  # which estimate of quality
    mix: str  # which traffic weighs the clusters


@dataclass(frozen=True)
class ProfileFacts:
    name: str
    digest: str
    models: tuple[str, ...]
    prices: tuple[float, ...]  # blended, USD per million tokens
    clusters: int


# ==== Shadow grading and versions


@dataclass(frozen=True)
class DayFigure:
    day: str  # YYYY-MM-DD, UTC
    value: float


@dataclass(frozen=True)
class ShadowView:
    """Shadow grading per UTC day, oldest first (the last is today)."""

    graded_in_window: int
    graded_by_day: tuple[DayFigure, ...]
    spend_by_day: tuple[DayFigure, ...]
    daily_cap: float | None = None
    rate: float | None = None  # the share of routed prompts sampled, when known

    @property
    def spent_today(self) -> float:
        return self.spend_by_day[-1].value if self.spend_by_day else 0.0


@dataclass(frozen=True)
class ProfileVersion:
    id: str
    kind: str | None = None
    digest: str | None = None
    created_ms: int | None = None
    promoted_ms: int | None = None
    old_aiq: float | None = None
    new_aiq: float | None = None
    held_out: int | None = None
    served: bool = False


# ==== The whole page


@dataclass(frozen=True)
class DashboardData:
    """Everything the page shows. `versions` is None when no versions are recorded (no store,
    or a store without them); `notes` say what is missing and what would add it."""

    generated_s: float
    profile: ProfileFacts
    window: str  # the window of the drift, the clients' recent decisions and grading
    source: str  # where the figures come from: a store's URL, or the gateway's memory
    traffic: tuple[TrafficWindow, ...] = ()
    drift: ClusterDrift | None = None
    clients: tuple[ClientView, ...] = ()
    frontier: Frontier | None = None
    shadow: ShadowView | None = None
    versions: tuple[ProfileVersion, ...] | None = None
    limits_known: bool = False  # the clients' budgets and targets come from a configuration
    stored: bool = False  # the figures come from a store
    notes: tuple[str, ...] = field(default_factory=tuple)


def finite(value: float | None) -> bool:
    return value is not None and math.isfinite(value)
