"""The shared routing data set (real prompts graded for 9 LLMs) and its cached embeddings.

The prompt texts stay where the data set lives; only numbers derived from them are kept in this
repository: `data/llm-routing-scores-embeddings.npy` (float16, one row per prompt) and a JSON
note beside it naming the embedding model and a digest of the prompts file. The cache is
rebuilt when it is missing or was made from other prompts; every load re-embeds a few prompts
with the real model and checks them against the cache.
"""

from __future__ import annotations

import hashlib
import json
import pathlib

import numpy as np

from zelvic.embed import MINILM, embed_texts
from zelvic.toolkit.data import (
    CandidateModel,
    prompt_texts,
    read_models,
    read_prompts,
    score_matrix,
)

ROOT = pathlib.Path(__file__).resolve().parents[1]
DEFAULT_DATA_DIR = ROOT.parent / "shared" / "data" / "llm-routing-scores"
CACHE = ROOT / "data" / "llm-routing-scores-embeddings.npy"
CHECK_ROWS = 16  # prompts re-embedded on every load to check the cache
CHECK_COSINE = 0.999  # float16 storage keeps cosines to the fresh vectors above this


def digest(path: pathlib.Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


class SharedData:
    """Prompts, scores (prompts x models), models and embeddings of the data set."""

    def __init__(self, data_dir: pathlib.Path) -> None:
        self.prompts_path = data_dir / "prompts.jsonl"
        self.models: list[CandidateModel] = read_models(data_dir / "models.json")
        self.rows = read_prompts(self.prompts_path)
        self.scores = score_matrix(self.rows, [m.score_key for m in self.models])
        self.embedding_model = MINILM
        self.embeddings = self.cached_embeddings()

    def cached_embeddings(self) -> np.ndarray:
        note_path = CACHE.with_suffix(".json")
        want = {"embedding_model": MINILM, "prompts_sha256": digest(self.prompts_path)}
        texts = prompt_texts(self.rows, self.prompts_path)
        if CACHE.exists() and note_path.exists() and json.loads(note_path.read_text()) == want:
            cached = np.load(CACHE).astype(np.float32)
            self.check(cached, texts)
            return cached
        print(f"embedding {len(texts)} prompts with {MINILM} (cached afterwards)")
        fresh = embed_texts(texts, MINILM, show_progress=True)
        CACHE.parent.mkdir(exist_ok=True)
        np.save(CACHE, fresh.astype(np.float16))
        note_path.write_text(json.dumps(want, indent=2) + "\n")
        return fresh

    def check(self, cached: np.ndarray, texts: list[str]) -> None:
        if len(cached) != len(texts):
            raise SystemExit(f"{CACHE} has {len(cached)} rows for {len(texts)} prompts")
        picks = np.random.default_rng(0).choice(len(texts), size=CHECK_ROWS, replace=False)
        fresh = embed_texts([texts[i] for i in picks], MINILM)
        cosines = (fresh * cached[picks]).sum(axis=1) / np.linalg.norm(cached[picks], axis=1)
        if cosines.min() < CHECK_COSINE:
            raise SystemExit(
                f"{CACHE} disagrees with the embedding model (cosine {cosines.min():.4f}); "
                "delete it to re-embed"
            )
        print(
            f"embedding cache checked: {CHECK_ROWS} prompts re-embedded, "
            f"lowest cosine {cosines.min():.5f}"
        )
