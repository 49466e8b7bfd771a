"""The store's schema as numbered migrations, one list for both databases. Each migration is
applied once, in order, in one transaction with the version it brings; a new table or column
is a new migration appended here, never an edit of an applied one.

Column types are written as `{name}` and filled in per database (`DIALECT_TYPES`)."""

from __future__ import annotations

VERSION_TABLE = "zelvic_schema"

DIALECT_TYPES = {
    "sqlite": {
        "int64": "INTEGER",
        "double": "REAL",
        "bytes": "BLOB",
        "serial_key": "INTEGER PRIMARY KEY AUTOINCREMENT",
    },
    "postgresql": {
        "int64": "BIGINT",
        "double": "DOUBLE PRECISION",
        "bytes": "BYTEA",
        "serial_key": "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY",
    },
}

VERSION_DDL = f"CREATE TABLE IF NOT EXISTS {VERSION_TABLE} (version INTEGER NOT NULL, applied_ms {{int64}} NOT NULL)"  # noqa: E501

# Version 1: decisions, their outcomes, graded prompts and their per-model grades.
DECISIONS_V1 = """
CREATE TABLE decisions (
    id TEXT PRIMARY KEY,
    created_ms {int64} NOT NULL,
    kind TEXT NOT NULL,
    profile_digest TEXT NOT NULL,
    clusters_digest TEXT NOT NULL,
    encoder TEXT,
    cluster_id INTEGER NOT NULL,
    cluster_distance {double} NOT NULL,
    cost_bias {double} NOT NULL,
    candidates TEXT NOT NULL,
    chosen_model TEXT NOT NULL,
    answering_model TEXT,
    fallbacks INTEGER NOT NULL,
    status INTEGER,
    client TEXT,
    prompt_tokens {int64},
    completion_tokens {int64},
    cost_usd {double},
    latency_ms {double}
)"""

OUTCOMES_V1 = """
CREATE TABLE outcomes (
    decision_id TEXT PRIMARY KEY REFERENCES decisions (id) ON DELETE CASCADE,
    score {double} NOT NULL CHECK (score >= 0 AND score <= 1),
    source TEXT NOT NULL,
    client TEXT,
    recorded_ms {int64} NOT NULL
)"""

GRADED_PROMPTS_V1 = """
CREATE TABLE graded_prompts (
    id {serial_key},
    created_ms {int64} NOT NULL,
    source TEXT NOT NULL,
    embedding_model TEXT NOT NULL,
    dim INTEGER NOT NULL,
    embedding {bytes} NOT NULL,
    judge TEXT,
    rubric TEXT,
    decision_id TEXT
)"""

GRADES_V1 = """
CREATE TABLE graded_scores (
    prompt_id {int64} NOT NULL REFERENCES graded_prompts (id) ON DELETE CASCADE,
    model TEXT NOT NULL,
    score {double} NOT NULL CHECK (score >= 0 AND score <= 1),
    prompt_tokens {int64},
    completion_tokens {int64},
    PRIMARY KEY (prompt_id, model)
)"""

# Version 2: spend per client, answering model and UTC day, settled by adding to the counters
# (`UPDATE ... SET usd = usd + ?`), so that replicas sharing the store add up rather than
# overwrite. A month's spend is the sum of its days. `client` is "" for requests without a key.
SPEND_V2 = """
CREATE TABLE spend (
    client TEXT NOT NULL,
    model TEXT NOT NULL,
    day TEXT NOT NULL,
    usd {double} NOT NULL DEFAULT 0,
    prompt_tokens {int64} NOT NULL DEFAULT 0,
    completion_tokens {int64} NOT NULL DEFAULT 0,
    requests {int64} NOT NULL DEFAULT 0,
    estimated {int64} NOT NULL DEFAULT 0,
    PRIMARY KEY (client, model, day)
)"""

# Version 3: the texts of prompts graded by the gateway's shadow grading, the only prompt texts
# the store ever holds, in a table of their own so that they are deleted after their own
# retention (`prompt_retention_days`) while the graded prompt's embedding and grades stay.
PROMPT_TEXTS_V3 = """
CREATE TABLE prompt_texts (
    prompt_id {int64} PRIMARY KEY REFERENCES graded_prompts (id) ON DELETE CASCADE,
    created_ms {int64} NOT NULL,
    text TEXT NOT NULL
)"""

