"""Every path that embeds text uses the encoder its profile names: embed, train, route, inspect,
the gateway, route-dataset and BatchRouter; a profile naming an unknown encoder is refused with
a message naming it and the known ones.

The static encoder is registered here with a small table (8 dimensions, from a stand-in graph,
over the real tokenizer), so a path that fell back to MiniLM (384 dimensions) fails at once.
"""

from __future__ import annotations

import json

import httpx
import numpy as np
import pytest

from zelvic.cli import main
from zelvic.embed import EMBEDDERS, MINILM, MINILM_STATIC_256, embed_texts
from zelvic.profiles import ModelEntry, ProfileDocument, load_profile

pytestmark = pytest.mark.encoder

PROMPTS = ["solve the equation for x", "write a poem about the sea"]
UNKNOWN = "acme/no-such-encoder"
REFUSED = f"no local embedding model named '{UNKNOWN}' \\(known: {MINILM}, {MINILM_STATIC_256}\\)"


def fake_graph(ids: np.ndarray, mask: np.ndarray) -> np.ndarray:
    """A fixed, distinct vector per `[CLS] piece [SEP]` sequence."""
    piece = ids[:, 1:2] if ids.shape[1] > 2 else np.zeros((len(ids), 1), np.int64)
    return np.sin(piece * np.arange(1, 9) * 0.37).astype(np.float32)


@pytest.fixture
def static(monkeypatch):
    """A small static encoder registered under the static encoder's name, and the loads of it."""
    from zelvic.encoder import embedder as registry
    from zelvic.encoder.static import StaticEmbedder
    from zelvic.encoder.static_table import build_table, emitted_pieces, piece_weights
    from zelvic.encoder.tokenizer import Tokenizer
    from zelvic.encoder.weights import MINILM_FILES, find_folder, verified

    try:
        folder = find_folder(MINILM_FILES)
    except RuntimeError as missing:
        pytest.skip(str(missing))
    tokenizer = Tokenizer(verified(folder, MINILM_FILES, "tokenizer.json"), 256)
    size = tokenizer.inner.get_vocab_size()
    table = build_table(fake_graph, size, emitted_pieces(tokenizer.inner.get_vocab()), 8)
    embedder = StaticEmbedder(MINILM_STATIC_256, tokenizer, table, piece_weights(size, "log-id"))
    loads: list[tuple[str, int]] = []

    def load(precision: str, threads: int) -> StaticEmbedder:
        loads.append((precision, threads))
        return embedder

    monkeypatch.setitem(registry.EMBEDDERS, MINILM_STATIC_256, load)
    monkeypatch.setattr(registry, "_made", {})
    embedder.loads = loads
    return embedder


def write_profile(path, centres: np.ndarray, embedding_model: str) -> str:
    """Two clusters, one per prompt; each cluster's best model is its own."""
    document = ProfileDocument(
        centres=centres.astype(np.float64),
        models=(
            ModelEntry("a", "math", 1.0, 1.0, (0.1, 0.9)),
            ModelEntry("b", "poet", 1.0, 1.0, (0.9, 0.1)),
        ),
        embedding_model=embedding_model,
    )
    path.write_text(document.to_json())
    return str(path)


@pytest.fixture
def static_profile(tmp_path, static) -> str:
    return write_profile(tmp_path / "static.json", static.embed(PROMPTS), MINILM_STATIC_256)


def test_the_static_encoder_is_listed_and_embeds_by_name(static) -> None:
    assert set(EMBEDDERS) >= {MINILM, MINILM_STATIC_256}
    rows = embed_texts(PROMPTS, model=MINILM_STATIC_256)
    np.testing.assert_array_equal(rows, static.embed(PROMPTS))
    np.testing.assert_allclose(np.linalg.norm(rows, axis=1), 1.0, rtol=1e-6)


