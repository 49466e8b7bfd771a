"""The profile-making commands run as a user would, and their one-line errors."""

from __future__ import annotations

import json

import numpy as np
import pytest
from routing_data import synthetic_set, write_set

from zelvic.cli import main
from zelvic.profiles import ProfileDocument, load_profile, profile_document
from zelvic.toolkit.data import CandidateModel
from zelvic.toolkit.estimates import estimates_for

pytest.importorskip("sklearn")


@pytest.fixture
def files(tmp_path):
    embeddings, scores, _ = synthetic_set()
    paths = write_set(tmp_path, embeddings, scores)
    test_emb, test_scores, _ = synthetic_set(seed=1)
    paths["test"] = write_set(tmp_path, test_emb, test_scores, name="test")
    extra = [CandidateModel("r", "new", 0.3, 0.3, "new")]
    paths["extra"] = write_set(tmp_path, embeddings[::6], scores[::6, :1], extra, name="extra")
    return paths


def test_train_extend_evaluate_and_calibrate(tmp_path, files, capsys) -> None:
    profile = tmp_path / "p.msgpack"
    # zelvic embed notes its model beside the embeddings; training records it in the profile.
    (tmp_path / "set.npy.json").write_text(json.dumps({"embedding_model": "toy/encoder"}))
    train = ["train", "--embeddings", files["embeddings"], "--scores", files["scores"]]
    assert main([*train, "--models", files["models"], "--clusters", "3", "-o", str(profile)]) == 0
    out = capsys.readouterr().out
    assert f"wrote {profile}: 3 clusters, 3 models" in out
    assert f"wrote {tmp_path / 'p.estimates.json'}: cross-fitted error rates (5 folds)" in out
    assert load_profile(profile).embedding_model == "toy/encoder"
    assert main(["inspect", str(profile)]) == 0
    grown = tmp_path / "grown.json"
    extra = files["extra"]
    add = ["add-model", str(profile), "--embeddings", extra["embeddings"], "--scores"]
    add += [extra["scores"], "--model", "r/new", "--prices", "0.3,0.3", "-o", str(grown)]
    assert main(add) == 0
    ids = [m["model_name"] for m in profile_document(load_profile(grown))["models"]]
    assert ids == ["cheap", "mid", "best", "new"]
    shrunk = tmp_path / "shrunk.json"
    assert main(["remove-model", str(grown), "--model", "p/mid", "-o", str(shrunk)]) == 0
    ids = [m["model_name"] for m in profile_document(load_profile(shrunk))["models"]]
    assert ids == ["cheap", "best", "new"]
    # The estimates follow the profile through both changes.
    for changed in (grown, shrunk):
        estimates, why = estimates_for(changed, ProfileDocument.of(load_profile(changed)))
        assert estimates is not None, why
    assert estimates.model_ids == ("p/cheap", "q/best", "r/new")
    # In place too: the estimates are read before the profile is replaced.
    assert main(["remove-model", str(shrunk), "--model", "r/new", "-o", str(shrunk)]) == 0
    estimates, why = estimates_for(shrunk, ProfileDocument.of(load_profile(shrunk)))
    assert estimates is not None and estimates.model_ids == ("p/cheap", "q/best"), why
    capsys.readouterr()

    report = tmp_path / "report.md"
    test = files["test"]
    evaluate = ["evaluate", str(profile), "--embeddings", test["embeddings"], "--scores"]
    evaluate += [test["scores"], "--models", files["models"]]
    evaluate += ["--train-embeddings", files["embeddings"], "--train-scores", files["scores"]]
    plot = tmp_path / "curves.png"
    assert main([*evaluate, "--report", str(report), "--plot", str(plot)]) == 0
    text = report.read_text()
    for row in ("| trained router |", "| oracle |", "| 20-NN router |", "| random |", "| q/best |"):
        assert row in text
    assert "the trained router reaches quality" in text
    assert "## Trained router: the exact frontier" in text
    assert "| cost bias from | to | quality | price | traffic shares |" in text
    assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "![Cost-quality curves](curves.png)" in text
    capsys.readouterr()
    assert main([*evaluate, "--biases", "11"]) == 0
    assert "## Trained router on a grid of cost biases\n\n11 cost biases sampled" in (
        capsys.readouterr().out
    )

    calibrate = ["calibrate", str(profile), "--embeddings", test["embeddings"], "--max-cost", "1"]
    graded = ["--scores", test["scores"], "--models", files["models"]]
    for extra, estimate in [
        ([], "quality estimate: cross-fitted: the profile's rates corrected by their out-of-fold"),
        (graded, f"quality estimate: measured: the chosen models' grades in {test['scores']}"),
    ]:
        assert main(calibrate + extra) == 0
        out = capsys.readouterr().out
        price = float(out.split("expected price:")[1].split()[0])
        assert price <= 1 and "traffic share:" in out and "p/cheap" in out
        assert estimate in out
    (tmp_path / "p.estimates.json").unlink()
    assert main(calibrate) == 0
    assert "quality estimate: in-sample: the profile's own error rates, optimistic" in (
        capsys.readouterr().out
    )


