"""One ledger of money per client and period: what the store last said the period spent, what
this gateway settled since, what its requests in flight hold, and (with a store) the share of the
period's budget this gateway took. Amounts are integer nano-dollars (`zelvic.calling.money`), so
that holding and returning reservations, however many, comes back to exactly nothing.

A ledger only counts; admission (`budgets`) decides with it, spend targets read it, and shadow
grading is one more client with a daily budget."""

from __future__ import annotations

import asyncio
from dataclasses import dataclass, field
from datetime import UTC, datetime
from functools import cached_property, lru_cache
from typing import Literal

PeriodKind = Literal["day", "month"]


@dataclass(frozen=True)
class Period:
    """A UTC day or month: its key (its first day, YYYY-MM-DD, the one spelling of a period in
    the store), its start and the next one's (and both as seconds, for the request path)."""

    key: str
    start: datetime
    end: datetime

    @cached_property
    def seconds(self) -> tuple[float, float]:
        return self.start.timestamp(), self.end.timestamp()

    def holds(self, now: float) -> bool:
        start, end = self.seconds
        return start <= now < end


def period_of(now: float, kind: PeriodKind) -> Period:
    moment = datetime.fromtimestamp(now, UTC)
    start = moment.replace(hour=0, minute=0, second=0, microsecond=0)
    if kind == "month":
        start = start.replace(day=1)
        if start.month == 12:
            end = start.replace(year=start.year + 1, month=1)
        else:
            end = start.replace(month=start.month + 1)
    else:
        end = datetime.fromtimestamp(start.timestamp() + 86_400, UTC)
    return Period(start.date().isoformat(), start, end)


def utc_day(now: float) -> str:
    """The UTC day `now` falls in, as the store's spend rows name it."""
    return day_of(int(now // 86_400))


@lru_cache(maxsize=4)
def day_of(days: int) -> str:
    """The day `days` days after 1970-01-01 (every spend settled works this out)."""
    return period_of(days * 86_400.0, "day").key


@dataclass
class Ledger:
    """One client's period as this gateway sees it."""

    client: str
    budget: int  # nano-dollars per period
    kind: PeriodKind = "day"
    period: Period | None = None
    stored: int = 0  # the period's spend as the store last said
    mine_at_read: int = 0  # this gateway's settled spend when that read was queued
    mine: int = 0  # this gateway's settled spend in the period
    reserved: int = 0  # what this gateway's requests in flight hold (of any period)
    share: int = 0  # what this gateway took of the period's budget, less what it gave back
    read: bool = False  # the store's figure for this period has been read at least once
    used_up: bool = False  # the store had nothing left at the last take: refused till a refresh
    admitted: int = 0  # requests admitted so far; and as at the last refresh (idle: the same)
    admitted_at_refresh: int = 0
    left: int | None = None  # what the store had not handed out yet, as last read
    taking: asyncio.Task[int] | None = field(default=None, repr=False)  # a take under way

    @property
    def spent(self) -> int:
        return self.stored + self.mine - self.mine_at_read

    @property
    def unused(self) -> int:
        """What is left of this gateway's share."""
        return self.share - self.mine - self.reserved

    @property
    def room(self) -> int:
        """What is left of the budget once the period's spend and the holds are counted."""
        return self.budget - self.spent - self.reserved

    def roll_to(self, now: float) -> Period:
        """The period `now` falls in, started afresh if it is a new one (holds in flight stay:
        they are given back to whichever period is current when they settle)."""
        period = self.period
        if period is None or not period.holds(now):
            period = period_of(now, self.kind)
            if self.period is None or period.key != self.period.key:
                self.period, self.stored, self.mine_at_read, self.mine = period, 0, 0, 0
                self.share, self.read, self.used_up, self.left = 0, False, False, None
        return period

    def hold(self, amount: int) -> Hold:
        self.reserved += amount
        self.admitted += 1
        return Hold(self, amount)

    def stored_read(self, period: str, stored: int, mine_then: int, granted: int) -> None:
        """The store's figures for `period`, read when this gateway had settled `mine_then`."""
        if self.period is not None and self.period.key == period:
            self.stored, self.mine_at_read, self.read = stored, mine_then, True
            self.left = self.budget - granted
            self.used_up = False  # another gateway may have given some back


@dataclass
class Hold:
    """A request's hold on its ledger, given back once (what it cost is spent apart)."""

    ledger: Ledger | None
    amount: int

    def release(self) -> None:
        ledger, self.ledger = self.ledger, None
        if ledger is not None:
            ledger.reserved -= self.amount
