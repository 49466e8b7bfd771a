"""Running the gateway: client keys, probes, the model list, metrics, and an event loop that
keeps serving while a prompt is being embedded."""

from __future__ import annotations

import threading
import time

import httpx
import openai
import pytest

from gateway.conftest import CLIENT_KEY, ENVIRONMENT, KEY, gateway_config, metric_values
from gateway.fakes import Behaviour, KeywordEmbedder, ServerThread
from gateway.fakes import profile_document as fake_profile
from zelvic.gateway.app import create_app
from zelvic.gateway.state import Gateway

pytestmark = pytest.mark.gateway


@pytest.mark.parametrize(
    ("method", "path", "authorization", "status"),
    [
        ("GET", "/v1/models", None, 401),
        ("GET", "/v1/models", "Bearer wrong-key", 401),
        ("GET", "/v1/models", f"Bearer {CLIENT_KEY}x", 401),
        ("GET", "/v1/models", f"Basic {CLIENT_KEY}", 401),
        ("GET", "/v1/models", f"Bearer {CLIENT_KEY}", 200),
        ("GET", "/v1/models", f"bearer {ENVIRONMENT['TEST_CLIENT_KEY_2']}", 200),
        ("GET", "/metrics", None, 401),
        ("POST", "/admin/reload", None, 401),
        ("POST", "/v1/route", None, 401),
        ("POST", "/v1/chat/completions", "Bearer wrong-key", 401),
        ("GET", "/nowhere", None, 401),
        ("GET", "/healthz", None, 200),
        ("GET", "/readyz", None, 200),
        ("GET", "/readyz", "Bearer wrong-key", 200),
    ],
)
def test_client_keys(stack, method, path, authorization, status) -> None:
    headers = {"authorization": authorization} if authorization else {}
    response = stack.anonymous.request(method, path, headers=headers, json={"input": "math"})
    assert response.status_code == status
    if status == 401:
        error = response.json()["error"]
        assert error["code"] == "invalid_api_key"
        assert CLIENT_KEY not in response.text
    assert stack.upstream_requests() == 0


def test_the_openai_client_with_a_wrong_key_is_refused(stack, client) -> None:
    with pytest.raises(openai.AuthenticationError):
        client.with_options(api_key="wrong").chat.completions.create(
            model="zelvic", messages=[{"role": "user", "content": "x"}]
        )
    assert stack.upstream_requests() == 0


def test_model_list_and_probes(stack, client) -> None:
    assert [m.id for m in client.models.list()] == [
        "zelvic",
        "acme/large",
        "acme/small",
        "budget/tiny",
        "far/remote",
    ]
    assert stack.anonymous.get("/healthz").json() == {"status": "ok"}
    ready = stack.anonymous.get("/readyz").json()
    assert ready["status"] == "ready" and ready["models"] == 4
    assert ready["embedding_model"] == "test-keyword-embedder"
    assert ready["profile_version"] is None  # no store: the file is served, no version of it


def test_metrics_count_what_happened(stack) -> None:
    before = metric_values(stack)
    stack.fake.behaviours["large-v2"] = Behaviour(status=500)
    http = stack.http
    routed = {"model": "zelvic:0", "messages": [{"role": "user", "content": "hello"}]}
    assert http.post("/v1/chat/completions", json=routed).status_code == 200  # one fallback
    assert http.post("/v1/chat/completions", json={"model": "x"}).status_code == 400
    assert http.post("/v1/route", json={"input": "math", "cost_bias": 1}).status_code == 200
    assert http.get("/not-a-path").status_code == 404
    wrong = http.get("/v1/chat/completions")
    assert (wrong.status_code, wrong.headers["allow"]) == (405, "POST")
    assert wrong.json()["error"]["message"] == "GET /v1/chat/completions: Method Not Allowed"
    after = metric_values(stack)

    def grew(name: str, **labels: str) -> float:
        key = (name, tuple(sorted(labels.items())))
        return after.get(key, 0.0) - before.get(key, 0.0)

    chat = "/v1/chat/completions"
    assert grew("zelvic_gateway_requests_total", path=chat, status="200") == 1
    assert grew("zelvic_gateway_requests_total", path=chat, status="400") == 1
    assert grew("zelvic_gateway_requests_total", path="/v1/route", status="200") == 1
    assert grew("zelvic_gateway_requests_total", path="other", status="404") == 1
    assert grew("zelvic_gateway_requests_total", path=chat, status="405") == 1
    assert grew("zelvic_gateway_routed_total", model="acme/large") == 1
    assert grew("zelvic_gateway_routed_total", model="budget/tiny") == 1
    assert grew("zelvic_gateway_answered_total", model="acme/small") == 1
    assert grew("zelvic_gateway_fallbacks_total") == 1
    assert grew("zelvic_gateway_upstream_errors_total", model="acme/large", reason="500") == 1
    assert grew("zelvic_gateway_overhead_seconds_count", path=chat) == 1
    assert grew("zelvic_gateway_overhead_seconds_count", path="/v1/route") == 1
    assert grew("zelvic_gateway_upstream_latency_seconds_count", model="acme/large") == 0
    assert grew("zelvic_gateway_upstream_latency_seconds_count", model="acme/small") == 1


def test_the_event_loop_serves_while_a_prompt_is_embedded(stack) -> None:
    """A prompt whose embedding blocks holds only its own request: probes, routes of supplied
    embeddings and other prompts are answered meanwhile."""
    stack.embedder.release.clear()
    stack.embedder.blocked.clear()
    results: list[int] = []

    def slow_request() -> None:
        http = stack.http
        body = {"model": "zelvic", "messages": [{"role": "user", "content": "block me"}]}
        results.append(http.post("/v1/chat/completions", json=body).status_code)

    thread = threading.Thread(target=slow_request)
    thread.start()
    try:
        assert stack.embedder.blocked.wait(10)
        http = stack.http
        assert http.get("/healthz", timeout=5).status_code == 200
        assert http.post("/v1/route", json={"embedding": [1, 0, 0, 0]}, timeout=5).is_success
        assert http.post("/v1/route", json={"input": "math"}, timeout=5).is_success
        assert not results  # still embedding
    finally:
        stack.embedder.release.set()
        thread.join(10)
    assert results == [200]


