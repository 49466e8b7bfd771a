"""The configuration file: which upstream each model goes to, and errors that name the key."""

from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path

import pytest

from gateway.fakes import RefusingPort
from zelvic.cli import main
from zelvic.config import ConfigError, load_config, parse_config
from zelvic.gateway import Gateway
from zelvic.routing import ProfileRouter

pytestmark = pytest.mark.gateway

ROOT = Path(__file__).parents[3]
ENV = {"KEY_A": "secret-a", "KEY_B": "secret-b", "CLIENT": "client-secret"}

CONFIG = """
[upstream.default]
base_url = "https://default.example.invalid/v1"
api_key_env = "KEY_A"
[upstream.nvidia]
base_url = "https://nv.example.invalid/v1"
api_key_env = "KEY_B"
timeout_seconds = 5
[upstream.local]
base_url = "REFUSED/v1"
[model."meta/llama-3.1-8b-instruct"]
upstream = "local"
name = "llama-3.1-8b"
[model."nvidia/renamed"]
name = "nv-renamed"
[gateway]
api_keys_env = ["CLIENT"]
max_fallbacks = 1
embed_precision = "int8"
"""


# Shadow grading needs a judge and a store: configurations with both, and with one of them.
UPSTREAM = "[upstream.default]\nbase_url = 'http://x'\n"
JUDGE_ONLY = UPSTREAM + "[judge]\nurl = 'http://g'\n"
STORE_ONLY = UPSTREAM + "[store]\nurl = 'sqlite:///z.db'\n"
SHADOW_READY = JUDGE_ONLY + "[store]\nurl = 'sqlite:///z.db'\n"


@pytest.fixture(scope="module")
def refused() -> Iterator[str]:
    """The URL of a loopback port that refuses connections, held for the module."""
    with RefusingPort() as port:
        yield port.url


def write(tmp_path: Path, text: str) -> Path:
    path = tmp_path / "gateway.toml"
    path.write_text(text)
    return path


def test_models_resolve_by_model_then_provider_then_default(tmp_path, refused) -> None:
    config = load_config(write(tmp_path, CONFIG.replace("REFUSED", refused)), ENV)
    targets = config.targets(
        ["meta/llama-3.1-8b-instruct", "nvidia/renamed", "nvidia/other", "google/gemma-2-9b-it"]
    )
    assert {m: (t.endpoint.name, t.upstream_model) for m, t in targets.items()} == {
        "meta/llama-3.1-8b-instruct": ("local", "llama-3.1-8b"),
        "nvidia/renamed": ("nvidia", "nv-renamed"),
        "nvidia/other": ("nvidia", "nvidia/other"),
        "google/gemma-2-9b-it": ("default", "google/gemma-2-9b-it"),
    }
    assert (
        targets["nvidia/other"].endpoint.chat_url
        == "https://nv.example.invalid/v1/chat/completions"
    )
    assert targets["nvidia/other"].endpoint.api_key == "secret-b"
    assert targets["nvidia/other"].endpoint.timeout_seconds == 5
    assert targets["google/gemma-2-9b-it"].endpoint.timeout_seconds == 60
    assert targets["meta/llama-3.1-8b-instruct"].endpoint.api_key is None
    assert config.client_keys == (b"client-secret",)
    assert (config.forward.max_fallbacks, config.server.max_body_bytes) == (1, 1024 * 1024)
    assert (config.embed.threads, config.embed.precision) == (1, "int8")
    assert not any(secret in repr(config) for secret in ENV.values())


def test_the_example_configuration_serves_the_example_profile() -> None:
    config = load_config(ROOT / "examples/gateway.toml", {"UPSTREAM_API_KEY": "k"})
    model_ids = ProfileRouter.from_file(ROOT / "examples/profile.json").model_ids
    targets = config.targets(model_ids)
    assert len(targets) == 9
    assert targets["meta/llama-3.1-8b-instruct"].endpoint.name == "default"
    config.check_models(model_ids)  # every table it has names a model of the profile


