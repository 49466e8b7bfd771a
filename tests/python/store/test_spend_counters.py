"""Spend counters on SQLite and PostgreSQL: writers that share a store (replicas, processes)
add to one day's counters without losing each other's spend, and reads sum what they asked."""

from __future__ import annotations

import threading

import pytest

from zelvic.store import Spend, Store


def test_handles_sharing_a_store_add_up_their_spend(store_url: str) -> None:
    Store.open(store_url, migrate=True).close()
    rounds, writers = 40, 4
    failures: list[BaseException] = []

    def write(client: str) -> None:
        try:
            with Store.open(store_url) as store:
                for _ in range(rounds):
                    store.spend.add(
                        [
                            Spend("shared", "m/a", "2026-03-01", 0.5, 2, 1),
                            Spend(client, "m/b", "2026-03-01", 0.25, 1, 1),
                        ]
                    )
        except BaseException as error:  # the test fails below, naming it
            failures.append(error)

    threads = [threading.Thread(target=write, args=(f"c{i}",)) for i in range(writers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures
    with Store.open(store_url) as store:
        shared = store.spend.rows("shared")
        assert len(shared) == 1
        assert (shared[0].usd, shared[0].requests) == (0.5 * rounds * writers, rounds * writers)
        assert (shared[0].prompt_tokens, shared[0].completion_tokens) == (
            2 * rounds * writers,
            rounds * writers,
        )
        assert store.spend.total("c0", "2026-03-01") == pytest.approx(0.25 * rounds)


def test_spend_is_read_by_client_and_from_a_day_on(store_url: str) -> None:
    with Store.open(store_url, migrate=True) as store:
        store.spend.add(
            [
                Spend("a", "m/x", "2026-02-28", 1.0),
                Spend("a", "m/x", "2026-03-01", 2.0, estimated=1),
                Spend("a", "m/y", "2026-03-01", 4.0),
                Spend("a", "m/y", "2026-03-01", 8.0),  # one batch: summed before it is written
                Spend("b", "m/x", "2026-03-02", 16.0),
            ]
        )
        assert store.spend.total("a", "2026-03-01") == 14.0
        assert store.spend.total("a", "2026-01-01") == 15.0
        assert store.spend.total("nobody", "2026-01-01") == 0.0
        rows = store.spend.rows("a", "2026-03-01")
        assert [(r.model, r.usd, r.requests, r.estimated) for r in rows] == [
            ("m/x", 2.0, 1, 1),
            ("m/y", 12.0, 2, 0),
        ]
        assert [r.client for r in store.spend.rows(since_day="2026-03-02")] == ["b"]
        assert store.stats().rows["spend"] == 4


def test_budget_shares_taken_at_once_never_pass_the_budget(store_url: str) -> None:
    """Handles taking shares of one budget at once get exactly the budget between them; a
    period's first take counts its days' spend; what is given back can be taken again."""
    with Store.open(store_url, migrate=True) as store:
        store.spend.add(
            [Spend("team", "m/a", "2026-03-02", 3.0), Spend("team", "m/a", "2026-02-28", 50.0)]
        )
    takers, takes = 4, 30
    taken: list[float] = []
    failures: list[BaseException] = []

    def take() -> None:
        try:
            with Store.open(store_url) as store:
                for _ in range(takes):
                    taken.append(store.budgets.take("team", "2026-03-01", 10.0, 0.25))
        except BaseException as error:  # the test fails below, naming it
            failures.append(error)

    threads = [threading.Thread(target=take) for _ in range(takers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures
    # 3 spent this month before (February's 50 is another period); 7 left for the shares.
    assert sum(taken) == pytest.approx(7.0)
    assert all(t in (0.0, 0.25) for t in taken)
    with Store.open(store_url) as store:
        assert store.budgets.granted("team", "2026-03-01") == pytest.approx(10.0)
        assert store.budgets.take("team", "2026-03-01", 10.0, 1.0) == 0.0
        store.budgets.give_back("team", "2026-03-01", 0.75)
        assert store.budgets.take("team", "2026-03-01", 10.0, 1.0) == pytest.approx(0.75)
        assert store.budgets.take("team", "2026-03-01", 12.0, 5.0) == pytest.approx(2.0)