def test_embed_records_the_chosen_encoder_and_train_and_inspect_carry_it(
    tmp_path, static, capsys
) -> None:
    pytest.importorskip("sklearn")
    texts = [f"{p} number {i}" for i in range(6) for p in PROMPTS]
    prompts = tmp_path / "prompts.jsonl"
    lines = [
        {"prompt": t, "scores": {"math": float(i % 2 == 0), "poet": float(i % 2)}}
        for i, t in enumerate(texts)
    ]
    prompts.write_text("".join(json.dumps(line) + "\n" for line in lines))
    models = tmp_path / "models.json"
    entries = [
        {
            "provider": provider,
            "model_name": name,
            "score_key": name,
            "cost_per_1m_input_tokens": 1.0,
            "cost_per_1m_output_tokens": 1.0,
        }
        for provider, name in (("a", "math"), ("b", "poet"))
    ]
    models.write_text(json.dumps({"models": entries}))
    vectors = tmp_path / "prompts.npy"
    embed = ["embed", str(prompts), "-o", str(vectors), "--embedding-model", MINILM_STATIC_256]
    assert main(embed) == 0
    np.testing.assert_array_equal(np.load(vectors), static.embed(texts))
    assert json.loads((tmp_path / "prompts.npy.json").read_text()) == {
        "embedding_model": MINILM_STATIC_256
    }
    profile = tmp_path / "trained.json"
    train = ["train", "--embeddings", str(vectors), "--scores", str(prompts)]
    assert main([*train, "--models", str(models), "--clusters", "2", "-o", str(profile)]) == 0
    assert load_profile(profile).embedding_model == MINILM_STATIC_256
    capsys.readouterr()
    assert main(["inspect", str(profile)]) == 0
    assert f"embedding model:  {MINILM_STATIC_256}" in capsys.readouterr().out


@pytest.mark.parametrize("source", ["--text", "--prompts"])
def test_route_embeds_texts_with_the_profiles_encoder(
    tmp_path, static, static_profile, capsys, source
) -> None:
    if source == "--text":
        given = [arg for prompt in PROMPTS for arg in ("--text", prompt)]
    else:
        path = tmp_path / "p.jsonl"
        path.write_text("".join(json.dumps({"prompt": p}) + "\n" for p in PROMPTS))
        given = ["--prompts", str(path)]
    assert main(["route", "--profile", static_profile, "--cost-bias", "0", *given]) == 0
    chosen = [json.loads(line)["selected_model"] for line in capsys.readouterr().out.splitlines()]
    assert chosen == ["a/math", "b/poet"]
    assert static.loads  # the static encoder embedded them


def test_batch_routing_embeds_with_the_profiles_encoder(tmp_path, static, static_profile) -> None:
    pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq

    from zelvic.batch import BatchRouter

    router = BatchRouter.for_profile(static_profile, text_column="prompt", cost_bias=0.0, threads=1)
    assert router.embedder is static
    routed = router.route_arrays({"prompt": np.array(PROMPTS, dtype=object)})
    assert list(routed["selected_model"]) == ["a/math", "b/poet"]

    source = tmp_path / "prompts.jsonl"
    source.write_text("".join(json.dumps({"prompt": p}) + "\n" for p in PROMPTS))
    output = tmp_path / "routed.parquet"
    command = ["route-dataset", str(source), "-o", str(output), "--profile", static_profile]
    assert main([*command, "--text-column", "prompt", "--cost-bias", "0"]) == 0
    table = pq.read_table(output).to_pylist()
    assert {row["prompt"]: row["selected_model"] for row in table} == {
        PROMPTS[0]: "a/math",
        PROMPTS[1]: "b/poet",
    }


def gateway_for(tmp_path, profile: str):
    from zelvic.config import parse_config
    from zelvic.gateway.state import Gateway

    data = {"upstream": {"default": {"base_url": "http://127.0.0.1:9/v1"}}}
    return Gateway(parse_config(data, "test.toml", {}), profile)


def test_the_gateway_serves_with_the_profiles_encoder_and_readyz_names_it(
    tmp_path, static, static_profile
) -> None:
    pytest.importorskip("uvicorn")
    from gateway.fakes import ServerThread

    from zelvic.gateway.app import create_app

    gateway = gateway_for(tmp_path, static_profile)
    try:
        assert gateway.serving.embedder is static
        with ServerThread(create_app(gateway)) as server:
            ready = httpx.get(f"{server.url}/readyz", timeout=20).json()
            assert ready["embedding_model"] == MINILM_STATIC_256
            answer = httpx.post(
                f"{server.url}/v1/route",
                json={"messages": [{"role": "user", "content": PROMPTS[1]}], "cost_bias": 0.0},
                timeout=20,
            ).json()
            assert answer["selected_model"] == "b/poet", answer
    finally:
        gateway.close()


