"""Hard budgets: a client whose spend in its period (a UTC day or month) has reached its
`budget_usd` is refused with 429 `budget_exceeded` before anything is embedded or forwarded.

Each admitted request reserves an estimate of its cost (its prompt at 4 characters a token and
its `max_tokens`, or `budget_reserve_tokens`, priced at the dearest model it may be answered by)
until its usage settles it. Without a store, a request is admitted while this gateway's spend
in the period plus the reservations in flight is below the budget.

With a store, the gateways sharing it split the budget into shares, so that the cap holds
across them. A gateway admits a request while its own spend in the period plus its
reservations in flight is below its share, and takes more from the store when it runs short: a
twentieth of the budget at a time (a step; or the request's estimate, if more), in one
transaction that never hands out more than the budget (`Store.take_budget_share`; a period's
first take counts what its days already spent as taken). It takes ahead, off the request path,
once less than half a step is left; a request that finds the share used up waits for the store
(one round trip through the writer thread), and is refused when nothing is left, as are the
client's requests until the next refresh, without asking again. Once the store has less than a
step left, a gateway that saw no request of the client for a whole refresh (and has none in
flight) gives back what is left of its share, so that the others may take it; a gateway that
stops gives back all of its shares' rest.

So each gateway spends at most its share plus one reservation (the last request it admitted
below it), and the shares add up to the budget at most: N gateways spend at most the budget
plus one reservation each, when reservations cover their requests' costs (otherwise also what
requests cost beyond them). The other side: a gateway may refuse while another holds an unspent
share (at most a step and a half, and one reservation), until that one spends it or, idle,
gives it back within a refresh; the share of a gateway that dies without giving it back stays
taken until the period ends. Every gateway sharing the store must give the client the same
budget.

The period's spend as this gateway sees it is its own settled spend plus what the store says,
read every `budget_refresh_seconds` through the writer thread, behind this gateway's queued
spend (nothing of its own lost or counted twice): it is in /metrics, spend targets pace against
it, and admission counts it while the store cannot be reached. Such an outage refuses each
budgeted client's requests (503 `budget_unavailable`, its `on_store_outage = "closed"`, the
default) or serves them while that count is below the budget (`"open"`); both are counted in
/metrics, and the outage is logged when it starts and when it ends, never per request."""

from __future__ import annotations

import asyncio
import logging
import math
import time
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass, field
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

