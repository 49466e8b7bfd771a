"""Reading back what a test wrote: readers that no code but the tests needs."""

from __future__ import annotations

from zelvic.store import DecisionRecord, Outcome, Store
from zelvic.store.decisions import COLUMNS, decision_from_row


def stored_decision(store: Store, decision_id: str) -> DecisionRecord | None:
    rows = store.db.execute(
        f"SELECT {', '.join(COLUMNS)} FROM decisions WHERE id = ?", [decision_id]
    )
    return decision_from_row(rows[0]) if rows else None


def stored_outcome(store: Store, decision_id: str) -> Outcome | None:
    rows = store.db.execute(
        "SELECT decision_id, score, source, client, recorded_ms FROM outcomes "
        "WHERE decision_id = ?",
        [decision_id],
    )
    return Outcome(*rows[0]) if rows else None


def stored_prompt_texts(store: Store) -> dict[int, str]:
    """The prompt texts kept (those of shadow-graded prompts), by graded prompt id."""
    rows = store.db.execute("SELECT prompt_id, text FROM prompt_texts ORDER BY prompt_id")
    return {int(prompt_id): text for prompt_id, text in rows}