@pytest.mark.encoder
def test_the_configured_precision_picks_the_local_encoder(tmp_path, refused) -> None:
    text = f"[upstream.default]\nbase_url = '{refused}/v1'\n[gateway]\n"
    config = load_config(write(tmp_path, text + "embed_precision = 'int8'\n"), {})
    gateway = Gateway(config, ROOT / "examples/profile.json")
    try:
        assert gateway.serving.embedder.precision == "int8"
    finally:
        gateway.close()


CLIENTS = """
[upstream.default]
base_url = "http://x"
[gateway]
api_keys_env = ["CLIENT"]
[client.team-a]
key_env = "KEY_A"
budget_usd = 40
budget_period = "month"
spend_target = 0.25
models = ["acme/small", "budget/tiny"]
[client."b.team"]
key_env = "KEY_B"
"""


def test_clients_are_named_and_hold_their_own_settings(tmp_path) -> None:
    config = load_config(write(tmp_path, CLIENTS), ENV)
    names = [client.name for client in config.clients]
    assert names == ["CLIENT", "team-a", "b.team"]  # api_keys_env's named after the variable
    assert config.client_keys == (b"client-secret", b"secret-a", b"secret-b")
    legacy, team, other = config.clients
    assert (legacy.budget_usd, legacy.models) == (None, None)
    assert (team.budget_usd, team.budget_period, team.spend_target) == (40, "month", 0.25)
    assert team.models == ("acme/small", "budget/tiny")
    assert (other.budget_usd, other.budget_period) == (None, "day")
    assert not any(secret in repr(config) for secret in ENV.values())


def test_a_client_may_allow_only_models_of_the_profile(tmp_path) -> None:
    config = load_config(write(tmp_path, CLIENTS), ENV)
    config.check_models(["acme/small", "budget/tiny", "acme/large"])
    with pytest.raises(ConfigError, match=r"client\.team-a\.models: names budget/tiny, not a"):
        config.check_models(["acme/small", "acme/large"])


@pytest.mark.parametrize(
    ("tables", "refused"),
    [
        ('[model."acme/lrage"]\nname = "large-v2"\n', True),  # a typo: its settings unused
        ('[model."acme/large"]\nname = "large-v2"\n', False),
        ('[model."acme/judge"]\nname = "j"\n[judge]\nmodel = "acme/judge"\n', False),
    ],
    ids=["misspelt", "a model of the profile", "the judge"],
)
def test_a_model_table_must_name_a_model_of_the_profile_or_the_judge(
    tmp_path: Path, tables: str, refused: bool
) -> None:
    config = load_config(write(tmp_path, "[upstream.default]\nbase_url = 'http://x'\n" + tables))
    if refused:
        with pytest.raises(ConfigError, match=r"model: has a table for acme/lrage, not a model"):
            config.check_models(["acme/small", "acme/large"])
    else:
        config.check_models(["acme/small", "acme/large"])


@pytest.mark.parametrize(("rate", "refused"), [(0.5, True), (0.0, False)])
def test_shadow_grading_may_grade_only_models_of_the_profile(
    tmp_path: Path, rate: float, refused: bool
) -> None:
    learning = f"[learning]\nshadow_rate = {rate}\ndaily_usd_cap = 1.0\nmodels = ['acme/smal']\n"
    config = load_config(write(tmp_path, SHADOW_READY + learning), ENV)
    if refused:  # a misspelt model would leave every sampled prompt ungraded without a word
        with pytest.raises(ConfigError, match=r"learning\.models: names acme/smal, not a model"):
            config.check_models(["acme/small", "acme/large"])
    else:  # shadow grading is off: its models are not used
        config.check_models(["acme/small"])


CLIENT_A = "[upstream.default]\nbase_url = 'http://x'\n[client.a]\n"