SHARE_STEP = 1 / 20  # of the budget: what a gateway takes from the store at a time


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
    share: float = 0.0  # what this gateway took of the period's budget, less what it gave back
    used_up: bool = False  # the store had nothing left at the last take: refused till a refresh
    admitted: int = 0  # requests admitted so far; and as at the last refresh (idle: the same)
    admitted_at_refresh: int = 0
    left: float = math.inf  # what the store had not handed out yet, as last read
    taking: asyncio.Task[float] | None = field(default=None, repr=False)  # a take under way

    @property
    def spent(self) -> float:
        return self.stored + self.mine - self.mine_at_read

    @property
    def unused(self) -> float:
        """What is left of this gateway's share."""
        return self.share - self.mine - self.reserved

    def bounds(self, now: float) -> tuple[datetime, datetime]:
        """The client's budget period `now` falls in: its start and the next one's."""
        return period_bounds(now, self.client.settings.budget_period)

    def roll_to(self, now: float) -> None:
        """Starts the period `now` falls in, if it is a new one (the one spelling of a period's
        key: its first day, YYYY-MM-DD)."""
        self.roll(self.bounds(now)[0].date().isoformat())

    def roll(self, period: str) -> None:
        if period != self.period:
            self.period, self.stored, self.mine_at_read, self.mine = period, 0.0, 0.0, 0.0
            self.share, self.used_up, self.left = 0.0, False, math.inf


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

    # ---- The request path: memory only, but for a take when the share is used up

    async def admit(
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
        now = self.clock()
        account.roll_to(now)
        _, end = account.bounds(now)
        amount = self.estimate(prompt_chars, max_tokens, prices, models)
        writer = self.writer()
        if writer is not None and not self.down:
            try:
                while account.mine + account.reserved >= account.share:
                    if account.used_up or not await self.take(account, amount, writer):
                        raise self.exceeded(account, end)
            except (StoreError, TimeoutError):
                pass  # an outage: as configured, below
        if writer is None or self.down:
            if self.down:
                self.outage(account)
            if account.spent + account.reserved >= account.budget:
                raise self.exceeded(account, end)
        account.reserved += amount
        account.admitted += 1
        if (
            writer is not None
            and not self.down
            and account.unused < account.budget * SHARE_STEP / 2
        ):
            self.take_ahead(account, amount, writer)
        return Reservation(account, amount)

    def outage(self, account: Account) -> None:
        """Counts a budgeted request while the store cannot be reached; refuses it if closed."""
        name = account.client.name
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

    def exceeded(self, account: Account, end: datetime) -> GatewayError:
        name = account.client.name
        self.metrics.budget_refused(name).inc()
        wait = max(1, math.ceil(end.timestamp() - self.clock()))
        return GatewayError(
            429,
            f"client '{name}' has reached its budget of ${account.budget:g} for the "
            f"{account.client.settings.budget_period}; it resets at "
            f"{end.strftime('%Y-%m-%dT%H:%M:%SZ')}",
            type="insufficient_quota",
            code="budget_exceeded",
            headers={"retry-after": str(wait)},
        )

    # ---- Shares of the budget, taken from the store and given back

    async def take(self, account: Account, amount: float, writer: StoreWriter) -> bool:
        """Takes more of the budget from the store, one take at a time per client (requests
        that need one wait for the same); whether the store had any left."""
        taking = account.taking or self.start_take(account, amount, writer)
        return await asyncio.shield(taking) > 0

    def take_ahead(self, account: Account, amount: float, writer: StoreWriter) -> None:
        if account.taking is None and not account.used_up:
            self.start_take(account, amount, writer)

    def start_take(
        self, account: Account, amount: float, writer: StoreWriter
    ) -> asyncio.Task[float]:
        task = asyncio.get_running_loop().create_task(self.take_share(account, amount, writer))
        task.add_done_callback(forget)  # its waiters may all have gone
        account.taking = task
        return task

    async def take_share(self, account: Account, amount: float, writer: StoreWriter) -> float:
        period = account.period
        take = partial(
            take_in_store, client=account.client.name, period=period, budget=account.budget,
            amount=max(amount, account.budget * SHARE_STEP),
        )  # fmt: skip
        try:
            taken = await self.through(writer, take)
        except (StoreError, TimeoutError) as error:
            self.lost(error)
            raise
        finally:
            account.taking = None
        if account.period == period:  # else the period ended meanwhile
            account.share += taken
            account.used_up = taken <= 0
        return taken

    async def give_back(self, writer: StoreWriter, idle_only: bool) -> None:
        """Gives back what is left of each share: with `idle_only`, of clients with no request
        since the last refresh and none in flight, once the store has less than a step left
        for the others (until then they take from the store, and an idle client keeps its
        share for its next request); else of all."""
        for account in self.accounts.values():
            idle = account.admitted == account.admitted_at_refresh and account.reserved == 0
            account.admitted_at_refresh = account.admitted
            needed = idle and account.left < account.budget * SHARE_STEP
            unused = account.unused
            if unused <= 0 or account.taking is not None or (idle_only and not needed):
                continue
            account.share -= unused
            give = partial(
                give_back_in_store, client=account.client.name, period=account.period,
                amount=unused,
            )  # fmt: skip
            await self.through(writer, give)

    async def through(self, writer: StoreWriter, call: Callable[[Store], float]) -> float:
        """A call of the store made by the writer's thread, behind what it has queued."""
        future = writer.put_read(call)
        return await asyncio.wait_for(asyncio.wrap_future(future), timeout=self.timeout)

    @property
    def timeout(self) -> float:
        return max(5.0, 5 * self.refresh_seconds)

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
        """Reads every budgeted client's period spend from the store, through the writer, and
        gives back the shares of idle clients."""
        writer = self.writer()
        if writer is None or not self.accounts:
            return
        try:
            for account in self.accounts.values():
                account.roll_to(self.clock())
                period, mine = account.period, account.mine
                read = partial(store_total, client=account.client.name, period=period)
                stored = await self.through(writer, read)
                read = partial(store_granted, client=account.client.name, period=period)
                granted = await self.through(writer, read)
                if account.period == period:  # else the period ended meanwhile
                    account.stored, account.mine_at_read = stored, mine
                    account.left = account.budget - granted
                    account.used_up = False  # another gateway may have given some back
            await self.give_back(writer, idle_only=True)
        except (StoreError, TimeoutError) as error:
            self.lost(error)
            return
        if self.down:
            self.down = False
            log.warning("budgets: the store can be read again")

    def lost(self, error: Exception) -> None:
        if not self.down:
            self.down = True
            log.warning("budgets: the store cannot be read (%s); see on_store_outage", error)

    async def close(self) -> None:
        """Gives back every share's unspent part (the gateway stops)."""
        writer = self.writer()
        if writer is not None and not self.down:
            try:
                await self.give_back(writer, idle_only=False)
            except (StoreError, TimeoutError) as error:
                log.warning("budgets: shares not given back (%s)", error)


def forget(task: asyncio.Task[float]) -> None:
    """A take's failure is the outage `lost` logged, never an unretrieved task error."""
    if not task.cancelled():
        task.exception()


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
        share = GaugeMetricFamily(
            "zelvic_gateway_budget_share_usd",
            "Budgeted clients' shares of the period's budget this gateway holds (with a store)",
            labels=["client"],
        )
        for name, account in self.budgets.accounts.items():
            spent.add_metric([name], account.spent)
            reserved.add_metric([name], account.reserved)
            share.add_metric([name], account.share)
        yield spent
        yield reserved
        yield share


def max_tokens_of(forward: dict[str, Any]) -> int | None:
    """The completion tokens a request allows itself, if it says."""
    for key in ("max_completion_tokens", "max_tokens"):
        value = forward.get(key)
        if isinstance(value, int) and not isinstance(value, bool) and value > 0:
            return value
    return None


def store_total(store: Store, client: str, period: str) -> float:
    return store.client_spend(client, period)


def store_granted(store: Store, client: str, period: str) -> float:
    return store.budget_granted(client, period)


def take_in_store(store: Store, client: str, period: str, budget: float, amount: float) -> float:
    return store.take_budget_share(client, period, budget, amount)


def give_back_in_store(store: Store, client: str, period: str, amount: float) -> float:
    return store.give_back_budget_share(client, period, amount)