def test_model_changes_drop_estimates_they_cannot_carry(tmp_path, files, capsys) -> None:
    profile = tmp_path / "p.json"
    train = ["train", "--embeddings", files["embeddings"], "--scores", files["scores"]]
    assert main([*train, "--models", files["models"], "--clusters", "3", "-o", str(profile)]) == 0
    few = files["extra"]
    lines = open(few["scores"]).read().splitlines()[:3]
    (tmp_path / "few.jsonl").write_text("\n".join(lines) + "\n")
    np.save(tmp_path / "few.npy", np.load(few["embeddings"])[:3])
    add = ["add-model", str(profile), "--embeddings", str(tmp_path / "few.npy"), "--scores"]
    add += [str(tmp_path / "few.jsonl"), "--model", "r/new", "--prices", "0.3,0.3"]
    capsys.readouterr()
    assert main([*add, "-o", str(tmp_path / "grown.json")]) == 0
    assert "(cross-fitting over 5 folds needs at least 5 prompts)" in capsys.readouterr().out
    assert not (tmp_path / "grown.estimates.json").exists()
    # A profile without estimates passes none on, and says why.
    assert (
        main(
            [
                "remove-model",
                str(tmp_path / "grown.json"),
                "--model",
                "p/mid",
                "-o",
                str(tmp_path / "shrunk.json"),
            ]
        )
        == 0
    )
    assert f"(no {tmp_path / 'grown.estimates.json'})" in capsys.readouterr().out


@pytest.fixture(scope="module")
def trained(tmp_path_factory) -> dict[str, str]:
    """A trained profile and the files the error cases need, made once for the module."""
    folder = tmp_path_factory.mktemp("errors")
    embeddings, scores, _ = synthetic_set()
    paths = write_set(folder, embeddings, scores)
    # zelvic embed's record of the encoder; the profile trained on them names it.
    (folder / "set.npy.json").write_text(json.dumps({"embedding_model": "toy/encoder"}))
    other = folder / "other.npy"
    np.save(other, np.load(paths["embeddings"]))
    (folder / "other.npy.json").write_text(json.dumps({"embedding_model": "other/encoder"}))
    profile = folder / "p.json"
    train = ["train", "--embeddings", paths["embeddings"], "--models", paths["models"]]
    assert main([*train, "--scores", paths["scores"], "--clusters", "3", "-o", str(profile)]) == 0
    short = folder / "short.npy"
    np.save(short, np.load(paths["embeddings"])[:-1])
    lines = open(paths["scores"]).read().splitlines()
    unscored = folder / "unscored.jsonl"
    row = json.loads(lines[4])
    del row["scores"]["mid"]
    unscored.write_text("\n".join([*lines[:4], json.dumps(row), *lines[5:]]) + "\n")
    return {
        **paths,
        "profile": str(profile),
        "short": str(short),
        "unscored": str(unscored),
        "other": str(other),
    }


def train_args(f: dict[str, str], embeddings: str = "embeddings") -> list[str]:
    return ["train", "--embeddings", f[embeddings], "--models", f["models"], "-o", "x.json"]


def add_args(f: dict[str, str], embeddings: str = "embeddings") -> list[str]:
    add = ["add-model", f["profile"], "--embeddings", f[embeddings]]
    return [*add, "--scores", f["scores"], "-o", "x.json"]


