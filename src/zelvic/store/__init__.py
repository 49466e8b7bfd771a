"""The store of routing decisions, their outcomes and graded prompts (docs/learning.md)."""

from zelvic.store.errors import StoreError, StoreUnavailable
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
from zelvic.store.store import Store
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
    "Spend",
    "Store",
    "StoreError",
    "StoreStats",
    "StoreURL",
    "StoreUnavailable",
    "parse_store_url",
]
