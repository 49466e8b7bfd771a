"""What the dashboard is told besides the store and the profile: the window it looks back over,
the clients' budgets and spend targets and shadow grading's cap (from the gateway's
configuration, when known), and how the profile is named."""

from __future__ import annotations

import dataclasses
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Protocol

HOUR_MS = 3_600_000
DAY_MS = 24 * HOUR_MS
# The windows the page can look back over, and their length.
WINDOWS = {"hour": HOUR_MS, "day": DAY_MS, "week": 7 * DAY_MS}
WINDOW_LABELS = {"hour": "last hour", "day": "last 24 hours", "week": "last 7 days"}
# A client's decisions that its operating point and recorded bias are taken from: its latest.
RECENT_DECISIONS = 1000


@dataclass(frozen=True)
class ClientLimits:
    name: str
    budget_usd: float | None = None
    budget_period: str = "day"  # "day" or "month", from midnight UTC
    spend_target: float | None = None  # USD per million tokens, blended


@dataclass(frozen=True)
class DashboardSettings:
    window: str = "day"
    profile_name: str = "profile"
    clients: tuple[ClientLimits, ...] = ()
    shadow_daily_cap: float | None = None
    shadow_rate: float | None = None
    # Why the profile has no cross-fitted estimates, when it has none.
    estimates_note: str = "the profile has no estimates sidecar"
    recent_decisions: int = RECENT_DECISIONS
    config_known: bool = False  # the clients' limits come from a configuration

    def __post_init__(self) -> None:
        if self.window not in WINDOWS:
            raise ValueError(f"window must be one of {', '.join(WINDOWS)}, not '{self.window}'")

    @property
    def window_ms(self) -> int:
        return WINDOWS[self.window]

    @property
    def window_label(self) -> str:
        return WINDOW_LABELS[self.window]

    def limits(self, name: str) -> ClientLimits:
        for client in self.clients:
            if client.name == name:
                return client
        return ClientLimits(name)


# ==== From a gateway's configuration, read through the attributes it has


class ClientTableLike(Protocol):
    @property
    def budget_usd(self) -> float | None: ...

    @property
    def budget_period(self) -> str: ...

    @property
    def spend_target(self) -> float | None: ...


class LearningLike(Protocol):
    @property
    def shadow_rate(self) -> float: ...

    @property
    def daily_usd_cap(self) -> float | None: ...


def with_config(
    settings: DashboardSettings,
    clients: Mapping[str, ClientTableLike],
    learning: LearningLike | None = None,
) -> DashboardSettings:
    """`settings` with what a gateway configuration says: each client's limits (by name, as
    its `[client.NAME]` tables hold them) and shadow grading's daily cap and rate."""
    limits = tuple(
        ClientLimits(name, table.budget_usd, table.budget_period, table.spend_target)
        for name, table in clients.items()
    )
    shadow_on = learning is not None and learning.shadow_rate > 0
    return dataclasses.replace(
        settings,
        clients=limits,
        shadow_daily_cap=None if learning is None else learning.daily_usd_cap,
        shadow_rate=learning.shadow_rate if learning is not None and shadow_on else None,
        config_known=True,
    )
