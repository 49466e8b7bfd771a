"""The command line, run as a user would: output, exit status and one-line errors."""

from __future__ import annotations

import json
import subprocess
import sys

import numpy as np
import pytest
from zelvic_core_ext import RouterProfile

from zelvic.cli import main
from zelvic.profiles import ClusteringSettings, ModelEntry, ProfileDocument


@pytest.fixture
def profile_path(tmp_path, abc_profile):
    path = tmp_path / "profile.json"
    path.write_text(abc_profile())
    return path


@pytest.fixture
def embeddings_path(tmp_path):
    path = tmp_path / "emb.npy"
    np.save(path, np.array([[0.1, 0.0, 0.0], [2.0, 2.0, 2.0]]))  # float64, router is float32
    return path


def test_route_prints_one_json_object_per_row(capsys, profile_path, embeddings_path) -> None:
    assert main(["route", "--profile", str(profile_path), str(embeddings_path)]) == 0
    rows = [json.loads(line) for line in capsys.readouterr().out.splitlines()]
    assert [(r["row"], r["selected_model"], r["cluster_id"]) for r in rows] == [
        (0, "a/small", 0),
        (1, "c/medium", 1),
    ]
    assert rows[0]["alternatives"] == ["c/medium", "b/large"]
    # The profile is l2: the row is routed as the unit vector (1, 0, 0).
    assert rows[0]["cluster_distance"] == pytest.approx(1.0, rel=1e-6)


@pytest.mark.parametrize(("normalization", "scale_changes_result"), [("l2", False), ("none", True)])
def test_route_normalises_rows_as_the_profile_says(
    tmp_path, capsys, normalization, scale_changes_result
) -> None:
    document = ProfileDocument(
        centres=np.array([[1.0, 0.0], [0.0, 1.0], [3.0, 3.0]]),
        models=(ModelEntry("a", "m", 1.0, 1.0, (0.1, 0.2, 0.3)),),
        clustering=ClusteringSettings(normalization_strategy=normalization),
    )
    profile = tmp_path / "p.msgpack"
    profile.write_bytes(document.to_msgpack())
    unit = np.array([[0.6, 0.8], [1.0, 0.0]])
    outputs = []
    for rows in (unit, unit * 4.0):
        path = tmp_path / "rows.npy"
        np.save(path, rows)
        assert main(["route", "--profile", str(profile), str(path)]) == 0
        outputs.append(capsys.readouterr().out)
    assert (outputs[0] != outputs[1]) == scale_changes_result
    assert [json.loads(line)["cluster_id"] for line in outputs[0].splitlines()] == [1, 0]


def test_route_with_bias_filter_and_table(capsys, profile_path, embeddings_path) -> None:
    args = ["route", "--profile", str(profile_path), "--cost-bias", "0", "--format", "table"]
    assert main([*args, "--models", "b/large, c/medium", str(embeddings_path)]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].split() == ["row", "selected_model", "cluster", "distance", "alternatives"]
    assert lines[1].split()[:3] == ["0", "b/large", "0"]
    assert lines[1].endswith("c/medium")


def test_convert_round_trips_and_inspect_reports(tmp_path, capsys, profile_path) -> None:
    packed = tmp_path / "profile.msgpack"
    back = tmp_path / "back.json"
    assert main(["convert", str(profile_path), str(packed)]) == 0
    assert main(["convert", str(packed), str(back)]) == 0
    original = RouterProfile.from_json_file(str(profile_path))
    assert back.read_text() == original.to_json_string()
    assert main(["inspect", str(packed)]) == 0
    out = capsys.readouterr().out
    assert "clusters:         2" in out and "dimension:        3" in out
    assert "b/large" in out and "in $10/1M  out $30/1M" in out
    assert out.rstrip().endswith("valid:            yes")


def test_inspect_lists_each_models_declared_capabilities(tmp_path, capsys, profile_path) -> None:
    """From the configuration's model tables, without reading any key it names."""
    config = tmp_path / "gateway.toml"
    config.write_text(
        '[upstream.default]\nbase_url = "http://upstream.invalid/v1"\n'
        'api_key_env = "ZELVIC_TEST_KEY_NEVER_SET"\n'
        '[model."b/large"]\ncontext_window = 128000\ntools = true\nvision = false\n'
    )
    assert main(["inspect", str(profile_path), "--config", str(config)]) == 0
    lines = {line.split()[0]: line for line in capsys.readouterr().out.splitlines()}
    assert lines["b/large"].endswith("declared: context 128,000, tools, no vision")
    assert lines["a/small"].endswith("declared: nothing (unrestricted)")


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["inspect", "missing.json"], "Failed to open profile file: missing.json"),
        (["inspect", "profile.txt"], "unknown profile format for 'profile.txt'"),
        (["route", "--profile", "{profile}", "--models", "x/y", "{emb}"], "unknown model ids: x/y"),
        (["route", "--profile", "{profile}", "missing.npy"], "No such file or directory"),
        (
            ["route", "--profile", "{profile}", "--cost-bias", "1.5", "{emb}"],
            "cost bias must be a number in [0, 1], got 1.5",
        ),
        (["route", "--profile", "{profile}", "{zero}"], "embedding at row 1 is all zeros"),
    ],
)
def test_errors_are_one_line_without_traceback(
    tmp_path, profile_path, embeddings_path, args, message
) -> None:
    zero = tmp_path / "zero.npy"
    np.save(zero, np.array([[0.1, 0.0, 0.0], [0.0, 0.0, 0.0]]))
    args = [a.format(profile=profile_path, emb=embeddings_path, zero=zero) for a in args]
    done = subprocess.run(
        [sys.executable, "-m", "zelvic", *args], cwd=tmp_path, capture_output=True, text=True
    )
    assert done.returncode == 1
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("zelvic: error: ")
    assert message in done.stderr


def test_inspect_reports_an_invalid_profile(tmp_path, capsys, abc_profile) -> None:
    doc = json.loads(abc_profile())
    doc["models"] = []
    path = tmp_path / "empty.json"
    path.write_text(json.dumps(doc))
    assert main(["inspect", str(path)]) == 1
    assert "valid:            no (models array cannot be empty)" in capsys.readouterr().out


def test_route_accepts_any_cost_bias_on_a_float64_profile(tmp_path, capsys, abc_profile) -> None:
    path = tmp_path / "wide.json"
    path.write_text(abc_profile("float64"))
    emb = tmp_path / "emb.npy"
    np.save(emb, np.array([[0.1, 0.0, 0.0]], dtype=np.float32))
    assert main(["route", "--profile", str(path), "--cost-bias", "0.7", str(emb)]) == 0
    assert json.loads(capsys.readouterr().out)["selected_model"] == "a/small"
