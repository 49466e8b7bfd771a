"""Spend targets on a real gateway on loopback: the bias in force moves with the client's traffic
so that the mean price of what is answered is the target, shows in `x-zelvic-cost-bias` and in
/metrics; a request that names a bias keeps it; the target tightens as a budget's period runs
out (a fake clock)."""

from __future__ import annotations

import time
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import replace
from datetime import UTC, datetime
from pathlib import Path

import httpx
import numpy as np
import pytest

from gateway.conftest import ENVIRONMENT, KEY, Upstreams, gateway_config
from gateway.fakes import DEFAULT_BIAS, KeywordEmbedder, ServerThread
from gateway.fakes import profile_document as fake_profile
from gateway.test_budgets import Clock, samples
from gateway.test_recording import wait_until
from zelvic.calling.money import nanos
from zelvic.gateway.app import create_app
from zelvic.gateway.ledger import Ledger
from zelvic.gateway.state import Gateway
from zelvic.gateway.steering import mix_for, tightened
from zelvic.toolkit.frontier import weighted_frontier

pytestmark = pytest.mark.gateway

TEAM = {"authorization": f"Bearer {ENVIRONMENT['TEST_TEAM_KEY']}"}
PRICES = {m.model_id: m.price for m in fake_profile().models}
NOON = datetime(2026, 3, 10, 12, 0, 0, tzinfo=UTC)


@contextmanager
def serve_steered(
    upstreams: Upstreams, tmp_path: Path, clock: Clock, **team: object
) -> Iterator[httpx.Client]:
    upstreams.fake.reset()
    upstreams.budget.reset()
    config = gateway_config(
        upstreams.fake_url, upstreams.budget_url, upstreams.refusing.port,
        clients={"team-a": {"key_env": "TEST_TEAM_KEY", **team}},
        spend_target_window=20, spend_target_refresh_seconds=0.02,
    )  # fmt: skip
    profile_path = tmp_path / "profile.json"
    profile_path.write_text(fake_profile().to_json())
    embedder = KeywordEmbedder()
    gateway = Gateway(config, profile_path, lambda name: embedder)
    with (
        ServerThread(create_app(gateway, clock=clock)) as server,
        httpx.Client(base_url=server.url, headers=TEAM, timeout=30) as http,
    ):
        yield http
    gateway.close()


def ask(http: httpx.Client, prompt: str, **body: object) -> httpx.Response:
    messages = [{"role": "user", "content": prompt}]
    body = {"model": "zelvic", "messages": messages, "max_tokens": 3, **body}
    answer = http.post("/v1/chat/completions", json=body)
    assert answer.status_code == 200, answer.text
    return answer


def gauge(http: httpx.Client, name: str) -> float | None:
    return samples(http.get("/metrics").text, name).get((("client", "team-a"),))


def near(bias: float) -> object:
    """A bias of the frontier below, given to 6 digits."""
    return pytest.approx(bias, abs=1e-6)


# The fake profile's frontier for spend target 3 (USD per million tokens, blended): on uniform
# cluster weights, bias 0.309 (mean price 1.1) mixed with 0.099 (3.5) for 19 requests in 24; on
# other than math prompts (cluster 1) only, bias 0.011 (small, 2) mixed with 0 (large, 20) for
# 1 in 18.
TARGET, UNIFORM_BIAS, CHAT_BIAS, CHAT_DEARER = 3.0, 0.309375, 0.011, 0.0


@pytest.fixture
def steered(upstreams: Upstreams, tmp_path: Path) -> Iterator[httpx.Client]:
    with serve_steered(upstreams, tmp_path, Clock(NOON), spend_target=TARGET) as http:
        yield http


def test_the_bias_moves_with_the_traffic_to_meet_the_target(steered: httpx.Client) -> None:
    http = steered
    # Before any request, the bias for the target on uniform cluster weights is in force.
    assert gauge(http, "zelvic_gateway_cost_bias") == near(UNIFORM_BIAS)
    assert gauge(http, "zelvic_gateway_spend_target") == TARGET
    for _ in range(20):  # the window fills with prompts of cluster 1
        ask(http, "hello")
    wait_until(lambda: gauge(http, "zelvic_gateway_cost_bias") == near(CHAT_BIAS))
    share = gauge(http, "zelvic_gateway_cost_bias_dearer_share")
    assert share == pytest.approx(1 / 18)
    answers = [ask(http, "hello") for _ in range(60)]
    biases = sorted({float(a.headers["x-zelvic-cost-bias"]) for a in answers})
    assert biases == [near(CHAT_DEARER), near(CHAT_BIAS)]
    paid = [PRICES[a.headers["x-zelvic-model"]] for a in answers]
    assert np.mean(paid) == pytest.approx(TARGET, rel=0.1)  # 2 alone, 20 alone: far from it


def test_a_request_that_names_a_bias_keeps_it(steered: httpx.Client) -> None:
    http = steered
    assert ask(http, "hello", model="zelvic:0.5").headers["x-zelvic-cost-bias"] == "0.5"
    named = ask(http, "hello", zelvic={"cost_bias": 0.0})
    assert named.headers["x-zelvic-cost-bias"] == "0.0"
    assert named.headers["x-zelvic-model"] == "acme/large"
    # A client without a spend target routes at the profile's default, and has no gauge.
    other = http.post(
        "/v1/chat/completions",
        headers=KEY,
        json={"model": "zelvic", "messages": [{"role": "user", "content": "hello"}]},
    )
    assert other.headers["x-zelvic-cost-bias"] == str(DEFAULT_BIAS)
    biases = samples(http.get("/metrics").text, "zelvic_gateway_cost_bias")
    assert list(biases) == [(("client", "team-a"),)]


