"""Reloading the profile between requests: a good file is swapped in, a bad one is refused with
its message while the old profile keeps serving; by request and by SIGHUP to a process."""

from __future__ import annotations

import asyncio
import math
import signal
import threading
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from functools import partial
from pathlib import Path

import httpx
import numpy as np
import pytest

from gateway.conftest import ENVIRONMENT
from gateway.fakes import MODELS, KeywordEmbedder, ServerThread, profile_document
from gateway.processes import gateway_process
from zelvic.config import ConfigError, parse_config
from zelvic.gateway.app import create_app
from zelvic.gateway.state import Gateway, ProfileError
from zelvic.profiles import ModelEntry, ProfileDocument, save_profile

pytestmark = pytest.mark.gateway

NEW_MODEL = ModelEntry("acme", "new", 1.0, 1.0, (0.5, 0.01))  # best for chat prompts at bias 0


ADMIN_KEY = {"authorization": f"Bearer {ENVIRONMENT['TEST_CLIENT_KEY_2']}"}


def config_without_default(fake_url: str, budget_url: str, dead_port: int):
    """Upstreams by provider only: a model of any other provider has none. No client keys;
    reloading takes the admin key."""
    upstreams = {
        "acme": {"base_url": f"{fake_url}/v1", "api_key_env": "TEST_UPSTREAM_KEY"},
        "budget": {"base_url": f"{budget_url}/v1", "api_key_env": "TEST_BUDGET_KEY"},
        "far": {"base_url": f"http://127.0.0.1:{dead_port}/v1"},
    }
    gateway = {"admin_keys_env": ["TEST_CLIENT_KEY_2"]}
    return parse_config({"upstream": upstreams, "gateway": gateway}, "reload.toml", ENVIRONMENT)


@dataclass
class Reloading:
    http: httpx.Client
    path: Path
    embedder: KeywordEmbedder

    def reload(self) -> httpx.Response:
        return self.http.post("/admin/reload", headers=ADMIN_KEY)

    def model_ids(self) -> list[str]:
        return [m["id"] for m in self.http.get("/v1/models").json()["data"]]

    def route(self, text: str) -> str:
        body = {"input": text, "cost_bias": 0}
        return self.http.post("/v1/route", json=body).json()["selected_model"]


@pytest.fixture(scope="module")
def reloading_once(upstreams, tmp_path_factory) -> Iterator[Reloading]:
    path = tmp_path_factory.mktemp("reload") / "profile.json"
    path.write_text(profile_document().to_json())
    config = config_without_default(
        upstreams.fake_url, upstreams.budget_url, upstreams.refusing.port
    )
    embedder = KeywordEmbedder()
    gateway = Gateway(config, path, partial(keyword_or_broken, embedder))
    try:
        with (
            ServerThread(create_app(gateway)) as server,
            httpx.Client(base_url=server.url, timeout=20) as http,
        ):
            yield Reloading(http, path, embedder)
    finally:
        gateway.close()


BROKEN_ENCODER = "broken-encoder"


def keyword_or_broken(embedder: KeywordEmbedder, name: str) -> KeywordEmbedder:
    """The embedder factory: the keyword embedder, except one name whose encoder cannot load."""
    if name == BROKEN_ENCODER:
        raise RuntimeError(f"the weights of {name} are not installed")
    return embedder


@pytest.fixture
def reloading(reloading_once: Reloading) -> Iterator[Reloading]:
    """The module's gateway, serving the original profile again after each test, whatever the
    test left in the file or in the gateway."""
    yield reloading_once
    reloading_once.embedder.release.set()  # whatever a test left waiting goes on
    reloading_once.path.write_text(profile_document().to_json())
    assert reloading_once.reload().status_code == 200
    reloading_once.embedder.release.clear()
    reloading_once.embedder.blocked.clear()


def test_a_good_profile_is_swapped_in(reloading, upstreams) -> None:
    fake = upstreams.fake
    assert reloading.route("hello") == "acme/large"
    reloading.path.write_text(profile_document([*MODELS, NEW_MODEL]).to_json())
    response = reloading.reload()
    assert response.status_code == 200
    assert "acme/new" in response.json()["models"]
    assert response.json()["profile"] == "profile.json"  # its name, never where it lives
    assert "acme/new" in reloading.model_ids()
    assert reloading.route("hello") == "acme/new"
    fake.reset()
    chat = {"model": "zelvic:0", "messages": [{"role": "user", "content": "hello"}]}
    assert reloading.http.post("/v1/chat/completions", json=chat).json()["model"] == "acme/new"
    assert fake.models_asked() == ["acme/new"]
    reloading.path.write_text(profile_document().to_json())
    assert reloading.reload().status_code == 200
    assert "acme/new" not in reloading.model_ids()


