"""The store on SQLite and on a real PostgreSQL server: its schema and migrations, what it keeps
and gives back, and the inputs it refuses without writing anything."""

from __future__ import annotations

import os
import sqlite3
from pathlib import Path

import numpy as np
import pytest

from store.reading import stored_decision, stored_outcome, stored_prompt_texts
from store.records import decision, graded
from zelvic.store import (
    DecisionEnd,
    Outcome,
    Spend,
    Store,
    StoreError,
    StoreInvalid,
    parse_store_url,
    schema,
)
from zelvic.store.connections import connect


@pytest.fixture
def store(store_url: str):
    with Store.open(store_url, migrate=True) as opened:
        yield opened


def test_a_new_store_is_created_at_the_latest_version_and_migrating_again_changes_nothing(
    store_url: str,
) -> None:
    with Store.open(store_url, migrate=True) as store:
        assert store.migrated == list(range(1, schema.LATEST + 1))
        assert store.schema_version() == schema.LATEST
    with Store.open(store_url, migrate=True) as store:
        assert store.migrated == []
        assert store.stats().rows == dict.fromkeys(schema.TABLES, 0)


def test_decisions_come_back_as_written(store: Store) -> None:
    records = [decision(cluster=1), decision(answering=None, status=502, prompt_tokens=None)]
    store.decisions.write(records)
    for record in records:
        assert stored_decision(store, record.id) == record
    assert stored_decision(store, "0" * 26) is None
    stats = store.stats()
    assert stats.rows["decisions"] == 2
    assert stats.first_decision_ms == stats.last_decision_ms == 1_000


def test_one_outcome_per_decision_the_latest_wins_and_unknown_decisions_are_refused(
    store: Store,
) -> None:
    first, second = decision(cluster=0), decision(cluster=1, answering="acme/small")
    unanswered = decision(answering=None)
    store.decisions.write([first, second, unanswered])
    assert store.outcomes.record(Outcome(first.id, 0.2, "feedback", "TEAM_KEY"))
    assert store.outcomes.record(Outcome(first.id, 0.9, "import"))
    assert store.outcomes.record(Outcome(unanswered.id, 0.5, "import"))
    unknown = "7" * 26
    assert store.outcomes.record_all(
        [Outcome(second.id, 1.0, "import"), Outcome(unknown, 0.1, "x")]
    ) == [unknown]
    kept = stored_outcome(store, first.id)
    assert kept is not None and (kept.score, kept.source, kept.client) == (0.9, "import", None)
    assert stored_outcome(store, unknown) is None
    # Refits take outcomes of answered decisions only, with the decision's cluster and model.
    evidence = {(e.decision_id, e.cluster_id, e.model, e.score) for e in store.outcomes.evidence()}
    assert evidence == {(first.id, 0, "acme/large", 0.9), (second.id, 1, "acme/small", 1.0)}
    assert store.outcomes.evidence("another clustering") == []


def test_an_outcome_checked_for_its_owner_counts_only_from_the_decisions_own_client(
    store: Store,
) -> None:
    """With `check_owner`, another client's decision is as unknown as one never made; an
    operator's import (no check) records any."""
    team, keyless = decision(client="team-a"), decision(client=None)
    store.decisions.write([team, keyless])
    outcomes = [
        Outcome(team.id, 0.1, "feedback", "team-b"),
        Outcome(keyless.id, 0.2, "feedback", "team-b"),
        Outcome(team.id, 0.3, "feedback", None),
    ]
    assert store.outcomes.record_all(outcomes, check_owner=True) == [team.id, keyless.id, team.id]
    assert stored_outcome(store, team.id) is None and stored_outcome(store, keyless.id) is None
    assert store.outcomes.record(Outcome(keyless.id, 0.4, "feedback", None), check_owner=True)
    assert store.outcomes.record(Outcome(team.id, 0.5, "feedback", "team-a"), check_owner=True)
    assert store.outcomes.record(Outcome(team.id, 0.6, "import"))  # not checked
    assert [stored_outcome(store, d.id).score for d in (team, keyless)] == [0.6, 0.4]


# ==== What the database refuses: StoreInvalid, the store still fine