@pytest.mark.parametrize(
    ("counts", "target", "bias", "dearer", "share", "price"),
    [
        ((1, 1), 0.1, 1.0, 1.0, 0.0, 0.2),  # no bias meets it: the cheapest routing, bias 1
        ((1, 1), PRICES["budget/tiny"], 0.715, 0.715, 0.0, 0.2),  # one point meets it exactly
        ((1, 1), 3.0, UNIFORM_BIAS, 0.099, 19 / 24, 3.0),
        ((0, 5), 3.0, CHAT_BIAS, CHAT_DEARER, 1 / 18, 3.0),
        ((1, 1), 20.0, 0.0, 0.0, 0.0, 20.0),  # the most accurate routing's price: bias 0
        ((1, 1), 25.0, 0.0, 0.0, 0.0, 20.0),  # above it
    ],
)
def test_the_mix_meets_the_target_between_two_operating_points(
    counts: tuple[int, int], target: float, bias: float, dearer: float, share: float, price: float
) -> None:
    mix = mix_for(weighted_frontier(fake_profile(), counts), target)
    assert (mix.bias, mix.dearer) == (near(bias), near(dearer))
    assert (mix.share, mix.expected_price) == (pytest.approx(share), pytest.approx(price))


def ledger(budget: float, spent: float) -> Ledger:
    """A day's budget with `spent` of it settled on the day of NOON."""
    day = Ledger("c", nanos(budget))
    day.roll_to(NOON.timestamp())
    day.mine = nanos(spent)
    return day


SIX_PM = datetime(2026, 3, 10, 18, 0, tzinfo=UTC)


@pytest.mark.parametrize(
    ("spent", "when", "aimed", "expected"),
    [
        (0.0, NOON, 2.0, 2.0),  # nothing spent: no pace to project
        (10.0, NOON, 2.0, 2.0),  # 10 more by midnight at this pace, 30 left: room
        (10.0, NOON, None, 2.0),  # spent by requests it did not steer: no price to scale
        (20.0, NOON, 2.0, 2.0),  # half gone at noon: the pace just lasts
        (30.0, NOON, 2.0, 2.0 * 10 / 30),  # 30 more by midnight at this pace, 10 left
        (30.0, NOON, 1.5, 1.5 * 10 / 30),  # it was spent at 1.5: the rest must cost less
        (36.0, SIX_PM, 1.0, 1.0 * 4 / 12),
        (20.0, SIX_PM, 1.0, 2.0),  # 1 x 20 / (20 / 18 x 6) = 3: never above the target
        (40.0, NOON, 2.0, 0.0),  # spent: the cheapest routing
    ],
)
def test_the_target_tightens_to_the_price_the_budget_lasts_at(
    spent: float, when: datetime, aimed: float | None, expected: float
) -> None:
    """A day's budget of 40 and a target of 2."""
    assert tightened(2.0, ledger(40.0, spent), when.timestamp(), aimed) == pytest.approx(expected)


def test_a_spent_budget_tightens_the_target_in_the_gateway(
    upstreams: Upstreams, tmp_path: Path
) -> None:
    """At noon, after spending more than half the day's budget, the target tightens to the price
    at which what is left lasts to midnight; the next day it is the target again."""
    clock = Clock(NOON)
    # acme/small answers 3 + 3 tokens at 1 and 3 USD per million: 12 µUSD a request.
    cost = (3 * 1.0 + 3 * 3.0) / 1e6
    budget = 10 * cost
    with serve_steered(
        upstreams, tmp_path, clock, spend_target=1.0, budget_usd=budget, models=["acme/small"]
    ) as http:
        for _ in range(7):
            ask(http, "hello")
        # Only acme/small may answer, at 2 (above the target): every request aimed at 2.
        spent = 7 * cost
        expected = 2.0 * (budget - spent) / spent  # 12 hours gone, 12 left: pace = spent
        wait_until(lambda: gauge(http, "zelvic_gateway_spend_target") == pytest.approx(expected))
        clock.now = datetime(2026, 3, 11, 0, 30, tzinfo=UTC).timestamp()
        wait_until(lambda: gauge(http, "zelvic_gateway_spend_target") == 1.0)


def test_a_reloaded_profile_is_steered_from_uniform_counts(
    upstreams: Upstreams, tmp_path: Path
) -> None:
    with serve_steered(upstreams, tmp_path, Clock(NOON), spend_target=TARGET) as http:
        for _ in range(20):  # math prompts only: bias 0.309 with 0.099 for 7 requests in 12
            ask(http, "math problem")
        share = pytest.approx(7 / 12)
        wait_until(lambda: gauge(http, "zelvic_gateway_cost_bias_dearer_share") == share)
        # The share is the same after any number of these requests: let the refreshes catch
        # up with the last of them, so that only the reload can start the next computation.
        time.sleep(20 * 0.02)
        # Every model's rates in cluster 0 become those of cluster 1: uniform counts over the
        # new profile route as the other prompts did on the old one.
        models = [replace(m, error_rates=(m.error_rates[1],) * 2) for m in fake_profile().models]
        (tmp_path / "profile.json").write_text(fake_profile(models).to_json())
        assert http.post("/admin/reload").status_code == 200
        wait_until(lambda: gauge(http, "zelvic_gateway_cost_bias") == near(CHAT_BIAS))
