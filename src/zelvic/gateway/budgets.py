"""Hard budgets: a client whose spend in its period (a UTC day or month) has reached its
`budget_usd` is refused with 429 `budget_exceeded` before anything is embedded or forwarded.

The check reads memory only. Each admitted request reserves an estimate of its cost (its prompt
at 4 characters a token and its `max_tokens`, or `budget_reserve_tokens`, priced at the dearest
model it may be answered by) until its usage settles it. A request is admitted while the
period's spend plus the reservations in flight is below the budget, so the spend can pass the
budget by no more than one request's reservation when reservations cover their requests' costs
(and otherwise by what the requests in flight cost beyond them).

The period's spend is this gateway's own settled spend, plus what the store says, read every
`budget_refresh_seconds` through the store's writer thread: the read comes after this gateway's
spend queued before it, so nothing of its own is lost or counted twice, and the spend of other
gateways sharing the store shows within one refresh.

Across gateways sharing a store the cap is not atomic: each admits on what it has read. So the
total spend passes the budget, besides the last admitting gateway's one reservation, by what
that gateway had not read of the others' spend when it admitted: what they spent in the last
refresh window (`budget_refresh_seconds`, plus the writer's `flush_seconds` before their spend
is in the store) and what they had in flight then. A burst shorter than a refresh that reaches
every gateway at once can spend the budget once per gateway: N gateways spend at most N times
(the budget plus one reservation), as each counts its own spend in full.

A store that cannot be read is an outage: each budgeted client's requests are refused (503
`budget_unavailable`, its `on_store_outage = "closed"`, the default) or served on the local
count (`"open"`); both are counted in /metrics, and the outage is logged when it starts and
when it ends, never per request."""

from __future__ import annotations

import asyncio
import logging
import math
import time
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from datetime import UTC, datetime
from functools import partial
from typing import Any

from prometheus_client.core import GaugeMetricFamily, Metric
from prometheus_client.registry import Collector

from zelvic.gateway.config import Client
from zelvic.gateway.errors import GatewayError
from zelvic.gateway.metrics import GatewayMetrics
from zelvic.gateway.spending import CHARS_PER_TOKEN, Prices
from zelvic.store import Store, StoreError
from zelvic.store.writer import StoreWriter

log = logging.getLogger("zelvic.gateway")


def period_bounds(now: float, period: str) -> tuple[datetime, datetime]:
    """The UTC day or month `now` falls in: its start and the start of the next."""
    moment = datetime.fromtimestamp(now, UTC)
    start = moment.replace(hour=0, minute=0, second=0, microsecond=0)
    if period == "month":
        start = start.replace(day=1)
        if start.month == 12:
            return start, start.replace(year=start.year + 1, month=1)
        return start, start.replace(month=start.month + 1)
    return start, datetime.fromtimestamp(start.timestamp() + 86_400, UTC)


@dataclass
class Account:
    """One budgeted client's period as this gateway sees it."""

    client: Client
    budget: float
    period: str = ""  # the period's first day, YYYY-MM-DD
    stored: float = 0.0  # the period's spend as the store last said
    mine_at_read: float = 0.0  # this gateway's settled spend when that read was queued
    mine: float = 0.0  # this gateway's settled spend in the period
    reserved: float = 0.0  # the estimates of this gateway's requests in flight

    @property
    def spent(self) -> float:
        return self.stored + self.mine - self.mine_at_read

    def roll(self, period: str) -> None:
        if period != self.period:
            self.period, self.stored, self.mine_at_read, self.mine = period, 0.0, 0.0, 0.0


class Reservation:
    """A request's hold on its client's budget, given back once, with what it cost."""

    def __init__(self, account: Account | None = None, amount: float = 0.0) -> None:
        self.account = account
        self.amount = amount

    def settle(self, usd: float) -> None:
        account, self.account = self.account, None
        if account is not None:
            account.reserved -= self.amount
            account.mine += usd