@pytest.mark.parametrize(
    ("text", "env", "message"),
    [
        ("[gateway]\n", ENV, "no upstream"),
        (CLIENT_A + "budget_usd = 40\n", ENV, r"client\.a\.key_env: is required"),
        (
            CLIENT_A + "key_env = 'KEY_A'\nbudget_usd = 0\n",
            ENV,
            r"client\.a\.budget_usd: must be greater than 0, got 0",
        ),
        (
            CLIENT_A + "key_env = 'KEY_A'\nbudget_usd = -2.5\n",
            ENV,
            r"client\.a\.budget_usd: must be greater than 0, got -2\.5",
        ),
        (
            CLIENT_A + "key_env = 'KEY_A'\nbudget_usd = '40'\n",
            ENV,
            r"client\.a\.budget_usd: must be a valid number, got \"40\"",
        ),
        (
            CLIENT_A + "key_env = 'KEY_A'\nspend_target = 0\n",
            ENV,
            r"client\.a\.spend_target: must be greater than 0, got 0",
        ),
        (
            CLIENT_A + "key_env = 'KEY_A'\nbudget_period = 'week'\n",
            ENV,
            r"client\.a\.budget_period: must be 'day' or 'month', got \"week\"",
        ),
        (
            CLIENT_A + "key_env = 'KEY_A'\non_store_outage = 'maybe'\n",
            ENV,
            r"client\.a\.on_store_outage: must be 'closed' or 'open', got \"maybe\"",
        ),
        (
            "[upstream.default]\nbase_url = 'http://x'\n[gateway]\nbudget_refresh_seconds = 0\n",
            ENV,
            r"gateway\.budget_refresh_seconds: must be greater than 0, got 0",
        ),
        (
            CLIENT_A + "key_env = 'KEY_A'\nmodels = []\n",
            ENV,
            r"client\.a\.models: .*at least 1 item",
        ),
        (
            CLIENT_A + "key_env = 'KEY_A'\nbudget = 3\n",
            ENV,
            r"client\.a\.budget: unknown key \(known: key_env, budget_usd, budget_period",
        ),
        (
            CLIENT_A + "key_env = 'UNSET'\n",
            ENV,
            r"client\.a\.key_env: environment variable UNSET is not set",
        ),
        (
            CLIENT_A + "key_env = 'KEY_A'\n[client.b]\nkey_env = 'KEY_A'\n",
            ENV,
            r"client 'b' has the same key as client 'a'",
        ),
        (
            "[upstream.default]\nbase_url = 'http://x'\n[gateway]\napi_keys_env = ['CLIENT']\n"
            "[client.CLIENT]\nkey_env = 'KEY_A'\n",
            ENV,
            r"client\.CLIENT: a client of gateway\.api_keys_env has this name",
        ),
        (
            "[upstream.default]\napi_key_env = 'KEY_A'\n",
            ENV,
            r"upstream\.default\.base_url: is required",
        ),
        (
            "[upstream.default]\nbase_url = 'ftp://x'\n",
            ENV,
            r"upstream\.default\.base_url: string should match pattern '\^https\?://', got \"ftp://x\"",
        ),
        (
            "[upstream.default]\nbase_url = 'http://x'\ntimeout_seconds = 0\n",
            ENV,
            r"upstream\.default\.timeout_seconds: must be greater than 0, got 0",
        ),
        (
            "[upstream.default]\nbase_url = 'http://x'\napi_key_env = 'UNSET'\n",
            ENV,
            r"upstream\.default\.api_key_env: environment variable UNSET is not set",
        ),
        (
            "[upstream.default]\nbase_url = 'http://x'\nbase = 1\n",
            ENV,
            r"upstream\.default\.base: unknown key",
        ),
        ("[upstream.default]\nbase_url = 'http://x'\n[gatway]\n", ENV, "gatway: unknown key"),
        (
            "[upstream.default]\nbase_url = 'http://x'\n[model.'a/b']\nupstream = 'nope'\n",
            ENV,
            r"model\.\"a/b\"\.upstream: no upstream named 'nope'",
        ),
        (
            "[upstream.default]\nbase_url = 'http://x'\n[gateway]\nmax_fallbacks = -1\n",
            ENV,
            r"gateway\.max_fallbacks: must be greater than or equal to 0, got -1",
        ),
        (
            "[upstream.default]\nbase_url = 'http://x'\n[gateway]\nembed_threads = '2'\n",
            ENV,
            r"gateway\.embed_threads: must be a valid integer, got \"2\"",
        ),
        (
            "[upstream.default]\nbase_url = 'http://x'\n[gateway]\nembed_precision = 'fp16'\n",
            ENV,
            r"gateway\.embed_precision: unknown encoder precision 'fp16' \(known: fp32, int8\)",
        ),
        (
            "[upstream.default]\nbase_url = 'http://x'\n[gateway]\nmax_body_bytes = true\n",
            ENV,
            r"gateway\.max_body_bytes: must be a valid integer, got true",
        ),
        (
            "[upstream.default]\nbase_url = 'http://x'\n[gateway]\nmax_response_bytes = 0\n",
            ENV,
            r"gateway\.max_response_bytes: must be greater than or equal to 1, got 0",
        ),
        (
            "[upstream.default]\nbase_url = 'http://x'\n[gateway]\napi_keys_env = 'CLIENT'\n",
            ENV,
            r"gateway\.api_keys_env: must be a list, got \"CLIENT\"",
        ),
        (
            "[upstream.default]\nbase_url = 'http://x'\n"
            "[gateway]\napi_keys_env = ['CLIENT', 'NOPE']\n",
            ENV,
            r"gateway\.api_keys_env: environment variable NOPE is not set",
        ),
        ("upstream = 3\n", ENV, r"upstream: must be a table, got 3"),
        (
            "[upstream.default]\nbase_url = 'http://x'\n[model.'a/b']\nnme = 'x'\n",
            ENV,
            r"model\.\"a/b\"\.nme: unknown key \(known: upstream, name, context_window,",
        ),
        (
            "[upstream.default]\nbase_url = 'http://x'\n[gateway]\napi_keys_env = ['CLIENT', '']\n",
            ENV,
            r"gateway\.api_keys_env\[1\]: string should have at least 1 character",
        ),
        ("[upstream.default\n", ENV, "not valid TOML"),
        (
            "[upstream.default]\nbase_url = 'http://x'\n[judge]\n",
            ENV,
            r"judge: give exactly one of judge\.model and judge\.url",
        ),
        (
            "[upstream.default]\nbase_url = 'http://x'\n[judge]\nmodel = 'a/b'\nurl = 'http://g'\n",
            ENV,
            r"judge: give exactly one of judge\.model and judge\.url",
        ),
        (
            "[upstream.default]\nbase_url = 'http://x'\n[judge]\nurl = 'grader'\n",
            ENV,
            r"judge\.url: string should match pattern '\^https\?://', got \"grader\"",
        ),
        (
            "[upstream.default]\nbase_url = 'http://x'\n[judge]\nmodel = 'a/b'\nrubric = 'x'\n",
            ENV,
            r"judge\.rubric: unknown key \(known: model, rubric_file, url, "
            r"cost_per_1m_input_tokens, cost_per_1m_output_tokens\)",
        ),
        (
            "[upstream.default]\nbase_url = 'http://x'\n[judge]\nurl = 'http://g'\n"
            "rubric_file = 'r.txt'\n",
            ENV,
            r"judge\.rubric_file: only a judge\.model takes a rubric",
        ),
        (
            "[upstream.default]\nbase_url = 'http://x'\n[judge]\nmodel = 'a/b'\n"
            "rubric_file = 'missing.txt'\n",
            ENV,
            r"judge\.rubric_file: cannot read .*missing\.txt",
        ),
        (
            "[upstream.acme]\nbase_url = 'http://x'\n[judge]\nmodel = 'meta/judge'\n",
            ENV,
            r"judge\.model: model 'meta/judge' has no upstream",
        ),
        (
            SHADOW_READY + "[learning]\nshadow_rate = 1.5\ndaily_usd_cap = 1\n",
            ENV,
            r"learning\.shadow_rate: must be less than or equal to 1, got 1\.5",
        ),
        (
            SHADOW_READY + "[learning]\nshadow_rate = -0.1\ndaily_usd_cap = 1\n",
            ENV,
            r"learning\.shadow_rate: must be greater than or equal to 0",
        ),
        (
            SHADOW_READY + "[learning]\nshadow_rate = '0.1'\n",
            ENV,
            r"learning\.shadow_rate: must be a valid number",
        ),
        (
            STORE_ONLY + "[learning]\nshadow_rate = 0.1\ndaily_usd_cap = 1\n",
            ENV,
            r"learning\.shadow_rate: shadow grading needs a \[judge\] table",
        ),
        (
            JUDGE_ONLY + "[learning]\nshadow_rate = 0.1\ndaily_usd_cap = 1\n",
            ENV,
            r"learning\.shadow_rate: shadow grading needs a \[store\] table",
        ),
        (
            SHADOW_READY + "[learning]\nshadow_rate = 0.1\n",
            ENV,
            r"learning\.daily_usd_cap: is required when learning\.shadow_rate > 0",
        ),
        (
            SHADOW_READY + "[learning]\nshadow_rate = 0.1\ndaily_usd_cap = 0\n",
            ENV,
            r"learning\.daily_usd_cap: must be greater than 0",
        ),
        (
            "[upstream.default]\nbase_url = 'http://x'\n[learning]\nmodels = []\n",
            ENV,
            r"learning\.models: tuple should have at least 1 item",
        ),
        (
            "[upstream.default]\nbase_url = 'http://x'\n[learning]\nprompt_retention_days = 0\n",
            ENV,
            r"learning\.prompt_retention_days: must be greater than 0",
        ),
        (
            "[upstream.default]\nbase_url = 'http://x'\n[learning]\nmax_in_flight = 0\n",
            ENV,
            r"learning\.max_in_flight: must be greater than or equal to 1",
        ),
        (
            "[upstream.default]\nbase_url = 'http://x'\n[learning]\nmax_queued = -1\n",
            ENV,
            r"learning\.max_queued: must be greater than or equal to 0",
        ),
        (
            "[upstream.default]\nbase_url = 'http://x'\n[learning]\nseed = 1.5\n",
            ENV,
            r"learning\.seed: must be a valid integer",
        ),
        (
            "[upstream.default]\nbase_url = 'http://x'\n[learning]\nrate = 0.1\n",
            ENV,
            r"learning\.rate: unknown key \(known: shadow_rate, models,",
        ),
        (
            "[upstream.default]\nbase_url = 'http://x'\n"
            "[client.'zelvic:shadow']\nkey_env = 'CLIENT'\n",
            ENV,
            r'client\."zelvic:shadow": the name is shadow grading\'s own',
        ),
    ],
)
def test_configuration_errors_name_the_file_and_key(tmp_path, text, env, message) -> None:
    path = write(tmp_path, text)
    with pytest.raises(ConfigError, match=message) as caught:
        load_config(path, env)
    assert str(caught.value).startswith(str(path))
    assert not any(secret in str(caught.value) for secret in ENV.values())


