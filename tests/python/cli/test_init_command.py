"""`zelvic init`: a starting profile for models nobody has graded, honest that it knows nothing
of their quality until refits bring graded evidence; and its one-line errors."""

from __future__ import annotations

import json
from dataclasses import replace
from pathlib import Path

import numpy as np
import pytest

from zelvic.cli import main
from zelvic.embed import MINILM, MINILM_STATIC_256
from zelvic.profiles import ProfileDocument, load_profile
from zelvic.store import GradedPrompt, ModelGrade, Store
from zelvic.toolkit import starter
from zelvic.toolkit.estimates import CrossFitted, estimates_path
from zelvic.toolkit.refit import DEFAULT_HOLDOUT, held_out
from zelvic.toolkit.starter import PRIOR_ERROR_RATE
from zelvic.toolkit.train import (
    DEFAULT_SHRINKAGE,
    TrainingSettings,
    fit_clusters,
    shrunk_error_rates,
)

pytest.importorskip("sklearn")

REPO = Path(__file__).resolve().parents[3]
EXAMPLES = {
    MINILM: REPO / "examples/profile.json",
    MINILM_STATIC_256: REPO / "examples/profile-static.json",
}
LARGE, SMALL = "acme/large", "acme/small"
MODELS = {
    "models": [
        {"provider": "acme", "model_name": "small", "cost_per_1m_input_tokens": 0.1,
         "cost_per_1m_output_tokens": 0.3},
        {"provider": "acme", "model_name": "large", "cost_per_1m_input_tokens": 2.0,
         "cost_per_1m_output_tokens": 6.0},
    ]
}  # fmt: skip


@pytest.fixture
def models(tmp_path: Path) -> Path:
    path = tmp_path / "models.json"
    path.write_text(json.dumps(MODELS))
    return path


def init(models: Path, output: Path, *extra: str, encoder: str = MINILM_STATIC_256) -> int:
    return main(
        ["init", "--models", str(models), "--embedding-model", encoder, "-o", str(output), *extra]
    )


@pytest.mark.parametrize("encoder", [MINILM, MINILM_STATIC_256])
def test_init_takes_the_example_clusters_of_its_encoder(tmp_path, models, encoder) -> None:
    output = tmp_path / "p.json"
    assert init(models, output, encoder=encoder) == 0
    document = ProfileDocument.of(load_profile(output))
    example = ProfileDocument.of(load_profile(EXAMPLES[encoder]))
    np.testing.assert_array_equal(document.centres, example.centres)
    assert document.embedding_model == encoder
    assert document.model_ids == [SMALL, LARGE]
    assert [m.price for m in document.models] == pytest.approx([0.2, 4.0])
    np.testing.assert_array_equal(document.error_rates, PRIOR_ERROR_RATE)
    # The sidecar belongs to it, holds no evidence and marks every model unknown.
    sidecar = CrossFitted.load(estimates_path(output))
    assert sidecar.unknown == (SMALL, LARGE)
    assert sidecar.counts.sum() == 0 and sidecar.errors.sum() == 0
    assert sidecar.rates.shape == (5, example.n_clusters, 2)


def test_an_installed_zelvic_carries_the_example_profiles() -> None:
    """The build installs examples/ profiles into the package: found without the checkout."""
    import zelvic

    folder = Path(zelvic.__file__).resolve().parent / starter.PACKAGE_FOLDER
    if REPO / "src" in Path(zelvic.__file__).resolve().parents:
        pytest.skip("zelvic runs from the source tree here, not installed")
    for name in starter.EXAMPLE_PROFILES:
        assert (folder / name).read_bytes() == (REPO / "examples" / name).read_bytes()


def test_init_without_example_profiles_says_what_to_do(tmp_path, models, monkeypatch) -> None:
    monkeypatch.setattr(starter, "example_folders", lambda: [tmp_path / "nowhere"])
    with pytest.raises(ValueError, match="lacks its example profiles .*--prompts"):
        starter.example_clusters(MINILM_STATIC_256)