def wrong_rates() -> str:
    models = (*MODELS[:3], ModelEntry("far", "remote", 5.0, 5.0, (0.2, 0.3, 0.4)))
    return profile_document(models).to_json()


BAD_PROFILES = {
    "not JSON": (lambda: "{", "not valid JSON at line 1"),
    "not a profile": (lambda: "{}", "not a profile: the key 'metadata' is missing"),
    "fails validation": (wrong_rates, "error_rates"),
    "model without upstream": (
        lambda: profile_document([*MODELS, ModelEntry("other", "x", 1, 1, (0.1, 0.1))]).to_json(),
        "other/x",
    ),
    "other dimension": (
        lambda: ProfileDocument(np.eye(2, 8), MODELS, "test-keyword-embedder").to_json(),
        "dimension 8",
    ),
    "file missing": (None, "profile.json"),
    "encoder fails to load": (
        lambda: ProfileDocument(np.eye(2, 4), MODELS, BROKEN_ENCODER).to_json(),
        f"the weights of {BROKEN_ENCODER} are not installed",
    ),
}


@pytest.mark.parametrize("case", BAD_PROFILES)
def test_a_bad_profile_is_refused_and_the_old_one_serves(reloading, case) -> None:
    write, fragment = BAD_PROFILES[case]
    before = reloading.model_ids()
    good = reloading.path.read_text()
    if write is None:
        reloading.path.unlink()
    else:
        reloading.path.write_text(write())
    try:
        response = reloading.reload()
    finally:
        reloading.path.write_text(good)
    assert response.status_code == 422
    error = response.json()["error"]
    assert error["code"] == "reload_refused"
    assert fragment in error["message"]
    assert error["message"].count("profile.json") <= 1  # the file is named once, if at all
    # Its name, never where it lives; and no internals of the reader.
    assert str(reloading.path.parent) not in error["message"]
    assert "json.exception" not in error["message"]
    assert reloading.model_ids() == before
    assert reloading.route("hello") == "acme/large"


def test_a_request_in_flight_keeps_the_profile_it_started_with(reloading, upstreams) -> None:
    """A chat request waiting on its embedding while a reload swaps the profile in is routed
    and forwarded with the set it read first; the next request gets the new one."""
    upstreams.fake.reset()
    chat = {"model": "zelvic:0", "messages": [{"role": "user", "content": "block hello"}]}
    with ThreadPoolExecutor(1) as pool:
        in_flight = pool.submit(reloading.http.post, "/v1/chat/completions", json=chat)
        assert reloading.embedder.blocked.wait(10)
        reloading.path.write_text(profile_document([*MODELS, NEW_MODEL]).to_json())
        assert reloading.reload().status_code == 200
        assert reloading.route("hello") == "acme/new"
        reloading.embedder.release.set()
        answer = in_flight.result(20)
    assert answer.status_code == 200
    assert answer.json()["model"] == "acme/large"  # the best at bias 0 before the reload
    assert upstreams.fake.models_asked() == ["acme/large"]


def test_overlapping_reloads_load_one_at_a_time_and_the_last_one_serves(tmp_path) -> None:
    """Two reloads at once, each naming an encoder not loaded yet: the second does not start
    loading while the first is loading, and the set it loaded (the file as it was then) is the
    one that serves."""
    path = tmp_path / "profile.json"
    path.write_text(profile_document().to_json())
    embedder = KeywordEmbedder()
    started = {name: threading.Event() for name in ("slow-encoder", "later-encoder")}
    go_on = threading.Event()
    loads: list[str] = []

    def factory(name: str) -> KeywordEmbedder:
        loads.append(name)
        if name in started:
            started[name].set()
        if name == "slow-encoder":
            assert go_on.wait(10)
        return embedder

    config = config_without_default("http://127.0.0.1:1", "http://127.0.0.1:1", 1)
    gateway = Gateway(config, path, factory)

    async def scenario() -> list[list[str]]:
        path.write_text(ProfileDocument(np.eye(2, 4), MODELS, "slow-encoder").to_json())
        first = asyncio.create_task(gateway.reload())
        assert await asyncio.to_thread(started["slow-encoder"].wait, 10)
        later = ProfileDocument(np.eye(2, 4), (*MODELS, NEW_MODEL), "later-encoder")
        path.write_text(later.to_json())
        second = asyncio.create_task(gateway.reload())
        # While the first is loading, the second must not start (a bounded wait for a load that
        # a serialised reload never begins).
        assert not await asyncio.to_thread(started["later-encoder"].wait, 1.0)
        go_on.set()
        done = await asyncio.gather(first, second)
        return [serving.router.model_ids for serving in done]

    try:
        first_ids, second_ids = asyncio.run(scenario())
    finally:
        go_on.set()
        gateway.close()
    assert loads == ["test-keyword-embedder", "slow-encoder", "later-encoder"]
    assert "acme/new" not in first_ids and "acme/new" in second_ids
    assert gateway.current().router.model_ids == second_ids
    assert gateway.current().embedding_model == "later-encoder"


