"""`zelvic profiles`: the versions a store keeps, listed with their proof; a version exported as
files stays in its lineage when served; promotion by hand rolls a lineage back or forward, and
never to a damaged version; retention deletes only versions never promoted."""

from __future__ import annotations

import json
from pathlib import Path

import pytest
from learning.team import graded_at_truth, misleading_outcomes, team_profile

from zelvic.cli import main
from zelvic.learning import read_profile_files, refit_lineage, version_of_file
from zelvic.store import Store
from zelvic.toolkit.estimates import estimates_path
from zelvic.toolkit.refit import RefitSettings


@pytest.fixture
def lineage(tmp_path: Path, store_url: str) -> tuple[str, str]:
    """A served file (version 1), a promoted refit of it (2) and a refused one (3)."""
    served, document = team_profile(tmp_path)
    with Store.open(store_url, migrate=True) as store:
        root = version_of_file(store, read_profile_files(served))
        store.graded.write(graded_at_truth(300))
        assert refit_lineage(store, root.lineage, RefitSettings()).status == "promoted"
        misleading_outcomes(store, document)
        assert refit_lineage(store, root.lineage, RefitSettings()).status == "refused"
    return store_url, root.lineage


def profiles(store: str, *args: str) -> int:
    return main(["profiles", *args, "--store", store])


def test_list_shows_every_version_with_its_proof(lineage, capsys) -> None:
    store, digest = lineage
    assert profiles(store, "list") == 0
    rows = capsys.readouterr().out.splitlines()
    assert rows[0].split() == [
        "version", "parent", "kind", "lineage", "promoted", "(UTC)", "held-out", "AIQ", "old",
        "->", "new", "(prompts)", "fitted", "compared", "outcomes",
    ]  # fmt: skip
    three, two, one = (row.split() for row in rows[1:4])
    assert rows[4] == "* in force in its lineage"
    assert three[:5] == ["3", "2", "refit", digest[:12], "-"]
    assert two[:5] == ["*", "2", "1", "refit", digest[:12]]
    assert one[:4] == ["1", "-", "imported", digest[:12]] and one[-3:] == ["-", "-", "-"]
    assert profiles(store, "show", "3") == 0
    shown = json.loads(capsys.readouterr().out)
    assert (shown["version"], shown["parent"], shown["promoted"], shown["in_force"]) == (
        3, 2, None, False,
    )  # fmt: skip
    report, aiq = shown["report"], shown["report"]["aiq"]
    graded = report["graded_prompts"]
    # The row's figures are the report's.
    assert three[5:] == [
        f"{aiq['old']:.4f}", "->", f"{aiq['new']:.4f}", f"({aiq['held_out']})",
        str(graded["fitted"]), str(graded["compared"]), str(report["outcomes_used"]),
    ]  # fmt: skip


@pytest.mark.parametrize("name", ["exported.json", "exported.msgpack"])
def test_an_exported_version_is_served_in_its_lineage(tmp_path, lineage, capsys, name) -> None:
    store, digest = lineage
    exported = tmp_path / name
    assert profiles(store, "export", "3", "-o", str(exported)) == 0
    assert Path(estimates_path(exported)).exists()
    with Store.open(store) as opened:
        version = version_of_file(opened, read_profile_files(exported))
        stored = opened.versions.version(3)
        assert (version.id, version.lineage) == (3, digest)  # not a lineage of its own
        assert opened.versions.in_force_id(digest) == 2  # and serving it promotes nothing
    assert stored is not None
    assert Path(estimates_path(exported)).read_text() == stored.estimates


def test_promote_rolls_back_and_forward_and_the_trigger_counts_from_then(lineage, capsys) -> None:
    store, digest = lineage
    assert profiles(store, "promote", "1") == 0
    assert capsys.readouterr().out == (
        f"profile version 1 is in force in lineage {digest[:12]} (was 2)\n"
    )
    with Store.open(store) as opened:
        stamp = opened.versions.stamp(digest)
        assert stamp is not None and stamp.id == 1
        # What triggers the next refit counts from this promotion: nothing graded since.
        assert opened.versions.evidence_since(stamp.promoted_ms, "test-encoder").graded == 0
        opened.graded.write(graded_at_truth(3))
        assert opened.versions.evidence_since(stamp.promoted_ms, "test-encoder").graded == 3
        # The next refit starts from the version put in force by hand.
        assert refit_lineage(opened, digest, RefitSettings()).parent == 1
    assert profiles(store, "promote", "3") == 0  # forward to the one refused
    with Store.open(store) as opened:
        assert opened.versions.in_force_id(digest) == 3


@pytest.mark.parametrize("action", [["promote", "2"], ["export", "2", "-o", "out.json"]])
def test_a_damaged_version_is_neither_promoted_nor_exported(
    tmp_path, lineage, capsys, monkeypatch, action
) -> None:
    store, digest = lineage
    monkeypatch.chdir(tmp_path)
    with Store.open(store) as opened:
        opened.db.execute("UPDATE profile_versions SET document = ? WHERE id = 2", [b"\x00"])
        opened.versions.promote(1)
    assert profiles(store, *action) == 1
    assert capsys.readouterr().err == (
        "zelvic: error: profile version 2 in the store is damaged: its document is not a usable "
        "profile\n"
    )
    assert not (tmp_path / "out.json").exists()
    with Store.open(store) as opened:
        assert opened.versions.in_force_id(digest) == 1


def test_unknown_versions_and_retention(lineage, capsys) -> None:
    store, _ = lineage
    assert profiles(store, "show", "99") == 1
    assert capsys.readouterr().err == "zelvic: error: the store has no profile version 99\n"
    assert profiles(store, "prune", "--unpromoted-days", "0") == 0
    assert capsys.readouterr().out == "deleted 1 profile versions never promoted\n"
    with Store.open(store) as opened:
        assert [v.id for v in opened.versions.versions()] == [2, 1]