@pytest.mark.parametrize(
    ("sql", "params"),
    [
        ("INSERT INTO spend (client, model, day, prompt_tokens) VALUES (?, ?, ?, ?)",
         ["a", "m", "2026-03-01", 2**63]),  # beyond 64 bits when bound
        ("INSERT INTO graded_scores (prompt_id, model, score) VALUES (?, ?, ?)",
         [1, "m", 0.5]),  # a prompt that does not exist
        ("INSERT INTO spend (client, model, day) VALUES (?, ?, ?)",
         ["\ud800", "m", "2026-03-01"]),  # text that cannot be encoded
    ],
)  # fmt: skip
def test_a_statement_the_database_refuses_is_invalid_not_an_outage(
    store: Store, sql: str, params: list[object]
) -> None:
    with pytest.raises(StoreInvalid) as raised:
        with store.db.transaction():
            store.db.execute(sql, params)
    assert "\n" not in str(raised.value) and str(raised.value).startswith(f"store {store.url}: ")
    assert store.stats().rows["spend"] == 0  # and the connection still serves


def test_a_batch_is_one_transaction_and_a_duplicate_leaves_none_of_it_behind(store: Store) -> None:
    """A decision whose id is taken passes its record's checks but not the database's: the
    batch is refused whole, as StoreInvalid, and nothing of it (no spend either) is written."""
    taken = decision()
    store.decisions.write([taken])
    batch = [
        decision(),
        DecisionEnd(taken.id, 502),
        Spend("team", "acme/large", "2026-03-01", 0.5),
        graded([1.0], {"acme/large": 1.0}),
        decision(id=taken.id),
    ]
    with pytest.raises(StoreInvalid):
        store.write(batch)
    rows = store.stats().rows
    assert (rows["decisions"], rows["spend"], rows["graded_prompts"]) == (1, 0, 0)
    assert stored_decision(store, taken.id) == taken  # the end was rolled back too
    store.write(batch[:4])
    assert stored_decision(store, batch[0].id) == batch[0]
    assert stored_decision(store, taken.id).status == 502
    assert [s.usd for s in store.spend.rows()] == [0.5]


def test_graded_prompts_keep_their_embedding_and_one_grade_per_model(store: Store) -> None:
    prompts = [
        graded([0.5, -1.25, 3.0], {"acme/large": 1.0, "acme/small": 0.25}),
        graded([1.0, 0.0, 0.0], {"acme/large": 0.0}, embedding_model="other", judge=None),
    ]
    ids = store.graded.write(prompts)
    assert len(set(ids)) == 2
    back = store.graded.read()
    assert [p.id for p in back] == ids
    np.testing.assert_array_equal(back[0].embedding, prompts[0].embedding)
    assert back[0].grades == prompts[0].grades
    assert (back[0].judge, back[0].rubric, back[1].judge) == ("judge/model", "rubric-v1", None)
    assert [p.id for p in store.graded.read("other")] == [ids[1]]


def test_pruning_deletes_old_decisions_with_their_outcomes_and_old_graded_prompts(
    store: Store,
) -> None:
    old, new = decision(created_ms=1_000), decision(created_ms=5_000)
    store.decisions.write([old, new])
    store.outcomes.record_all([Outcome(old.id, 1.0, "t"), Outcome(new.id, 0.0, "t")])
    store.graded.write([graded([1.0], {"m": 1.0}, created_ms=1_000, text="old prompt")])
    store.graded.write([graded([1.0], {"m": 1.0}, created_ms=9_000, text="new prompt")])
    assert store.prune(2_000, 2_000) == {"decisions": 1, "graded_prompts": 1, "prompt_texts": 0}
    assert stored_decision(store, old.id) is None and stored_outcome(store, old.id) is None
    assert stored_outcome(store, new.id) is not None
    assert store.stats().rows == {
        "decisions": 1, "outcomes": 1, "graded_prompts": 1, "graded_scores": 1, "spend": 0,
        "prompt_texts": 1, "profile_versions": 0,
    }  # fmt: skip
    assert list(stored_prompt_texts(store).values()) == ["new prompt"]


