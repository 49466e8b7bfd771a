"""Prompt texts through the real encoder: both engines decide as `route` does after `embed`."""

from __future__ import annotations

import json
import pathlib

import pyarrow.parquet as pq
import pytest

from zelvic.batch import BatchSettings
from zelvic.batch.local_engine import route_local
from zelvic.routing import ProfileRouter

pytest.importorskip("zelvic.encoder")  # the onnxruntime encoder
pytestmark = pytest.mark.encoder

ROOT = pathlib.Path(__file__).parents[3]
PROFILE = str(ROOT / "examples" / "profile.json")  # trained on all-MiniLM-L6-v2 embeddings
PROMPTS = ROOT / "examples" / "prompts.jsonl"


@pytest.fixture(scope="module")
def expected() -> list[dict]:
    from zelvic.embed import load_embedder

    texts = [json.loads(line)["prompt"] for line in PROMPTS.read_text().splitlines() if line]
    router = ProfileRouter.from_file(PROFILE)
    rows = load_embedder(router.profile.embedding_model, threads=1).embed(texts)
    return [
        {"prompt": text, **decision.as_dict()}
        for text, decision in zip(texts, router.decisions(rows), strict=True)
    ]


def decisions(table) -> list[dict]:
    columns = ["prompt", "selected_model", "alternatives", "cluster_id"]
    return sorted(table.select(columns).to_pylist(), key=lambda row: row["prompt"])


def strip_distance(rows: list[dict]) -> list[dict]:
    """Without the distance (float32 rounding) and the cost bias (not an output column)."""
    return sorted(
        (
            {k: v for k, v in row.items() if k not in ("cluster_distance", "cost_bias")}
            for row in rows
        ),
        key=lambda row: row["prompt"],
    )


def test_local_engine_embeds_with_the_profiles_encoder(tmp_path, expected) -> None:
    output = tmp_path / "routed.parquet"
    settings = BatchSettings(PROFILE, text_column="prompt", threads=1)
    route_local([str(PROMPTS)], str(output), settings, batch_size=3)
    assert decisions(pq.read_table(output)) == strip_distance(expected)


@pytest.mark.ray
def test_ray_workers_embed_with_the_profiles_encoder(ray_cluster, tmp_path, expected) -> None:
    from zelvic.batch.ray_engine import route_ray

    output = tmp_path / "routed"
    settings = BatchSettings(PROFILE, text_column="prompt", threads=1)
    route_ray([str(PROMPTS)], str(output), settings, workers=2, batch_size=2)
    assert decisions(pq.read_table(output)) == strip_distance(expected)
