"""What callers read from upstreams and from the environment, once and safely: Retry-After,
`usage` counts, token estimates, prices as integers, and each endpoint's proxy."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

from zelvic.calling.endpoints import resolve_proxy
from zelvic.calling.money import Price
from zelvic.calling.retries import RetryPolicy, retry_after_seconds
from zelvic.calling.usage import MAX_REPORTED_TOKENS as MAX_TOKENS
from zelvic.calling.usage import Usage, counted_usage, text_tokens, usage_of

NOW = 1_800_000_000.0


@pytest.mark.parametrize(
    ("value", "seconds"),
    [
        ("3", 3.0),
        ("0.5", 0.5),
        ("-3", 0.0),  # a wait in the past is no wait
        ("nan", None),
        ("inf", None),
        ("-inf", None),
        ("soon", None),
        ("Mon, 32 Foo 2026", None),
        ("", None),
        (None, None),
        ("Fri, 15 Jan 2027 08:00:10 GMT", 10.0),  # an HTTP date, from NOW
    ],
)
def test_retry_after_is_read_once_and_never_as_nan(value: str | None, seconds: float | None):
    assert retry_after_seconds(value, NOW) == seconds


def test_the_backoff_takes_a_usable_retry_after_and_its_own_doubling_otherwise() -> None:
    policy = RetryPolicy(tries=4, backoff_seconds=0.5, max_backoff_seconds=3.0)
    assert [policy.delay(attempt, None) for attempt in range(4)] == [0.5, 1.0, 2.0, 3.0]
    assert policy.delay(0, 2.5) == 2.5 and policy.delay(0, 99.0) == 3.0
    with pytest.raises(ValueError, match="at least one try"):
        RetryPolicy(tries=0)


@pytest.mark.parametrize(
    ("usage", "read"),
    [
        ({"prompt_tokens": 7, "completion_tokens": 2}, Usage(7, 2)),
        (
            {"prompt_tokens": 2**63, "completion_tokens": 2},
            Usage(MAX_TOKENS, 2, False, True),
        ),
        ({"prompt_tokens": -5, "completion_tokens": 2}, Usage(0, 2, False, True)),
        ({"prompt_tokens": 7, "completion_tokens": True}, None),  # a boolean is no count
        ({"prompt_tokens": 7.0, "completion_tokens": 2}, None),
        ({"prompt_tokens": 7}, None),
        (None, None),
        ("7 tokens", None),
    ],
    ids=["plain", "huge", "negative", "boolean", "float", "missing", "none", "text"],
)
def test_usage_counts_are_range_checked(usage: object, read: Usage | None) -> None:
    assert usage_of(usage) == read


def test_an_answer_is_counted_from_its_text_when_its_usage_says_nothing_of_it() -> None:
    answer = text_tokens("forty characters of an answer, say, here")
    assert counted_usage(Usage(9, 4), 100, answer) == Usage(9, 4)
    assert counted_usage(Usage(9, 0), 100, answer) == Usage(9, answer, True, True)
    assert counted_usage(None, 100, answer) == Usage(100, answer, True)


@pytest.mark.parametrize(
    ("text", "at_least"),
    [
        ("a" * 400, 100),  # English-like text: 4 characters a token
        ("数" * 100, 150),  # a CJK script: denser than any tokenizer counts it
        ("д" * 100, 100),
        ("😀" * 10, 25),
        ("", 0),
    ],
)
def test_token_estimates_err_high_for_dense_scripts(text: str, at_least: int) -> None:
    assert text_tokens(text) >= at_least


def test_prices_are_integers_so_reservations_never_drift() -> None:
    price = Price.per_million(0.1, 0.3)  # nano-dollars per token: 100 and 300
    assert (price.input, price.output) == (100, 300)
    held = [price.cost(Usage(n, 2 * n)) for n in range(1, 1000)]
    reserved = sum(held)
    for amount in held:
        reserved -= amount
    assert reserved == 0
    with pytest.raises(ValueError, match="finite number"):
        Price.per_million(float("nan"), 1.0)


@pytest.mark.parametrize(
    ("environ", "url", "proxy"),
    [
        ({}, "http://api.example.com/v1", None),
        ({"HTTP_PROXY": "http://p:3128"}, "http://api.example.com/v1", "http://p:3128"),
        ({"HTTP_PROXY": "http://p:3128"}, "https://api.example.com/v1", None),
        ({"HTTPS_PROXY": "p:3128"}, "https://api.example.com/v1", "http://p:3128"),
        ({"ALL_PROXY": "http://p:1"}, "https://api.example.com/v1", "http://p:1"),
        ({"HTTP_PROXY": "http://up:1", "http_proxy": "http://low:2"}, "http://a/v1", "http://low:2"),
        ({"HTTP_PROXY": "http://p:1", "NO_PROXY": "example.com"}, "http://api.example.com", None),
        ({"HTTP_PROXY": "http://p:1", "NO_PROXY": ".example.com"}, "http://example.com", None),
        ({"HTTP_PROXY": "http://p:1", "no_proxy": "*"}, "http://anything", None),
        ({"HTTP_PROXY": "http://p:1", "NO_PROXY": "other.com"}, "http://api.example.com", "http://p:1"),
        ({"HTTP_PROXY": "http://p:1", "NO_PROXY": "a.com:8080"}, "http://a.com:9/", "http://p:1"),
    ],
)  # fmt: skip
def test_each_endpoints_proxy_is_resolved_from_the_environment_once(
    environ: dict[str, str], url: str, proxy: str | None, tmp_path: Path
) -> None:
    environ = {**environ, "NETRC": str(tmp_path / "absent")}
    assert resolve_proxy(url, environ) == proxy


def test_a_proxy_takes_its_credentials_from_netrc(tmp_path: Path) -> None:
    netrc = tmp_path / "netrc"
    netrc.write_text("machine proxy.internal login me password p@ss:word\n")
    netrc.chmod(0o600)
    environ = {"HTTPS_PROXY": "http://proxy.internal:3128", "NETRC": str(netrc)}
    assert resolve_proxy("https://api.example.com", environ) == (
        "http://me:p%40ss%3Aword@proxy.internal:3128"
    )


def test_grading_needs_neither_the_server_nor_the_encoder() -> None:
    """`zelvic grade` and its modules load no HTTP server and no onnxruntime."""
    code = (
        "import sys, zelvic.grading, zelvic.grading.run, zelvic.cli.grading\n"
        "heavy = {'starlette', 'uvicorn', 'onnxruntime', 'onnx', 'tokenizers'}\n"
        "print(sorted(heavy & {m.split('.')[0] for m in sys.modules}))\n"
    )
    loaded = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert loaded.returncode == 0, loaded.stderr
    assert loaded.stdout.strip() == "[]"