def test_prompt_texts_are_pruned_on_their_own_and_their_grades_stay(store: Store) -> None:
    ids = store.graded.write(
        [
            graded([1.0], {"m": 1.0}, created_ms=1_000, text="old prompt"),
            graded([1.0], {"m": 0.5}, created_ms=9_000, text="new prompt"),
            graded([1.0], {"m": 0.0}, created_ms=1_000),  # graded offline: no text
        ]
    )
    assert stored_prompt_texts(store) == {ids[0]: "old prompt", ids[1]: "new prompt"}
    assert "old prompt" not in repr(store.graded.read())
    assert store.prune(None, None, 2_000) == {
        "decisions": 0, "graded_prompts": 0, "prompt_texts": 1,
    }  # fmt: skip
    assert stored_prompt_texts(store) == {ids[1]: "new prompt"}
    assert [p.scores for p in store.graded.read()] == [{"m": 1.0}, {"m": 0.5}, {"m": 0.0}]


# ==== Bad input: one line naming the URL, nothing written


@pytest.mark.parametrize(
    ("url", "message"),
    [
        ("mysql://me@host/db", "unknown scheme"),
        ("zelvic.db", "unknown scheme"),
        ("sqlite://relative.db", "three slashes"),
        ("sqlite:///x.db?mode=ro", "no query"),
        ("postgresql://me:hunter2@host/db", "ZELVIC_STORE_PASSWORD"),
        ("postgresql://me@host/db?password=hunter2", "ZELVIC_STORE_PASSWORD"),
        ("postgresql://me@host/db?sslmode=require&sslpassword=hunter2", "ZELVIC_STORE_PASSWORD"),
        ("postgresql://me@host/db?PassWord=hunter2&password=hunter2", "ZELVIC_STORE_PASSWORD"),
        ("postgresql://me@host/db?pass%77ord=hunter2", "ZELVIC_STORE_PASSWORD"),
        ("postgresql://me@host/db?db_password_file=hunter2", "ZELVIC_STORE_PASSWORD"),
        ("postgresql://me:hunter2/db", "not a URL"),  # "@" forgotten: the password as a port
    ],
)
def test_bad_urls_are_one_line_errors_that_never_show_a_password(url: str, message: str) -> None:
    with pytest.raises(StoreError, match=message) as raised:
        parse_store_url(url, {})
    text = str(raised.value)
    assert "\n" not in text and "hunter2" not in text and text.startswith("store ")


def test_the_password_comes_from_the_environment_and_stays_out_of_sight() -> None:
    url = parse_store_url(
        "postgresql://me@db.internal:5432/zelvic", {"ZELVIC_STORE_PASSWORD": "s3"}
    )
    assert url.password == "s3"
    assert "s3" not in repr(url) and "s3" not in str(url)


def sqlite_url(path: Path) -> str:
    return f"sqlite:///{path}"


def test_a_file_that_is_not_a_database_is_refused_untouched(tmp_path: Path) -> None:
    path = tmp_path / "notes.db"
    path.write_bytes(b"these are my notes, not a database\n" * 10)
    before = path.read_bytes()
    for migrate in (False, True):
        with pytest.raises(StoreError, match="not a SQLite database") as raised:
            Store.open(sqlite_url(path), migrate=migrate)
        assert str(path) in str(raised.value)
    assert path.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["notes.db"]


def test_a_missing_store_is_not_created_unless_migrating(tmp_path: Path) -> None:
    path = tmp_path / "zelvic.db"
    with pytest.raises(StoreError, match="zelvic store migrate"):
        Store.open(sqlite_url(path))
    assert not path.exists()
    with pytest.raises(StoreError, match="folder does not exist"):
        Store.open(sqlite_url(tmp_path / "no" / "such.db"), migrate=True)


def test_a_schema_newer_than_this_zelvic_is_refused_and_left_as_it_is(store_url: str) -> None:
    with Store.open(store_url, migrate=True) as store:
        store.db.execute(
            f"INSERT INTO {schema.VERSION_TABLE} (version, applied_ms) VALUES (?, 0)",
            [schema.LATEST + 1],
        )
        before = store.stats()
    for migrate in (False, True):
        with pytest.raises(StoreError, match="newer than this zelvic") as raised:
            Store.open(store_url, migrate=migrate)
        assert store_url.split("?")[0] in str(raised.value)
    with Store(connect(parse_store_url(store_url), create=False)) as store:
        assert store.stats() == before  # no version row, no table, no row was added


def test_a_sqlite_store_uses_write_ahead_logging(tmp_path: Path) -> None:
    Store.open(sqlite_url(tmp_path / "z.db"), migrate=True).close()
    with sqlite3.connect(tmp_path / "z.db") as db:
        assert db.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