# Version 4: how much of each budgeted client's period budget (`period` its first day,
# YYYY-MM-DD) the gateways sharing the store have taken as their shares, less what they gave
# back. A gateway spends only within its share, and shares are taken in one transaction that
# never lets `granted` pass the budget: the cap holds across gateways. A new period's row starts
# at what its days already spent.
BUDGET_SHARES_V4 = """
CREATE TABLE budget_shares (
    client TEXT NOT NULL,
    period TEXT NOT NULL,
    granted {double} NOT NULL,
    PRIMARY KEY (client, period)
)"""

# Version 5: the profiles gateways serve, as versions. A lineage is named by the digest of its
# root's document (`lineage`); every other version names its parent and belongs to the parent's
# lineage. The version in force of a lineage is its most recently promoted one (`promoted_ms`,
# null while unpromoted). One root per lineage (a partial unique index), so that gateways that
# start together with the same new file agree on one root. `report` is the refit's (JSON).
PROFILE_VERSIONS_V5 = """
CREATE TABLE profile_versions (
    id {serial_key},
    lineage TEXT NOT NULL,
    parent_id {int64} REFERENCES profile_versions (id),
    kind TEXT NOT NULL,
    profile_digest TEXT NOT NULL,
    document {bytes} NOT NULL,
    estimates TEXT,
    report TEXT,
    created_ms {int64} NOT NULL,
    promoted_ms {int64}
)"""

# A lease per job that one gateway at a time may run (a lineage's refits): its holder, until
# `expires_ms`; a holder that dies leaves it to whoever asks after the expiry.
LEASES_V5 = """
CREATE TABLE leases (
    name TEXT PRIMARY KEY,
    holder TEXT NOT NULL,
    expires_ms {int64} NOT NULL
)"""

# Version 6: indexes for the dashboard's reads on SQLite (src/zelvic/store/insights.py): the
# traffic of a window is counted as one range per model or cluster, from the index alone,
# where a GROUP BY over the window's rows costs SQLite about 1.7 us a row (0.25 s for a day of
# 1,000,000 decisions a week; bench/dashboard_bench.py). Decisions that no upstream answered
# are few, so their index is partial. PostgreSQL aggregates the window's rows in one pass and
# has no use for them: they would only cost it a quarter of its write rate, so they are
# SQLite's alone.
DASHBOARD_INDEXES_V6 = (
    ("sqlite", "CREATE INDEX decisions_by_answer ON decisions (answering_model, created_ms)"),
    (
        "sqlite",
        "CREATE INDEX decisions_unanswered ON decisions (chosen_model, created_ms) "
        "WHERE answering_model IS NULL",
    ),
    (
        "sqlite",
        "CREATE INDEX decisions_by_cluster ON decisions (clusters_digest, cluster_id, created_ms)",
    ),
)

# A migration's statement is for every database, or (a dialect, a statement) for one of them.
Statement = str | tuple[str, str]

MIGRATIONS: tuple[tuple[Statement, ...], ...] = (
    (
        DECISIONS_V1,
        "CREATE INDEX decisions_by_time ON decisions (created_ms)",
        "CREATE INDEX decisions_by_client ON decisions (client, created_ms)",
        OUTCOMES_V1,
        GRADED_PROMPTS_V1,
        "CREATE INDEX graded_prompts_by_time ON graded_prompts (created_ms)",
        GRADES_V1,
    ),
    (SPEND_V2,),
    (PROMPT_TEXTS_V3, "CREATE INDEX prompt_texts_by_time ON prompt_texts (created_ms)"),
    (BUDGET_SHARES_V4,),
    (
        PROFILE_VERSIONS_V5,
        "CREATE UNIQUE INDEX profile_versions_one_root ON profile_versions (lineage) "
        "WHERE parent_id IS NULL",
        "CREATE INDEX profile_versions_by_lineage ON profile_versions (lineage, promoted_ms)",
        "CREATE INDEX profile_versions_by_digest ON profile_versions (profile_digest)",
        LEASES_V5,
        # The refit trigger counts the outcomes recorded since the version in force.
        "CREATE INDEX outcomes_by_time ON outcomes (recorded_ms)",
    ),
    DASHBOARD_INDEXES_V6,
)
LATEST = len(MIGRATIONS)

# The tables `zelvic store stats` counts.
TABLES = (
    "decisions", "outcomes", "graded_prompts", "graded_scores", "spend", "prompt_texts",
    "profile_versions",
)  # fmt: skip


def statements(version: int, dialect: str) -> list[str]:
    """The statements of migration `version` (1-based) for a database."""
    types = DIALECT_TYPES[dialect]
    chosen = []
    for statement in MIGRATIONS[version - 1]:
        if isinstance(statement, tuple):
            only, statement = statement
            if only != dialect:
                continue
        chosen.append(statement.format(**types))
    return chosen