def test_init_clusters_a_teams_prompts_as_training_does(tmp_path, models) -> None:
    topics = ["integrals and derivatives", "python list comprehension", "french poetry"]
    rows = [{"prompt": f"{topics[i % 3]}, question {i}", "team": "x"} for i in range(60)]
    prompts = tmp_path / "prompts.jsonl"
    prompts.write_text("".join(json.dumps(r) + "\n" for r in rows))
    output = tmp_path / "p.msgpack"
    assert init(models, output, "--prompts", str(prompts), "--clusters", "3", "--threads", "1") == 0
    document = ProfileDocument.of(load_profile(output))
    from zelvic.embed import embed_texts

    embeddings = embed_texts([r["prompt"] for r in rows], MINILM_STATIC_256, threads=1)
    clusters = fit_clusters(embeddings, TrainingSettings(n_clusters=3))
    np.testing.assert_allclose(document.centres, clusters.centres, rtol=1e-6)
    np.testing.assert_array_equal(document.error_rates, PRIOR_ERROR_RATE)
    assert CrossFitted.load(estimates_path(output)).unknown == (SMALL, LARGE)
    # Without --clusters: one cluster per 10 prompts at most.
    assert init(models, tmp_path / "q.json", "--prompts", str(prompts), "--threads", "1") == 0
    assert ProfileDocument.of(load_profile(tmp_path / "q.json")).n_clusters == 6


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (["--embedding-model", "toy/encoder"], "no local embedding model named 'toy/encoder'"),
        (["--models", "missing.json"], "No such file"),
        (["--models", "{bad"], "not JSON"),
        (["--models", '{"models": []}'], "expected a non-empty 'models' list"),
        (["--clusters", "4"], "--clusters needs --prompts"),
        (["--prompts", "missing.jsonl"], "No such file"),
        (["--prompts", '{"text": "no prompt member"}'], "prompt 1 has no text in 'prompt'"),
        (["--prompts", '{"prompt": "one"}'], "at least 10 prompts, got 1"),
        (["--prompts", "many", "--clusters", "5"], "5 clusters need at least 50 prompts"),
        (["-o", "p.yaml"], "p.yaml"),
    ],
)
def test_bad_input_is_one_line(tmp_path, models, monkeypatch, capsys, change, message) -> None:
    monkeypatch.chdir(tmp_path)
    given = dict(zip(change[::2], change[1::2], strict=True))
    for option, value in given.items():
        if option in ("--models", "--prompts") and not value.endswith((".json", ".jsonl")):
            path = tmp_path / f"input{option[2:]}.txt"
            lines = (
                [json.dumps({"prompt": f"p{i}"}) for i in range(12)] if value == "many" else [value]
            )
            path.write_text("\n".join(lines) + "\n")
            given[option] = str(path)
    args = {"--models": str(models), "--embedding-model": MINILM_STATIC_256, "-o": "p.json"}
    args.update(given)
    assert main(["init", *(part for pair in args.items() for part in pair), "--threads", "1"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("zelvic: error: ") and err.count("\n") == 1 and message in err, err
    assert not (tmp_path / "p.json").exists()


def test_the_started_profile_loads_in_the_gateway(tmp_path, models) -> None:
    pytest.importorskip("starlette")
    from zelvic.config import parse_config
    from zelvic.embed import load_embedder
    from zelvic.gateway.state import Gateway

    output = tmp_path / "p.json"
    assert init(models, output) == 0
    config = parse_config({"upstream": {"default": {"base_url": "http://127.0.0.1:9/v1"}}}, "t", {})
    gateway = Gateway(config, output, lambda name: load_embedder(name, threads=1))
    try:
        serving = gateway.current()
        assert serving.router.model_ids == [SMALL, LARGE]
        # No quality is known: every prompt goes to the cheapest model, whatever the bias.
        row = np.asarray(serving.embedder.embed(["hello"]))[0]
        for bias in (0.0, 0.5, 1.0):
            assert serving.router.decide(row, cost_bias=bias).selected_model == SMALL
    finally:
        gateway.close()


# ==== From the prior to graded evidence: calibrate and refit


def graded_near_centres(document: ProfileDocument, n: int, models: tuple[str, ...]):
    """n graded prompts spread over the clusters (their centres a little off), and the truth:
    the large model errs on 1 in 10, the small one on every other prompt."""
    rng = np.random.default_rng(0)
    clusters, rounds = np.arange(n) % document.n_clusters, np.arange(n) // document.n_clusters
    embeddings = document.centres[clusters] + rng.normal(scale=1e-3, size=(n, document.dim))
    errors = np.stack([rounds % 2 == 0, rounds % 10 == 0], axis=1).astype(float)
    prompts = [
        GradedPrompt(
            embeddings[i].astype(np.float32),
            document.embedding_model,
            {
                m: ModelGrade(1.0 - errors[i, j])
                for j, m in enumerate((SMALL, LARGE))
                if m in models
            },
            "shadow",
        )
        for i in range(n)
    ]
    return prompts, clusters, errors


def calibrate(profile: Path, embeddings: Path, *target: str) -> tuple[int, str]:
    return main(["calibrate", str(profile), "--embeddings", str(embeddings), *target])


def test_calibrate_and_inspect_say_what_they_do_not_know(tmp_path, models, capsys) -> None:
    output = tmp_path / "p.json"
    assert init(models, output) == 0
    document = ProfileDocument.of(load_profile(output))
    sample = tmp_path / "sample.npy"
    np.save(sample, document.centres[:5])
    capsys.readouterr()
    assert calibrate(output, sample, "--max-cost", "5") == 0
    out = capsys.readouterr().out
    assert (
        f"expected quality: unknown: no graded evidence yet for {SMALL}, which takes 100.0% of "
        "the sample (the price above is exact)\n"
    ) in out
    assert (
        "quality estimate: none: p.estimates.json holds no graded evidence; unknown for "
        f"{SMALL}, {LARGE}: no graded evidence yet, the rates are zelvic init's prior"
    ) in out
    assert "cross-fitted" not in out  # nothing was cross-fitted, nothing corrected
    assert calibrate(output, sample, "--min-quality", "0.5") == 1
    err = capsys.readouterr().err
    assert "no quality floor can be met while the expected quality is unknown" in err
    assert err.count("\n") == 1
    assert main(["inspect", str(output)]) == 0
    out = capsys.readouterr().out
    assert out.count("unknown (rates: zelvic init's prior)\n") == 2
    assert (
        "estimates:        p.estimates.json, no graded evidence yet; 2 of 2 models unknown" in out
    )

    # Without evidence and without marks (a sidecar from elsewhere): the profile's own rates,
    # said to be uncorrected.
    sidecar = CrossFitted.load(estimates_path(output))
    replace(sidecar, unknown=()).save(estimates_path(output))
    assert calibrate(output, sample, "--max-cost", "5") == 0
    out = capsys.readouterr().out
    assert "expected quality: 0.5\n" in out
    assert (
        f"quality estimate: in-sample for {SMALL}, {LARGE}: p.estimates.json holds no held-out "
        "prompts to correct the profile's rates"
    ) in out
    assert main(["inspect", str(output)]) == 0
    out = capsys.readouterr().out
    assert "unknown" not in out and "p.estimates.json, no graded evidence yet\n" in out


def test_refit_replaces_the_prior_with_graded_evidence(tmp_path, models, capsys) -> None:
    served = tmp_path / "served.json"
    assert init(models, served) == 0
    document = ProfileDocument.of(load_profile(served))
    store = f"sqlite:///{tmp_path / 'zelvic.db'}"
    refitted = tmp_path / "refit.json"
    refit = ["refit", str(served), "--store", store, "-o", str(refitted)]
    sample = tmp_path / "sample.npy"
    np.save(sample, document.centres)

    # Nothing graded yet: the refit keeps the prior, and the mark, and proves nothing.
    assert main(["store", "migrate", "--store", store]) == 0
    assert main(refit) == 0
    out = capsys.readouterr().out
    assert f"no graded evidence yet for {SMALL}, {LARGE}" in out and "decision: refused" in out
    np.testing.assert_array_equal(
        ProfileDocument.of(load_profile(refitted)).error_rates, PRIOR_ERROR_RATE
    )

    # Only the small model graded: its rates become its evidence's, the large one stays unknown.
    small_only, first_clusters, first_errors = graded_near_centres(document, 240, (SMALL,))
    with Store.open(store) as opened:
        opened.graded.write(small_only)
    assert main(refit) == 0
    partly = ProfileDocument.of(load_profile(refitted))
    assert CrossFitted.load(estimates_path(refitted)).unknown == (LARGE,)
    np.testing.assert_array_equal(partly.error_rates[:, 1], PRIOR_ERROR_RATE)
    assert np.all(np.abs(partly.error_rates[:, 0] - 0.5) < 0.2)
    assert "no graded evidence yet for acme/large:" in capsys.readouterr().out
    # The small model alone has a known quality; where the large one is routed to, none is.
    assert calibrate(refitted, sample, "--max-cost", "0.25") == 0
    out = capsys.readouterr().out
    quality = out.split("expected quality: ")[1].split("\n")[0]
    assert float(quality) == pytest.approx(0.5, abs=0.15)  # its 1 error in 2
    assert (
        f"quality estimate: cross-fitted for {SMALL}: the profile's rates corrected by their "
        "out-of-fold optimism (5 folds, refit.estimates.json); unknown for acme/large"
    ) in out
    assert calibrate(refitted, sample, "--max-cost", "5") == 0
    assert f"expected quality: unknown: no graded evidence yet for {LARGE}, which takes" in (
        capsys.readouterr().out
    )
    assert main(["inspect", str(refitted)]) == 0
    out = capsys.readouterr().out
    assert [line.split()[0] for line in out.splitlines() if "unknown (rates" in line] == [LARGE]
    assert "refit.estimates.json, cross-fitted over 5 folds; 1 of 2 models unknown" in out

    # Both graded: no mark left, and the rates are exactly those of training on the same graded
    # prompts in the same clusters (the held-out share aside).
    both, clusters, errors = graded_near_centres(document, 600, (SMALL, LARGE))
    with Store.open(store) as opened:
        opened.graded.write(both)
        stored = opened.graded.read()
    assert main([*refit, "--promote", str(served)]) == 0
    out = capsys.readouterr().out
    assert "no graded evidence yet" not in out and "decision: promoted" in out
    assert CrossFitted.load(estimates_path(served)).unknown == ()
    fitted = [not held_out(p.id, DEFAULT_HOLDOUT) for p in stored]
    small_errors = np.concatenate([first_errors[:, 0], errors[:, 0]])
    all_clusters = np.concatenate([first_clusters, clusters])
    expected_small = shrunk_error_rates(
        all_clusters[fitted], small_errors[fitted], document.n_clusters, DEFAULT_SHRINKAGE
    )
    large_fitted = np.array(fitted[240:])
    expected_large = shrunk_error_rates(
        clusters[large_fitted], errors[large_fitted, 1], document.n_clusters, DEFAULT_SHRINKAGE
    )
    rates = ProfileDocument.of(load_profile(served)).error_rates
    np.testing.assert_allclose(rates[:, 0], expected_small[:, 0], atol=1e-6)
    np.testing.assert_allclose(rates[:, 1], expected_large[:, 0], atol=1e-6)
    assert calibrate(served, sample, "--min-quality", "0.8") == 0
    assert "expected quality: unknown" not in capsys.readouterr().out
