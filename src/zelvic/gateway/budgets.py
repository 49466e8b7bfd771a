"""Money: every request's reservation, admission against hard budgets, and the one settle that
counts what an answer cost (in /metrics, in the client's ledger and, with a store, in the
client's spend of the day). Shadow grading is one more client here (`zelvic:shadow`) with its
daily cap as a daily budget.

A client with `budget_usd` whose spend in its period (a UTC day or month) has reached its budget
is refused with 429 `budget_exceeded` before anything is embedded or forwarded. Each admitted
request reserves an estimate of its cost until its usage settles it (`reservation_for`): its
prompt estimated from the whole payload (`needs`), and its `max_tokens` (or
`budget_reserve_tokens`) times its choices, capped by the models' output limits where known,
priced at the dearest model it may be answered by; never more than what is left of the budget.
Without a store, a request is admitted while this gateway's spend in the period plus the
reservations in flight is below the budget.

With a store, the gateways sharing it split the budget into shares, so that the cap holds across
them. A gateway admits a request while its own spend in the period plus its reservations in
flight is below its share, and takes more from the store when it runs short: a twentieth of the
budget at a time (a step; or the request's reservation, if more), in one transaction that never
hands out more than the budget (a period's first take counts what its days already spent as
taken). It takes ahead, off the request path, once less than half a step is left; a request that
finds the share used up waits for the store (one round trip through the writer thread), and is
refused when nothing is left, as are the client's requests until the next refresh, without
asking again. Once the store has less than a step left, a gateway that saw no request of the
client for a whole refresh (and has none in flight) gives back what is left of its share; a
gateway that stops gives back all of its shares' rest.

So each gateway spends at most its share plus one reservation, and the shares add up to the
budget at most: N gateways spend at most the budget plus one reservation each, when reservations
cover their requests' costs (otherwise also what requests cost beyond them).

The period's spend as this gateway sees it is its own settled spend plus what the store says,
read every `budget_refresh_seconds` through the writer thread, behind this gateway's queued
spend. When the store cannot be read, each budgeted client's requests are refused (503
`budget_unavailable`, its `on_store_outage = "closed"`, the default) or served while that count is
below the budget (`"open"`), but only once the store's figure for the period has been read at
least once: a gateway that starts (or enters a new period) during an outage knows nothing of
what others spent, and refuses until it does. Both are counted in /metrics, and the outage is
logged when it starts and when it ends, never per request."""

from __future__ import annotations

import asyncio
import logging
import math
import time
from collections.abc import Callable, Iterable, Iterator, Mapping
from dataclasses import dataclass
from functools import partial

from prometheus_client.core import GaugeMetricFamily, Metric
from prometheus_client.registry import Collector

from zelvic.calling.money import Price, nanos, usd
from zelvic.calling.usage import Usage
from zelvic.config.settings import SHADOW_CLIENT, BudgetSettings, Client, ShadowSettings
from zelvic.gateway.errors import GatewayError
from zelvic.gateway.ledger import Hold, Ledger, Period, utc_day
from zelvic.gateway.metrics import GatewayMetrics
from zelvic.gateway.needs import Needs
from zelvic.gateway.storelink import StoreLink
from zelvic.store import Spend, Store, StoreError

log = logging.getLogger("zelvic.gateway")

SHARE_STEP = 20  # a gateway takes a twentieth of the budget from the store at a time


@dataclass
class Reservation:
    """What a request holds of its client's budget, and the prompt tokens it was admitted on
    (estimated from its whole payload): an answer whose usage never arrives is counted at
    those, never at fewer."""

    client: Client
    hold: Hold
    prompt_tokens: int

    @property
    def amount(self) -> int:
        return self.hold.amount


@dataclass(frozen=True)
class Estimate:
    """A request's likely cost at the dearest of the models it may be answered by, and the part
    of it that any of them bills for certain: its prompt at the cheapest input price."""

    likely: int  # nano-dollars
    certain: int