def serve_gateway(upstreams, tmp_path, factory=None, *, load=True, **settings: object):
    """A gateway of its own (settings of its own), as a context manager giving its URL."""
    profile = tmp_path / "profile.json"
    profile.write_text(fake_profile().to_json())
    config = gateway_config(upstreams.fake_url, upstreams.budget_url, 9, **settings)
    embedder = KeywordEmbedder()
    gateway = Gateway(config, profile, factory or (lambda name: embedder), load=load)
    return gateway, ServerThread(create_app(gateway))


ADMIN = "TEST_BUDGET_KEY"  # a variable of the test environment that no client sends


@pytest.mark.parametrize(
    ("settings", "key", "status"),
    [
        ({"api_keys_env": []}, None, 403),  # no key at all: reload is refused to anyone
        ({"api_keys_env": []}, "anything", 403),
        ({"api_keys_env": [], "admin_keys_env": [ADMIN]}, None, 401),
        ({"api_keys_env": [], "admin_keys_env": [ADMIN]}, ENVIRONMENT[ADMIN], 200),
        ({"admin_keys_env": [ADMIN]}, CLIENT_KEY, 401),  # a client key is not an admin key
        ({"admin_keys_env": [ADMIN]}, ENVIRONMENT[ADMIN], 200),
        ({}, CLIENT_KEY, 200),  # no admin keys: the client keys
    ],
)
def test_reload_always_needs_a_key(upstreams, tmp_path, settings, key, status) -> None:
    gateway, server = serve_gateway(upstreams, tmp_path, **settings)
    headers = {"authorization": f"Bearer {key}"} if key else {}
    with server, httpx.Client(base_url=server.url, timeout=20) as http:
        response = http.post("/admin/reload", headers=headers)
        assert response.status_code == status, response.text
        if status == 403:
            assert response.json()["error"]["code"] == "admin_disabled"
        # The other paths keep their own rule: open without client keys.
        models = http.get("/v1/models", headers=headers).status_code
        assert models == (200 if settings.get("api_keys_env") == [] or key == CLIENT_KEY else 401)
    gateway.close()


def test_readyz_names_the_profile_but_no_path(stack) -> None:
    ready = stack.anonymous.get("/readyz")
    assert ready.status_code == 200
    assert ready.json()["profile"] == "profile.json"
    assert str(stack.profile_path.parent) not in ready.text


class BlockingFactory:
    """An encoder that takes until `release` to load, or fails to."""

    def __init__(self, fails: bool = False) -> None:
        self.release = threading.Event()
        self.fails = fails

    def __call__(self, name: str) -> KeywordEmbedder:
        self.release.wait(10)
        if self.fails:
            raise RuntimeError(f"cannot load {name} from /secret/place")
        return KeywordEmbedder()


@pytest.mark.parametrize("fails", [False, True], ids=["loads", "fails"])
def test_not_ready_while_the_first_profile_loads_or_after_it_failed(
    upstreams, tmp_path, fails
) -> None:
    factory = BlockingFactory(fails)
    gateway, server = serve_gateway(upstreams, tmp_path, factory, load=False)
    chat = {"model": "zelvic", "messages": [{"role": "user", "content": "math"}]}
    with server, httpx.Client(base_url=server.url, headers=KEY, timeout=20) as http:
        loading = http.get("/readyz")
        assert loading.status_code == 503
        assert loading.json() == {"status": "loading", "profile": "profile.json"}
        assert http.get("/healthz").status_code == 200
        refused = http.post("/v1/chat/completions", json=chat)
        assert refused.status_code == 503 and refused.json()["error"]["code"] == "not_ready"
        factory.release.set()
        deadline = time.monotonic() + 10
        while gateway.serving is None and gateway.failure is None:
            assert time.monotonic() < deadline
            time.sleep(0.01)
        after = http.get("/readyz")
        if fails:
            assert after.status_code == 503
            assert after.json() == {"status": "failed", "profile": "profile.json"}
            assert http.post("/v1/chat/completions", json=chat).status_code == 503
        else:
            assert after.status_code == 200 and after.json()["models"] == 4
            assert http.post("/v1/chat/completions", json=chat).status_code == 200
    gateway.close()


@pytest.mark.parametrize(
    ("settings", "key", "status"),
    [
        ({"admin_keys_env": [ADMIN]}, CLIENT_KEY, 401),  # every client's spend: operators only
        ({"admin_keys_env": [ADMIN]}, ENVIRONMENT[ADMIN], 200),
        ({}, CLIENT_KEY, 200),  # no admin keys: the client keys, as any path
        ({}, None, 401),
        ({"api_keys_env": []}, None, 200),  # no keys at all: open, as any path
    ],
)
def test_metrics_need_an_admin_key_when_there_are_admin_keys(
    upstreams, tmp_path, settings, key, status
) -> None:
    gateway, server = serve_gateway(upstreams, tmp_path, **settings)
    headers = {"authorization": f"Bearer {key}"} if key else {}
    with server, httpx.Client(base_url=server.url, timeout=20) as http:
        response = http.get("/metrics", headers=headers)
        assert response.status_code == status, response.text
        if status == 401:
            assert "zelvic_gateway" not in response.text
            assert response.headers["connection"] == "close"
    gateway.close()