class Budgets:
    def __init__(
        self,
        clients: Iterable[Client],
        metrics: GatewayMetrics,
        writer: Callable[[], StoreWriter | None],
        *,
        refresh_seconds: float = 1.0,
        reserve_tokens: int = 4096,
        clock: Callable[[], float] = time.time,
    ) -> None:
        self.accounts = {
            c.name: Account(c, c.settings.budget_usd)
            for c in clients
            if c.settings.budget_usd is not None
        }
        self.metrics = metrics
        self.writer = writer
        self.refresh_seconds = refresh_seconds
        self.reserve_tokens = reserve_tokens
        self.clock = clock
        self.down = False  # the store could not be read at the last refresh
        if self.accounts:
            metrics.registry.register(BudgetGauges(self))

    # ---- The request path: memory only

    def admit(
        self,
        client: Client | None,
        prompt_chars: int,
        max_tokens: int | None,
        prices: Prices,
        models: Iterable[str],
    ) -> Reservation:
        """A reservation for the request, or the error that refuses it."""
        account = None if client is None else self.accounts.get(client.name)
        if account is None:
            return Reservation()
        start, end = period_bounds(self.clock(), account.client.settings.budget_period)
        account.roll(start.date().isoformat())
        name = account.client.name
        if self.down:
            if account.client.settings.on_store_outage == "closed":
                self.metrics.budget_outage(name, "refused").inc()
                raise GatewayError(
                    503,
                    f"client '{name}' has a budget, and its spend cannot be read from the "
                    "store now: try again later",
                    type="server_error",
                    code="budget_unavailable",
                    headers={"retry-after": str(max(1, math.ceil(self.refresh_seconds)))},
                )
            self.metrics.budget_outage(name, "served").inc()
        if account.spent + account.reserved >= account.budget:
            self.metrics.budget_refused(name).inc()
            wait = max(1, math.ceil(end.timestamp() - self.clock()))
            raise GatewayError(
                429,
                f"client '{name}' has reached its budget of ${account.budget:g} for the "
                f"{account.client.settings.budget_period}; it resets at "
                f"{end.strftime('%Y-%m-%dT%H:%M:%SZ')}",
                type="insufficient_quota",
                code="budget_exceeded",
                headers={"retry-after": str(wait)},
            )
        amount = self.estimate(prompt_chars, max_tokens, prices, models)
        account.reserved += amount
        return Reservation(account, amount)

    def estimate(
        self, prompt_chars: int, max_tokens: int | None, prices: Prices, models: Iterable[str]
    ) -> float:
        """The request's cost at the dearest of `models` (all of the profile's when empty)."""
        considered = [prices[m] for m in models if m in prices] or list(prices.values())
        price_in = max(p[0] for p in considered)
        price_out = max(p[1] for p in considered)
        prompt_tokens = -(-prompt_chars // CHARS_PER_TOKEN)
        completion_tokens = self.reserve_tokens if max_tokens is None else max_tokens
        return (prompt_tokens * price_in + completion_tokens * price_out) / 1e6

    # ---- Off the request path: what the store says

    async def refresh(self) -> None:
        """Reads every budgeted client's period spend from the store, through the writer."""
        writer = self.writer()
        if writer is None or not self.accounts:
            return
        try:
            for account in self.accounts.values():
                start, _ = period_bounds(self.clock(), account.client.settings.budget_period)
                account.roll(start.date().isoformat())
                period, mine = account.period, account.mine
                future = writer.put_read(
                    partial(store_total, client=account.client.name, period=period)
                )
                stored = await asyncio.wait_for(
                    asyncio.wrap_future(future), timeout=max(5.0, 5 * self.refresh_seconds)
                )
                if account.period == period:  # else the period ended meanwhile
                    account.stored, account.mine_at_read = stored, mine
        except (StoreError, TimeoutError) as error:
            if not self.down:
                self.down = True
                log.warning("budgets: the store cannot be read (%s); see on_store_outage", error)
            return
        if self.down:
            self.down = False
            log.warning("budgets: the store can be read again")

    async def keep_fresh(self) -> None:
        while True:
            await self.refresh()
            await asyncio.sleep(self.refresh_seconds)


class BudgetGauges(Collector):
    """Each budgeted client's period as this gateway sees it, read when /metrics is rendered:
    what another gateway spent shows here once this one has read the store."""

    def __init__(self, budgets: Budgets) -> None:
        self.budgets = budgets

    def collect(self) -> Iterator[Metric]:
        spent = GaugeMetricFamily(
            "zelvic_gateway_budget_spend_usd",
            "Budgeted clients' spend in the period as this gateway sees it: the store's last "
            "read and its own settled spend since",
            labels=["client"],
        )
        reserved = GaugeMetricFamily(
            "zelvic_gateway_budget_reserved_usd",
            "Budgeted clients' reservations of this gateway's requests in flight",
            labels=["client"],
        )
        for name, account in self.budgets.accounts.items():
            spent.add_metric([name], account.spent)
            reserved.add_metric([name], account.reserved)
        yield spent
        yield reserved


def max_tokens_of(forward: dict[str, Any]) -> int | None:
    """The completion tokens a request allows itself, if it says."""
    for key in ("max_completion_tokens", "max_tokens"):
        value = forward.get(key)
        if isinstance(value, int) and not isinstance(value, bool) and value > 0:
            return value
    return None


def store_total(store: Store, client: str, period: str) -> float:
    return store.client_spend(client, period)
