"""`zelvic refit`: a refusal names its reason, every count printed agrees with the others and
with the JSON report, `--promote` keeps the served files' permissions and keeps the refit in
the store as a version of the served file's lineage, promoted or not."""

from __future__ import annotations

import json
import os
import stat
from pathlib import Path

import pytest
from learning.team import LARGE, SMALL, graded_at_truth, misleading_outcomes, team_profile

from zelvic.cli import main
from zelvic.learning import read_profile_files
from zelvic.profiles import profile_digest
from zelvic.store import Store
from zelvic.toolkit.estimates import estimates_path


@pytest.fixture
def store(store_url: str) -> str:
    Store.open(store_url, migrate=True).close()
    return store_url


def refit(served: Path, store: str, *extra: str) -> list[str]:
    folder = served.parent
    return [
        "refit", str(served), "--store", store, "-o", str(folder / "refit.json"),
        "--report", str(folder / "report.json"), *extra,
    ]  # fmt: skip


@pytest.mark.parametrize(
    ("prompts", "lines"),
    [
        (
            lambda: graded_at_truth(353, encoder="another/encoder"),
            [
                "graded prompts: 353 in the store: 0 fitted, 0 held out (0 compared)",
                "left out: 353 of another encoder (another/encoder: 353; the profile's is "
                "test-encoder)",
                "decision: refused: no held-out prompt graded for at least two models of the "
                "profile (none held out)",
            ],
        ),
        (
            lambda: graded_at_truth(60),
            [
                "graded prompts: 60 in the store: 46 fitted, 14 held out (14 compared)",
                "decision: refused: only 14 held-out prompts graded for at least two models of the "
                "profile, 30 needed",
            ],
        ),
        (
            lambda: graded_at_truth(100, (SMALL,)) + graded_at_truth(5, ("x/y", "x/z")),
            [
                "graded prompts: 105 in the store: 76 fitted, 24 held out (0 compared, 24 graded "
                "for only one model of the profile)",
                "left out: 5 graded for none of the profile's models",
                "decision: refused: no held-out prompt graded for at least two models of the "
                "profile (24 held out, each graded for one of its models)",
            ],
        ),
    ],
    ids=["another encoder", "too few", "one model"],
)
def test_a_refusal_names_its_reason_and_every_count_agrees(
    tmp_path, store, capsys, prompts, lines
) -> None:
    served, _ = team_profile(tmp_path)
    before = served.read_bytes()
    with Store.open(store) as opened:
        opened.graded.write(prompts())
    assert main(refit(served, store, "--promote", str(served))) == 1
    out, err = capsys.readouterr()
    for line in lines:
        assert line in out.splitlines(), out
    report = json.loads((tmp_path / "report.json").read_text())
    assert f"decision: {report['decision']}" in out.splitlines()
    graded = report["graded_prompts"]
    counts = (graded["stored"], graded["fitted"], graded["held_out"], graded["compared"])
    assert (
        f"{counts[0]} in the store: {counts[1]} fitted, {counts[2]} held out ({counts[3]} " in out
    )
    assert err == f"zelvic: error: served.json stays as it is: promotion {report['decision']}\n"
    assert served.read_bytes() == before
    # The refused refit is kept in the store, unpromoted, under the served file's version.
    assert "kept in the store as profile version 2 (not promoted; its parent: 1)" in out
    with Store.open(store) as opened:
        kept = opened.versions.version(2)
        assert opened.versions.in_force_id(opened.versions.lineage_of(1)) == 1
    assert kept is not None and kept.version.promoted_ms is None
    assert kept.version.report == report


def test_promote_keeps_the_served_files_permissions(tmp_path, store, capsys) -> None:
    served, _ = team_profile(tmp_path)
    sidecar = Path(estimates_path(served))
    os.chmod(served, 0o640)
    os.chmod(sidecar, 0o604)
    with Store.open(store) as opened:
        opened.graded.write(graded_at_truth(300))
    umask = os.umask(0o022)
    try:
        assert main(refit(served, store, "--promote", str(served))) == 0
    finally:
        os.umask(umask)
    assert "decision: promoted" in capsys.readouterr().out
    assert stat.S_IMODE(served.stat().st_mode) == 0o640
    assert stat.S_IMODE(sidecar.stat().st_mode) == 0o604
    # New files get what a plain open gives them, not a temporary file's 0600.
    for new in (tmp_path / "refit.json", tmp_path / "refit.estimates.json"):
        assert stat.S_IMODE(new.stat().st_mode) == 0o644
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []


def test_promote_keeps_each_refit_as_a_version_of_the_served_lineage(
    tmp_path, store, capsys
) -> None:
    served, document = team_profile(tmp_path)
    with Store.open(store) as opened:
        opened.graded.write(graded_at_truth(300, (LARGE, SMALL)))  # a restricted client's
    assert main(refit(served, store, "--promote", str(served))) == 0
    out = capsys.readouterr().out
    assert "kept in the store as profile version 2 (promoted; its parent: 1)" in out
    with Store.open(store) as opened:
        root, promoted = opened.versions.version(1), opened.versions.version(2)
        assert root is not None and promoted is not None
        assert (root.version.kind, root.version.digest) == ("imported", profile_digest(document))
        assert promoted.version.lineage == root.version.lineage
        assert opened.versions.in_force_id(root.version.lineage) == 2
        # The served file is now version 2: its refit's parent; the store holds its files.
        assert promoted.version.digest == profile_digest(read_profile_files(served).document)
        assert promoted.estimates == Path(estimates_path(served)).read_text()
        misleading_outcomes(opened, document)
    assert main(refit(served, store, "--promote", str(served))) == 1
    assert "kept in the store as profile version 3 (not promoted; its parent: 2)" in (
        capsys.readouterr().out
    )
    with Store.open(store) as opened:
        assert opened.versions.in_force_id(root.version.lineage) == 2
        assert [v.lineage for v in opened.versions.versions()] == [root.version.lineage] * 3
    # Without --promote a refit is a trial: nothing is kept.
    assert main(refit(served, store)) == 0
    with Store.open(store) as opened:
        assert len(opened.versions.versions()) == 3
