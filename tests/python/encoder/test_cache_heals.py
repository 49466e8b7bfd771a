"""A cached encoder graph that was cut short or changed after it was written is rebuilt, at
either precision, and the vectors stay those of an intact graph: a graph garbled across its
length no longer parses, one altered inside its weights would load and embed otherwise."""

from __future__ import annotations

import shutil
from pathlib import Path

import numpy as np
import pytest
from encoder.test_weights_cache import altered, garbled, truncated

from zelvic.embed import MINILM, load_embedder
from zelvic.encoder.cache import cache_folder, digest_path, verified_bytes
from zelvic.encoder.embedder import TextEmbedder, load_minilm
from zelvic.encoder.precision import PRECISIONS, graph_path
from zelvic.encoder.weights import MINILM_FILES

pytestmark = pytest.mark.encoder

TEXTS = ["How do I sort a list in Python?", "Why?", "Écris une fonction de Fibonacci."]
SHA256 = MINILM_FILES.sha256["model.safetensors"]


@pytest.fixture(scope="module")
def intact(minilm_installed) -> dict[str, TextEmbedder]:
    """Each precision's embedder from an intact cache (built there once for the session)."""
    return {p: load_embedder(MINILM, precision=p, threads=1) for p in PRECISIONS}


def private_copy(precision: str, home: Path) -> Path:
    """The session's cached graphs this precision needs, copied into a cache under `home`;
    returns where the copied graph of `precision` is."""
    folder = home / "zelvic"
    folder.mkdir()
    for needed in {"fp32", precision}:
        source = graph_path(cache_folder(), SHA256, needed)
        for path in (source, digest_path(source)):
            shutil.copyfile(path, folder / path.name)
    return graph_path(folder, SHA256, precision)


@pytest.mark.parametrize("damage", [truncated, garbled, altered])
@pytest.mark.parametrize("precision", PRECISIONS)
def test_a_damaged_cached_graph_is_rebuilt_and_embeds_as_before(
    intact, precision, damage, tmp_path, monkeypatch, capsys
) -> None:
    path = private_copy(precision, tmp_path)
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path))
    good = path.read_bytes()
    path.write_bytes(damage(good))

    healed = load_minilm(precision, 1)  # not load_embedder: that one reuses its first embedder
    np.testing.assert_array_equal(healed.embed(TEXTS), intact[precision].embed(TEXTS))
    assert verified_bytes(path) is not None  # written again, whole
    said = capsys.readouterr().err.splitlines()
    assert len(said) == 1 and str(path) in said[0]