@pytest.mark.parametrize(
    ("odd", "message"),
    [
        (ModelEntry("acme", "odd", 1.0, 1.0, (math.nan, 0.2)), "error rate in cluster 0 is nan"),
        (ModelEntry("acme", "odd", math.inf, 1.0, (0.3, 0.2)), "cost_per_1m_input_tokens is inf"),
    ],
    ids=["NaN error rate", "infinite price"],
)
def test_a_profile_that_cannot_be_ranked_refuses_start_up_and_reload(
    tmp_path, odd, message
) -> None:
    """NaN rates and infinite prices pass the profile's validation; the gateway refuses them by
    name, at start-up and on reload, and the old set keeps serving."""
    path = tmp_path / "profile.msgpack"  # JSON has no NaN or infinity
    odd_profile = profile_document([*MODELS, odd]).to_profile()
    odd_profile.validate()
    save_profile(odd_profile, path)
    config = config_without_default("http://127.0.0.1:1", "http://127.0.0.1:1", 1)
    with pytest.raises(ProfileError, match=f"{path}: model acme/odd: {message}"):
        Gateway(config, path, lambda name: KeywordEmbedder())

    save_profile(profile_document().to_profile(), path)
    gateway = Gateway(config, path, lambda name: KeywordEmbedder())
    try:
        before = gateway.current()
        save_profile(odd_profile, path)
        with pytest.raises(ProfileError, match=f"model acme/odd: {message}"):
            asyncio.run(gateway.reload())
        assert gateway.current() is before
    finally:
        gateway.close()


def test_a_profile_model_without_upstream_refuses_start_up(upstreams, tmp_path) -> None:
    path = tmp_path / "profile.json"
    path.write_text(BAD_PROFILES["model without upstream"][0]())
    config = config_without_default(
        upstreams.fake_url, upstreams.budget_url, upstreams.refusing.port
    )
    with pytest.raises(ConfigError, match="model 'other/x' has no upstream"):
        Gateway(config, path, lambda name: KeywordEmbedder())


# ==== A gateway process: SIGHUP and the request log


def test_sighup_reloads_a_running_gateway_and_requests_are_logged(upstreams, tmp_path) -> None:
    config = (
        f'[upstream.default]\nbase_url = "{upstreams.fake_url}/v1"\n'
        'api_key_env = "TEST_UPSTREAM_KEY"\n[gateway]\napi_keys_env = ["TEST_CLIENT_KEY"]\n'
    )
    with gateway_process(tmp_path, config) as running:
        profile = tmp_path / "profile.json"  # the file the process serves
        key = {"authorization": f"Bearer {ENVIRONMENT['TEST_CLIENT_KEY']}"}
        with httpx.Client(base_url=running.url, headers=key, timeout=20) as http:
            chat = {"model": "zelvic", "messages": [{"role": "user", "content": "math"}]}
            assert http.post("/v1/chat/completions", json=chat).status_code == 200
            running.wait_for_line(r"POST /v1/chat/completions 200 budget/tiny \d+\.\dms")

            profile.write_text(profile_document([*MODELS, NEW_MODEL]).to_json())
            running.process.send_signal(signal.SIGHUP)
            running.wait_for_line("profile reloaded")
            assert "acme/new" in [m["id"] for m in http.get("/v1/models").json()["data"]]

            profile.write_text("{")
            running.process.send_signal(signal.SIGHUP)
            running.wait_for_line("profile reload refused")
            assert "acme/new" in [m["id"] for m in http.get("/v1/models").json()["data"]]
            running.wait_for_line(r"GET /v1/models 200 - ")
        running.process.terminate()
        running.process.wait(20)
        log = running.rest()
    for secret in ENVIRONMENT.values():
        assert secret not in log
