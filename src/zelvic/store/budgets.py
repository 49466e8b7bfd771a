"""The `budget_shares` table: how much of each budgeted client's period budget the gateways
sharing the store have taken as their shares, less what they gave back. Shares are taken in
one transaction that never lets `granted` pass the budget, so that the cap holds across
gateways."""

from __future__ import annotations

from zelvic.store.connections import Connection

NEW_ROW = (
    "INSERT INTO budget_shares (client, period, granted) VALUES (?, ?, "
    "(SELECT COALESCE(SUM(usd), 0) FROM spend WHERE client = ? AND day >= ?)) "
    "ON CONFLICT (client, period) DO NOTHING"
)
WHERE = "WHERE client = ? AND period = ?"


class BudgetShares:
    def __init__(self, db: Connection) -> None:
        self.db = db

    def take(self, client: str, period: str, budget: float, amount: float) -> float:
        """Up to `amount` of what is left of `client`'s `budget` for the period starting on
        `period` (its spend so far counted as taken when the period is first asked about),
        taken in one transaction that holds the row: what was taken, 0 when nothing is left."""
        with self.db.transaction():
            self.db.execute(NEW_ROW, [client, period, client, period])
            # Locks the row (PostgreSQL; SQLite's write lock is already held) before reading it.
            self.db.execute(f"UPDATE budget_shares SET granted = granted {WHERE}", [client, period])
            rows = self.db.execute(f"SELECT granted FROM budget_shares {WHERE}", [client, period])
            taken = max(0.0, min(amount, budget - float(rows[0][0])))
            if taken > 0:
                self.db.execute(
                    f"UPDATE budget_shares SET granted = granted + ? {WHERE}",
                    [taken, client, period],
                )
        return taken

    def give_back(self, client: str, period: str, amount: float) -> float:
        """Returns an unspent share: others may take it. The amount given back."""
        self.db.execute(
            f"UPDATE budget_shares SET granted = granted - ? {WHERE}", [amount, client, period]
        )
        return amount

    def granted(self, client: str, period: str) -> float:
        """How much of the period's budget is taken (0 before anyone asked)."""
        rows = self.db.execute(f"SELECT granted FROM budget_shares {WHERE}", [client, period])
        return float(rows[0][0]) if rows else 0.0