def reservation_cost(
    needs: Needs,
    prices: Iterable[Price],
    output_limits: Iterable[int | None],
    reserve_tokens: int,
) -> Estimate:
    """A request's estimate: its prompt, and its output (what it asks for, else
    `reserve_tokens`, within the largest output limit of its models when every one of them has
    one) times its choices."""
    priced = list(prices)
    dearest = Price.dearest(priced)
    limits = list(output_limits)
    output = needs.max_output_tokens or reserve_tokens
    if limits and all(limit is not None for limit in limits):
        output = min(output, max(limit for limit in limits if limit is not None))
    likely = needs.prompt_tokens * dearest.input + output * needs.choices * dearest.output
    return Estimate(likely, needs.prompt_tokens * min(p.input for p in priced))


class Budgets:
    def __init__(
        self,
        clients: Iterable[Client],
        shadow: ShadowSettings,
        settings: BudgetSettings,
        link: StoreLink,
        metrics: GatewayMetrics,
        clock: Callable[[], float] = time.time,
    ) -> None:
        self.clients = {c.name: c for c in clients if c.budget_usd is not None}
        self.ledgers = {
            name: Ledger(name, nanos(c.budget_usd), c.budget_period)
            for name, c in self.clients.items()
            if c.budget_usd is not None
        }
        if shadow.on:
            self.ledgers[SHADOW_CLIENT] = Ledger(SHADOW_CLIENT, nanos(shadow.daily_usd_cap))
        self.settings = settings
        self.link = link
        self.metrics = metrics
        self.clock = clock
        self.down = False  # the store could not be read at the last refresh
        if self.clients:
            metrics.registry.register(BudgetGauges(self))

    def ledger(self, client: str) -> Ledger | None:
        return self.ledgers.get(client)

    # ---- The request path: memory only, but for a take when the share is used up

    async def admit(self, client: Client, estimate: Estimate, needs: Needs) -> Reservation:
        """The request's reservation (its `estimate` from `reservation_cost`), or the error
        refusing it."""
        amount = estimate.likely
        ledger = self.ledgers.get(client.name)
        if ledger is None:
            return Reservation(client, Hold(None, amount), needs.prompt_tokens)
        period = ledger.roll_to(self.clock())
        if self.link.on and not self.down:
            try:
                while ledger.mine + ledger.reserved >= ledger.share:
                    if ledger.used_up or not await self.take(ledger, amount):
                        raise self.refusal(ledger, period)
            except (StoreError, TimeoutError):
                pass  # an outage: as configured, below
        if not self.link.on or self.down:
            if self.down:
                self.outage(client, ledger)
            if ledger.spent + ledger.reserved >= ledger.budget:
                raise self.refusal(ledger, period)
        if ledger.room <= 0:
            raise self.refusal(ledger, period)
        if estimate.certain > ledger.room:
            raise self.too_large(ledger, period, needs, estimate)
        # Never more than what is left of the budget: a request asking for an absurd output
        # holds the rest of the budget at most, not a share other gateways need.
        hold = ledger.hold(min(amount, ledger.room))
        if self.link.on and not self.down and ledger.unused < ledger.budget // SHARE_STEP // 2:
            self.take_ahead(ledger, amount)
        return Reservation(client, hold, needs.prompt_tokens)

    async def hold_whole(self, client: str, amount: int) -> Hold | None:
        """A hold of `amount` only if all of it fits in the client's budget (shadow grading's
        daily cap: a prompt is graded only if its whole reservation fits); None when not."""
        ledger = self.ledgers[client]
        ledger.roll_to(self.clock())
        if self.link.on and not self.down:
            try:
                while ledger.unused < amount:
                    if ledger.used_up or not await self.take(ledger, amount - ledger.unused):
                        return None
            except (StoreError, TimeoutError):
                pass
        if (not self.link.on or self.down) and (
            ledger.room < amount or (self.link.on and not ledger.read)
        ):
            return None
        return ledger.hold(amount)

    def outage(self, client: Client, ledger: Ledger) -> None:
        """Counts a budgeted request while the store cannot be read; refuses it when closed, or
        when the period's spend in the store was never read."""
        if client.on_store_outage == "open" and ledger.read:
            self.metrics.budget_outage(client.name, "served").inc()
            return
        self.metrics.budget_outage(client.name, "refused").inc()
        never = "" if ledger.read else " (it has not been read since this gateway started)"
        raise GatewayError(
            503,
            f"client '{client.name}' has a budget, and its spend cannot be read from the store "
            f"now{never}: try again later",
            type="server_error",
            code="budget_unavailable",
            headers={"retry-after": str(max(1, math.ceil(self.settings.refresh_seconds)))},
        )

    def refusal(self, ledger: Ledger, period: Period) -> GatewayError:
        client = self.clients[ledger.client]
        self.metrics.budget_refused(client.name).inc()
        budget = f"${usd(ledger.budget):g}"
        if ledger.spent < ledger.budget:
            spent = f"${usd(ledger.spent):.6g}"
            return GatewayError(
                429,
                f"client '{client.name}' has spent {spent} of its budget of {budget} for the "
                f"{client.budget_period}; the rest is reserved by requests in flight (on this "
                "gateway or another sharing its store): try again when they have finished",
                type="insufficient_quota",
                code="budget_reserved",
                headers={"retry-after": str(max(1, math.ceil(self.settings.refresh_seconds)))},
            )
        wait = max(1, math.ceil(period.end.timestamp() - self.clock()))
        return GatewayError(
            429,
            f"client '{client.name}' has reached its budget of {budget} for the "
            f"{client.budget_period}; it resets at {period.end.strftime('%Y-%m-%dT%H:%M:%SZ')}",
            type="insufficient_quota",
            code="budget_exceeded",
            headers={"retry-after": str(wait)},
        )

    def too_large(
        self, ledger: Ledger, period: Period, needs: Needs, estimate: Estimate
    ) -> GatewayError:
        """A request whose prompt alone costs more than what is left of the budget: whatever
        model answers it, it passes the budget."""
        client = self.clients[ledger.client]
        self.metrics.budget_refused(client.name).inc()
        wait = max(1, math.ceil(period.end.timestamp() - self.clock()))
        return GatewayError(
            429,
            f"client '{client.name}' has ${usd(max(ledger.room, 0)):.6g} left of its budget of "
            f"${usd(ledger.budget):g} for the {client.budget_period}, and this request's prompt "
            f"alone (about {needs.prompt_tokens} tokens) costs ${usd(estimate.certain):.6g}; "
            f"the budget resets at {period.end.strftime('%Y-%m-%dT%H:%M:%SZ')}",
            type="insufficient_quota",
            code="budget_exceeded",
            headers={"retry-after": str(wait)},
        )

    # ---- Settling: the one place an answer's cost is counted

    def settle(self, reservation: Reservation, model: str, usage: Usage, price: Price) -> int:
        """Counts what `model` answered with `usage` at `price` and gives the reservation back;
        the cost, in nano-dollars."""
        cost = price.cost(usage)
        self.spend(reservation.client.name, model, usage, cost)
        reservation.hold.release()
        return cost

    def spend(self, client: str, model: str, usage: Usage, cost: int) -> None:
        """Counts a spend of `client` on `model`: its ledger, /metrics and the day's spend in
        the store, the one place spend is counted."""
        ledger = self.ledgers.get(client)
        if ledger is not None:
            ledger.roll_to(self.clock())
            ledger.mine += cost
        self.metrics.spent(client, model, usage, usd(cost))
        self.link.put(
            Spend(
                client, model, utc_day(self.clock()), usd(cost), usage.prompt_tokens,
                usage.completion_tokens, 1, int(usage.estimated),
            )
        )  # fmt: skip

    # ---- Shares of the budget, taken from the store and given back

    async def take(self, ledger: Ledger, amount: int) -> bool:
        """Takes more of the budget from the store, one take at a time per client (requests
        that need one wait for the same); whether the store had any left."""
        taking = ledger.taking or self.start_take(ledger, amount)
        return await asyncio.shield(taking) > 0

    def take_ahead(self, ledger: Ledger, amount: int) -> None:
        if ledger.taking is None and not ledger.used_up:
            self.start_take(ledger, amount)

    def start_take(self, ledger: Ledger, amount: int) -> asyncio.Task[int]:
        task = asyncio.get_running_loop().create_task(self.take_share(ledger, amount))
        task.add_done_callback(forget)  # its waiters may all have gone
        ledger.taking = task
        return task

    async def take_share(self, ledger: Ledger, amount: int) -> int:
        assert ledger.period is not None
        period = ledger.period.key
        wanted = max(min(amount, ledger.budget), ledger.budget // SHARE_STEP)
        take = partial(
            take_in_store, client=ledger.client, period=period, budget=usd(ledger.budget),
            amount=usd(wanted),
        )  # fmt: skip
        try:
            taken = nanos(await self.link.read(take))
        except (StoreError, TimeoutError) as error:
            self.lost(error)
            raise
        finally:
            ledger.taking = None
        if ledger.period is not None and ledger.period.key == period:  # else it ended meanwhile
            ledger.share += taken
            ledger.used_up = taken <= 0
        return taken

    async def give_back(self, idle_only: bool) -> None:
        """Gives back what is left of each share: with `idle_only`, of clients with no request
        since the last refresh and none in flight, once the store has less than a step left for
        the others (until then they take from the store, and an idle client keeps its share for
        its next request); else of all."""
        for ledger in self.ledgers.values():
            idle = ledger.admitted == ledger.admitted_at_refresh and ledger.reserved == 0
            ledger.admitted_at_refresh = ledger.admitted
            short = ledger.left is not None and ledger.left < ledger.budget // SHARE_STEP
            unused = ledger.unused
            if unused <= 0 or ledger.taking is not None or (idle_only and not (idle and short)):
                continue
            if ledger.period is None:
                continue
            ledger.share -= unused
            give = partial(
                give_back_in_store, client=ledger.client, period=ledger.period.key,
                amount=usd(unused),
            )  # fmt: skip
            await self.link.read(give)

    # ---- Off the request path: what the store says

    async def refresh(self) -> None:
        """Reads every ledger's period spend and granted shares from the store, through the
        writer, and gives back the shares of idle clients."""
        if not self.link.on or not self.ledgers:
            return
        try:
            for ledger in self.ledgers.values():
                period = ledger.roll_to(self.clock()).key
                mine = ledger.mine
                read = partial(spend_and_granted, client=ledger.client, period=period)
                stored, granted = await self.link.read(read)
                ledger.stored_read(period, nanos(stored), mine, nanos(granted))
            await self.give_back(idle_only=True)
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
        if self.link.on and not self.down:
            try:
                await self.give_back(idle_only=False)
            except (StoreError, TimeoutError) as error:
                log.warning("budgets: shares not given back (%s)", error)


def forget(task: asyncio.Task[int]) -> None:
    """A take's failure is the outage `lost` logged, never an unretrieved task error."""
    if not task.cancelled():
        task.exception()


class BudgetGauges(Collector):
    """Each budgeted client's period as this gateway sees it, read when /metrics is rendered:
    what another gateway spent shows here once this one has read the store."""

    def __init__(self, budgets: Budgets) -> None:
        self.ledgers: Mapping[str, Ledger] = {
            name: ledger for name, ledger in budgets.ledgers.items() if name in budgets.clients
        }

    def collect(self) -> Iterator[Metric]:
        families = {
            "spend": "Budgeted clients' spend in the period as this gateway sees it: the store's "
            "last read and its own settled spend since",
            "reserved": "Budgeted clients' reservations of this gateway's requests in flight",
            "share": "Budgeted clients' shares of the period's budget this gateway holds (with a "
            "store)",
        }
        for name, text in families.items():
            family = GaugeMetricFamily(f"zelvic_gateway_budget_{name}_usd", text, labels=["client"])
            for client, ledger in self.ledgers.items():
                value = {"spend": ledger.spent, "reserved": ledger.reserved, "share": ledger.share}
                family.add_metric([client], usd(value[name]))
            yield family


def spend_and_granted(store: Store, client: str, period: str) -> tuple[float, float]:
    return store.spend.total(client, period), store.budgets.granted(client, period)


def take_in_store(store: Store, client: str, period: str, budget: float, amount: float) -> float:
    return store.budgets.take(client, period, budget, amount)


def give_back_in_store(store: Store, client: str, period: str, amount: float) -> float:
    return store.budgets.give_back(client, period, amount)