def test_a_profile_naming_an_unknown_encoder_is_refused_by_every_path(
    tmp_path, capsys, static
) -> None:
    profile = write_profile(tmp_path / "unknown.json", static.embed(PROMPTS), UNKNOWN)
    assert main(["route", "--profile", profile, "--text", PROMPTS[0]]) == 1
    assert REFUSED.replace("\\", "") in capsys.readouterr().err
    with pytest.raises(ValueError, match=REFUSED):
        gateway_for(tmp_path, profile)
    from zelvic.batch import BatchRouter

    with pytest.raises(ValueError, match=REFUSED):
        BatchRouter.for_profile(profile, text_column="prompt", threads=1)
    prompts = tmp_path / "p.jsonl"
    prompts.write_text(json.dumps({"prompt": "x"}) + "\n")
    output = str(tmp_path / "x.npy")
    assert main(["embed", str(prompts), "-o", output, "--embedding-model", UNKNOWN]) == 1
    assert REFUSED.replace("\\", "") in capsys.readouterr().err


def route_texts(profile: str, tmp_path) -> list[str]:
    from contextlib import redirect_stdout
    from io import StringIO

    out = StringIO()
    with redirect_stdout(out):
        given = [arg for prompt in PROMPTS for arg in ("--text", prompt)]
        assert main(["route", "--profile", profile, "--cost-bias", "0", *given]) == 0
    return [json.loads(line)["selected_model"] for line in out.getvalue().splitlines()]


def route_batch(profile: str, tmp_path) -> list[str]:
    pytest.importorskip("pyarrow")
    from zelvic.batch import BatchRouter

    router = BatchRouter.for_profile(profile, text_column="prompt", cost_bias=0.0, threads=1)
    routed = router.route_arrays({"prompt": np.array(PROMPTS, dtype=object)})
    return list(routed["selected_model"])


def route_gateway(profile: str, tmp_path) -> list[str]:
    pytest.importorskip("uvicorn")
    from gateway.fakes import ServerThread

    from zelvic.gateway.app import create_app

    gateway = gateway_for(tmp_path, profile)
    try:
        with ServerThread(create_app(gateway)) as server:
            assert httpx.get(f"{server.url}/readyz", timeout=20).json()["embedding_model"] == MINILM
            return [
                httpx.post(
                    f"{server.url}/v1/route",
                    json={"messages": [{"role": "user", "content": p}], "cost_bias": 0.0},
                    timeout=20,
                ).json()["selected_model"]
                for p in PROMPTS
            ]
    finally:
        gateway.close()


@pytest.mark.parametrize("route", [route_texts, route_batch, route_gateway])
def test_a_profile_naming_no_encoder_is_embedded_with_minilm_by_every_path(
    tmp_path, monkeypatch, static, route
) -> None:
    """Profiles written before `embedding_model` existed were MiniLM's: every path reads an empty
    name as MiniLM, whatever the default for new profiles is."""
    from zelvic.encoder import embedder as registry

    minilm_loads: list[tuple[str, int]] = []

    def load_minilm(precision: str, threads: int):
        minilm_loads.append((precision, threads))
        return static

    monkeypatch.setitem(registry.EMBEDDERS, MINILM, load_minilm)
    profile = write_profile(tmp_path / "unnamed.json", static.embed(PROMPTS), "")
    assert route(profile, tmp_path) == ["a/math", "b/poet"]
    assert minilm_loads and not static.loads


def test_embed_defaults_to_the_static_encoder(tmp_path, static) -> None:
    prompts = tmp_path / "p.jsonl"
    prompts.write_text("".join(json.dumps({"prompt": p}) + "\n" for p in PROMPTS))
    output = tmp_path / "p.npy"
    assert main(["embed", str(prompts), "-o", str(output)]) == 0
    np.testing.assert_array_equal(np.load(output), static.embed(PROMPTS))
    recorded = json.loads((tmp_path / "p.npy.json").read_text())
    assert recorded == {"embedding_model": MINILM_STATIC_256}


@pytest.mark.parametrize("recorded", [MINILM, MINILM_STATIC_256])
def test_embeddings_routed_on_a_profile_naming_no_encoder_must_be_minilms(
    tmp_path, capsys, recorded
) -> None:
    rows = np.eye(2, 8, dtype=np.float32)
    profile = write_profile(tmp_path / "unnamed.json", rows, "")
    vectors = tmp_path / "rows.npy"
    np.save(vectors, rows)
    (tmp_path / "rows.npy.json").write_text(json.dumps({"embedding_model": recorded}))
    code = main(["route", "--profile", profile, "--cost-bias", "0", str(vectors)])
    captured = capsys.readouterr()
    if recorded == MINILM:
        assert code == 0, captured.err
        assert len(captured.out.splitlines()) == 2
    else:
        assert code == 1
        assert captured.err == (
            f"zelvic: error: {vectors} was embedded with {MINILM_STATIC_256} but the profile "
            f"uses {MINILM}: embed its prompts with `zelvic embed --embedding-model {MINILM}`\n"
        )
