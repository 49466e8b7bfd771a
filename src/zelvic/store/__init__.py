"""The store of routing decisions, their outcomes, spend, budget shares and graded prompts
(docs/learning.md). The folder holds:

- `store.py`: `Store`, the facade: opening (and migrating) a store, a batch of rows written in
  one transaction, pruning and stats; its tables as `store.decisions`, `store.outcomes`,
  `store.spend`, `store.budgets` and `store.graded`, one module each (`decisions.py`,
  `outcomes.py`, `spend.py`, `budgets.py`, `graded.py`);
- `records.py`: the records as Python values, each checking its fields when it is built
  (`checks.py`);
- `writer.py`: `StoreWriter`, the gateway's writer thread, off the request path;
- `connections.py`: one connection to SQLite or PostgreSQL, database errors mapped by kind;
- `schema.py`: the numbered migrations; `url.py`: store URLs (no password in them);
- `errors.py`: `StoreError` and its two kinds, `StoreInvalid` (bad data) and
  `StoreUnavailable` (an outage); `ids.py`: decision ids; `clock.py`: the store's time.
"""

from zelvic.store.errors import StoreError, StoreInvalid, StoreUnavailable
from zelvic.store.ids import DecisionIds
from zelvic.store.records import (
    DecisionEnd,
    DecisionRecord,
    GradedPrompt,
    ModelGrade,
    Outcome,
    OutcomeEvidence,
    Spend,
    StoreStats,
)
from zelvic.store.store import Row, Store
from zelvic.store.url import PASSWORD_VARIABLE, StoreURL, parse_store_url

__all__ = [
    "PASSWORD_VARIABLE",
    "DecisionEnd",
    "DecisionIds",
    "DecisionRecord",
    "GradedPrompt",
    "ModelGrade",
    "Outcome",
    "OutcomeEvidence",
    "Row",
    "Spend",
    "Store",
    "StoreError",
    "StoreInvalid",
    "StoreStats",
    "StoreURL",
    "StoreUnavailable",
    "parse_store_url",
]
