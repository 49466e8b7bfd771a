"""A spend target on a replayed stream of the shared data's prompts: the gateway serves the
example profile, and a stream of prompts in the data set's clusters (tests/python/gateway/data,
made by tools/replay_fixture.py: numbers only) goes through it with a spend target. The mean
price of the models that answered lands within 10% of the target, where routing at the
profile's default bias or at the first bias the target allows would not."""

from __future__ import annotations

import json
import shutil
from collections.abc import Sequence
from pathlib import Path

import httpx
import numpy as np
import pytest

from gateway.conftest import ENVIRONMENT, Upstreams, gateway_config
from gateway.fakes import ServerThread
from zelvic.gateway.app import create_app
from zelvic.gateway.state import Gateway
from zelvic.profiles import clusters_digest
from zelvic.routing import ProfileRouter
from zelvic.toolkit.frontier import weighted_frontier

pytestmark = pytest.mark.gateway

ROOT = Path(__file__).resolve().parents[3]
STREAM = Path(__file__).parent / "data" / "replay_stream.json"
TEAM = {"authorization": f"Bearer {ENVIRONMENT['TEST_TEAM_KEY']}"}
TARGET = 0.3  # USD per million tokens; the models cost 0.1, 0.2 and 0.9


class CentreEmbedder:
    """The prompt "cluster N" embeds to the centre of cluster N: the stream's prompts land in
    the clusters the data set's prompts did."""

    dim = 384

    def __init__(self, centres: np.ndarray) -> None:
        self.centres = centres

    def embed(self, texts: Sequence[str]) -> np.ndarray:
        return np.stack([self.centres[self.cluster(text)] for text in texts])

    @staticmethod
    def cluster(text: str) -> int:
        word, _, number = text.partition(" ")
        return int(number) if word == "cluster" else 0  # the gateway's warm-up text


def test_a_spend_target_meets_its_mean_price_on_a_replayed_stream(
    upstreams: Upstreams, tmp_path: Path
) -> None:
    stream = json.loads(STREAM.read_text())
    router = ProfileRouter.from_file(ROOT / stream["profile"])
    document = router.document
    assert stream["clusters_digest"] == clusters_digest(document), (
        "examples/profile.json changed: rerun tools/replay_fixture.py"
    )
    clusters = stream["clusters"]
    # Neither the profile's default nor the bias within the target alone would meet it.
    points = weighted_frontier(document, np.bincount(clusters, minlength=document.n_clusters))
    t = points.within(TARGET)
    assert t is not None and points.prices[t] < 0.9 * TARGET < 1.1 * TARGET < points.prices[t - 1]
    default = points.prices[np.searchsorted(points.low, router.default_cost_bias, "right") - 1]
    assert abs(default / TARGET - 1) > 0.1

    upstreams.fake.reset()
    profile_path = tmp_path / "profile.json"
    shutil.copy(ROOT / stream["profile"], profile_path)
    config = gateway_config(
        upstreams.fake_url, upstreams.budget_url, upstreams.refusing.port,
        clients={"team-a": {"key_env": "TEST_TEAM_KEY", "spend_target": TARGET}}, models={},
        spend_target_window=200, spend_target_refresh_seconds=0.05,
    )  # fmt: skip
    embedder = CentreEmbedder(document.centres)
    gateway = Gateway(config, profile_path, lambda name: embedder)
    prices = dict(zip(document.model_ids, document.prices, strict=True))
    paid = []
    with (
        ServerThread(create_app(gateway)) as server,
        httpx.Client(base_url=server.url, headers=TEAM, timeout=30) as http,
    ):
        for cluster in clusters:
            messages = [{"role": "user", "content": f"cluster {cluster}"}]
            answer = http.post(
                "/v1/chat/completions", json={"model": "zelvic", "messages": messages}
            )
            assert answer.status_code == 200, answer.text
            assert answer.headers["x-zelvic-cluster"] == str(cluster)
            paid.append(prices[answer.headers["x-zelvic-model"]])
    gateway.close()
    assert np.mean(paid) == pytest.approx(TARGET, rel=0.1)