def test_a_model_without_upstream_is_named(tmp_path) -> None:
    config = parse_config({"upstream": {"nvidia": {"base_url": "http://x"}}}, "g.toml", {})
    with pytest.raises(ConfigError, match=r"g.toml: model 'meta/llama' has no upstream"):
        config.targets(["nvidia/a", "meta/llama"])


def test_serve_refuses_to_start_in_one_line(tmp_path, capsys, monkeypatch, refused) -> None:
    """A profile model without an upstream, or a key variable that is not set, stops
    `zelvic serve` before it listens, with one line naming the model or the variable."""
    monkeypatch.delenv("UPSTREAM_API_KEY", raising=False)
    example = str(ROOT / "examples/profile.json")
    config = write(tmp_path, f"[upstream.nvidia]\nbase_url = '{refused}/v1'\n")
    assert main(["serve", "--profile", example, "--config", str(config), "--port", "0"]) == 1
    error = capsys.readouterr().err
    assert error.count("\n") == 1 and "model 'qwen/qwen2.5-7b-instruct' has no upstream" in error
    config = str(ROOT / "examples/gateway.toml")
    assert main(["serve", "--profile", example, "--config", config, "--port", "0"]) == 1
    error = capsys.readouterr().err
    assert error.count("\n") == 1 and "environment variable UPSTREAM_API_KEY is not set" in error
