"""The store's commands end to end on SQLite: migrate, stats, prune, importing outcomes and
graded prompts, and their one-line errors."""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import pytest
from routing_data import MODELS, synthetic_set, write_set
from store.reading import stored_outcome
from store.records import decision

from zelvic.cli import main
from zelvic.store import Store, schema


@pytest.fixture
def url(tmp_path: Path) -> str:
    return f"sqlite:///{tmp_path / 'zelvic.db'}"


def test_migrate_creates_the_store_and_stats_describe_it(url: str, capsys) -> None:
    assert main(["store", "migrate", "--store", url]) == 0
    latest = schema.LATEST
    applied = ", ".join(str(v) for v in range(1, latest + 1))
    assert f"migrated to schema version {latest} (applied {applied})" in capsys.readouterr().out
    assert main(["store", "migrate", "--store", url]) == 0
    assert "up to date" in capsys.readouterr().out
    with Store.open(url) as store:
        store.decisions.write([decision(created_ms=1_000), decision(created_ms=2_000)])
    assert main(["store", "stats", "--store", url, "--json"]) == 0
    stats = json.loads(capsys.readouterr().out)
    assert stats["rows"]["decisions"] == 2 and stats["schema_version"] == latest
    assert stats["first_decision_ms"] == 1_000 and stats["url"] == url
    assert main(["store", "stats", "--store", url]) == 0
    assert "first decision   1970-01-01 00:00:01 UTC" in capsys.readouterr().out
    assert main(["store", "prune", "--store", url, "--decisions-days", "1"]) == 0
    assert "deleted 2 decisions" in capsys.readouterr().out


def test_feedback_import_checks_every_line_before_writing(url: str, tmp_path: Path, capsys):
    main(["store", "migrate", "--store", url])
    known = [decision(), decision()]
    with Store.open(url) as store:
        store.decisions.write(known)
    lines = tmp_path / "grades.jsonl"
    rows = [
        {"decision_id": known[0].id, "score": 0.5},
        {"decision_id": known[1].id, "score": 1, "source": "judge-v2"},
        {"decision_id": "0" * 26, "score": 0.0},
    ]
    bad = tmp_path / "bad.jsonl"
    bad.write_text(
        "\n".join(json.dumps(r) for r in [*rows[:2], {"decision_id": known[0].id, "score": 2}])
    )
    assert main(["feedback", "import", str(bad), "--store", url]) == 1
    assert f"{bad}: line 3: score must be a number in [0, 1], got 2" in capsys.readouterr().err
    with Store.open(url) as store:
        assert store.stats().rows["outcomes"] == 0
    lines.write_text("\n".join(json.dumps(r) for r in rows) + "\n")
    assert main(["feedback", "import", str(lines), "--store", url]) == 0
    out = capsys.readouterr().out
    assert "recorded 2 outcomes" in out and "skipped 1" in out
    with Store.open(url) as store:
        assert stored_outcome(store, known[1].id).source == "judge-v2"
        assert stored_outcome(store, known[0].id).source == "import"


def test_graded_import_stores_what_train_reads(url: str, tmp_path: Path, capsys) -> None:
    main(["store", "migrate", "--store", url])
    embeddings, scores, _ = synthetic_set()
    paths = write_set(tmp_path, embeddings, scores)
    args = ["graded", "import", "--store", url, "--embeddings", str(paths["embeddings"])]
    args += ["--scores", str(paths["scores"]), "--models", str(paths["models"])]
    assert main(args) == 1
    assert "--embedding-model" in capsys.readouterr().err
    # A row the store cannot hold is named, and nothing of the file is stored.
    broken = embeddings.copy()
    broken[4, 0] = np.inf
    bad = write_set(tmp_path, broken, scores, name="broken")
    bad_args = ["graded", "import", "--store", url, "--embedding-model", "test-encoder"]
    bad_args += ["--embeddings", bad["embeddings"], "--scores", bad["scores"]]
    assert main([*bad_args, "--models", bad["models"]]) == 1
    assert f"{bad['scores']}: row 5: graded prompt: embedding must be" in capsys.readouterr().err
    assert main([*args, "--embedding-model", "test-encoder", "--judge", "people"]) == 0
    with Store.open(url) as store:
        prompts = store.graded.read("test-encoder")
    assert len(prompts) == len(scores)
    assert prompts[3].scores == {m.model_id: scores[3, j] for j, m in enumerate(MODELS)}
    assert prompts[0].judge == "people" and prompts[0].embedding.shape == (embeddings.shape[1],)


@pytest.mark.parametrize(
    ("url", "message"),
    [
        ("redis://host/0", "store redis://host/0: unknown scheme"),
        ("postgresql://me:secret@host/db", "store postgresql://me:***@host/db: a password"),
        (
            "postgresql://me@host/db?sslmode=require&password=secret",
            "store postgresql://me@host/db?sslmode=require&password=***: a password",
        ),
        ("sqlite:///{tmp}/missing.db", "no store there yet"),
        ("sqlite:///{tmp}/text.db", "the file is not a SQLite database"),
    ],
)
def test_store_errors_are_one_line_naming_the_url(url, message, tmp_path: Path, capsys) -> None:
    (tmp_path / "text.db").write_text("hello")
    url = url.format(tmp=tmp_path)
    assert main(["store", "stats", "--store", url]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err and "secret" not in err
    assert (tmp_path / "text.db").read_text() == "hello"
    assert not (tmp_path / "missing.db").exists()