# Each case: the arguments (from the module's files) and what its one error line says.
ERRORS = {
    "clusters not a number": (
        lambda f: [*train_args(f), "--scores", f["scores"], "--clusters", "x"],
        lambda f: "--clusters must be a number",
    ),
    "rows and prompts differ": (
        lambda f: [*train_args(f, "short"), "--scores", f["scores"], "--clusters", "3"],
        lambda f: f"embeddings have 89 rows but {f['scores']} has 90 prompts",
    ),
    "a prompt without a score": (
        lambda f: [*train_args(f), "--scores", f["unscored"], "--clusters", "3"],
        lambda f: "prompt 4 has no score for model key 'mid'",
    ),
    "removing an unknown model": (
        lambda f: ["remove-model", f["profile"], "--model", "x/y", "-o", "x.json"],
        lambda f: "unknown model id: x/y",
    ),
    "model id without provider": (
        lambda f: [*add_args(f), "--model", "new", "--prices", "1,1"],
        lambda f: "model id must be PROVIDER/NAME, got 'new'",
    ),
    "one price": (
        lambda f: [*add_args(f), "--model", "r/new", "--prices", "1"],
        lambda f: "--prices must be IN,OUT",
    ),
    "nothing to route": (
        lambda f: ["route", "--profile", f["profile"]],
        lambda f: "give exactly one of EMBEDDINGS, --text and --prompts",
    ),
    "text for an encoder zelvic does not have": (
        lambda f: ["route", "--profile", f["profile"], "--text", "hi"],
        lambda f: "no local embedding model named 'toy/encoder'",
    ),
    "train naming an unknown encoder, before reading anything": (
        lambda f: (
            [
                *train_args(f),
                "--scores",
                "missing.jsonl",
                "--clusters",
                "3",
                "--embedding-model",
                "acme/none",
            ]
        ),
        lambda f: (
            "no local embedding model named 'acme/none' (known: "
            "sentence-transformers/all-MiniLM-L6-v2, zelvic/minilm-static-256)"
        ),
    ),
    "train naming another encoder than embed recorded": (
        lambda f: (
            [
                *train_args(f),
                "--scores",
                f["scores"],
                "--clusters",
                "3",
                "--embedding-model",
                "zelvic/minilm-static-256",
            ]
        ),
        lambda f: (
            f"{f['embeddings']} was embedded with toy/encoder but the profile uses "
            "zelvic/minilm-static-256: embed its prompts with "
            "`zelvic embed --embedding-model zelvic/minilm-static-256`"
        ),
    ),
    **{
        f"{command} on embeddings of another encoder": (
            make,
            lambda f: (
                f"{f['other']} was embedded with other/encoder but the profile uses "
                "toy/encoder: embed its prompts with `zelvic embed --embedding-model toy/encoder`"
            ),
        )
        for command, make in {
            "route": lambda f: ["route", "--profile", f["profile"], f["other"]],
            "add-model": lambda f: [
                *add_args(f, "other"),
                *("--model", "r/new", "--prices", "1,1"),
            ],
            "evaluate": lambda f: [
                *("evaluate", f["profile"], "--embeddings", f["other"]),
                *("--scores", f["scores"]),
            ],
            "evaluate's k-NN baseline": lambda f: [
                *("evaluate", f["profile"], "--embeddings", f["embeddings"]),
                *("--scores", f["scores"], "--train-embeddings", f["other"]),
                *("--train-scores", f["scores"]),
            ],
            "calibrate": lambda f: [
                *("calibrate", f["profile"], "--embeddings", f["other"]),
                *("--max-cost", "1"),
            ],
        }.items()
    },
    "quality out of reach": (
        lambda f: [
            "calibrate",
            f["profile"],
            "--embeddings",
            f["embeddings"],
            "--min-quality",
            "1.5",
        ],
        lambda f: "no cost bias meets a quality of 1.5",
    ),
}


@pytest.mark.parametrize("case", ERRORS)
def test_errors_are_one_line(case, trained, tmp_path, capsys, monkeypatch) -> None:
    monkeypatch.chdir(tmp_path)  # where "-o x.json" would land, were anything written
    args, message = (make(trained) for make in ERRORS[case])
    capsys.readouterr()
    code = main(args)
    err = capsys.readouterr().err
    assert code == 1, (args, err)
    assert err.count("\n") == 1 and err.startswith("zelvic: error: "), err
    assert message in err, err
    assert not (tmp_path / "x.json").exists()
