"""What the dashboard is told besides the store and the profile: the window it looks back over,
the clients' budgets and spend targets and shadow grading's cap (from the gateway's
configuration, when known), and how the profile is named."""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass

from zelvic.config.settings import GatewayConfig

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


# ==== From a gateway's configuration


def with_config(settings: DashboardSettings, config: GatewayConfig) -> DashboardSettings:
    """`settings` with what a gateway configuration says: each client's limits and shadow
    grading's daily cap and rate."""
    limits = tuple(
        ClientLimits(c.name, c.budget_usd, c.budget_period, c.spend_target) for c in config.clients
    )
    shadow = config.shadow
    return dataclasses.replace(
        settings,
        clients=limits,
        shadow_daily_cap=shadow.daily_usd_cap if shadow.on else None,
        shadow_rate=shadow.rate if shadow.on else None,
        config_known=True,
    )
