"""ProfileRouter, the one owner of the routing decision: the cost bias's default, check and
rounding, the allowed models, and every check a row passes before the core sees it; and the
router it is built on, made from the profile in memory."""

from __future__ import annotations

import json
import os
import re

import numpy as np
import pytest
from conftest import ABC_CENTERS, ABC_MODELS, make_profile_dict
from zelvic_core_ext import Router, RouterProfile

from zelvic.profiles import ClusteringSettings, ModelEntry, ProfileDocument, router_for
from zelvic.routing import (
    EmbeddingError,
    ProfileRouter,
    RoutingError,
    normalize_embeddings,
    normalize_row,
)

NEAR_CLUSTER_0 = [0.1, 0.0, 0.0]


def abc_router(dtype: str = "float32", **routing: float) -> ProfileRouter:
    document = make_profile_dict(ABC_CENTERS, ABC_MODELS, dtype=dtype, **routing)
    return ProfileRouter(RouterProfile.from_json_string(json.dumps(document)))


@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_decide_fills_in_the_default_and_rounds_the_bias_once(dtype) -> None:
    """0.3 is no float32: unrounded, a float64 router would refuse it (the core's overload
    rules); the record shows it as written, the core gets its 32-bit value."""
    router = abc_router(dtype, default_cost_preference=0.3)
    decision = router.decide(NEAR_CLUSTER_0)
    assert decision.cost_bias == 0.3
    unit = np.array([1.0, 0.0, 0.0], dtype=dtype)
    core = router.router.route(unit, float(np.float32(0.3)))
    assert (decision.selected_model, decision.alternatives) == (
        core.selected_model,
        core.alternatives,
    )
    assert (decision.cluster_id, decision.cluster_distance) == (0, core.cluster_distance)
    assert router.decide(NEAR_CLUSTER_0, 0.0).selected_model == "b/large"
    assert router.decide(NEAR_CLUSTER_0, 1).selected_model == "a/small"
    allowed = router.decide(NEAR_CLUSTER_0, 0.0, ["c/medium", "a/small"])
    assert (allowed.selected_model, allowed.alternatives) == ("c/medium", ["a/small"])


def test_one_row_and_many_rows_decide_alike() -> None:
    router = abc_router()
    rows = np.random.default_rng(3).uniform(-1, 2, size=(40, 3))
    for bias, models in [(None, None), (0.0, ["b/large", "a/small"]), (0.7, [])]:
        many = router.decisions(rows, bias, models)
        assert many == [router.decide(row, bias, models) for row in rows]
        options = router.options(bias, models)  # the gateway's one-row path
        assert many == [router.decide_row(row, options) for row in rows]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("scale", [1e-30, 1.0, 1e30, 1e200])
def test_one_row_is_normalised_to_the_same_bits_as_many(dtype, scale) -> None:
    """Or refused alike: a float64 row of 1e200s overflows its squared length."""
    with np.errstate(over="ignore"):  # 1e200 in float32: infinities, refused alike
        rows = (np.random.default_rng(5).standard_normal((20, 384)) * scale).astype(dtype)
    for strategy, into in (("l2", np.float32), ("l2", np.float64), ("none", np.float32)):
        for row in rows:
            try:
                many = normalize_embeddings(row[np.newaxis, :], strategy, into)[0]
            except EmbeddingError as error:
                with pytest.raises(EmbeddingError, match=re.escape(error.problem)):
                    normalize_row(row, strategy, into)
                continue
            assert np.array_equal(normalize_row(row, strategy, into), many)


@pytest.mark.parametrize(
    ("row", "problem"),
    [
        ([0.0, 0.0, 0.0], "all zeros"),
        ([np.nan, 1.0, 0.0], "not a finite number"),
        ([1e300, 1e300, 0.0], "too large to normalise"),
        ([1.0, 2.0], "has 2 values but the profile has dimension 3"),
    ],
)
def test_one_row_is_refused_as_many_would_be(row, problem) -> None:
    router = abc_router()
    with pytest.raises(EmbeddingError, match=problem):
        router.decide_row(np.array(row), router.options())


@pytest.mark.parametrize(
    ("bias", "models", "argument", "message"),
    [
        (float("nan"), None, "cost_bias", r"^cost bias must be a number in \[0, 1\], got nan$"),
        (float("inf"), None, "cost_bias", r"got inf$"),
        (-0.01, None, "cost_bias", r"got -0\.01$"),
        (1.5, None, "cost_bias", r"got 1\.5$"),
        (True, None, "cost_bias", r"got True$"),
        (0.5, ["a/small", "x/y", "x/y", "z/w"], "models", r"^unknown model ids: x/y, z/w$"),
    ],
)
def test_options_refuse_what_cannot_be_routed(bias, models, argument, message) -> None:
    router = abc_router()
    for call in (
        lambda: router.options(bias, models),
        lambda: router.decide(NEAR_CLUSTER_0, bias, models),
        lambda: router.decisions([NEAR_CLUSTER_0], bias, models),
    ):
        with pytest.raises(RoutingError, match=message) as caught:
            call()
        assert caught.value.argument == argument


def test_a_profile_default_outside_the_range_is_refused_when_used() -> None:
    router = abc_router(default_cost_preference=1.5)
    with pytest.raises(RoutingError, match=r"got 1\.5$"):
        router.decide(NEAR_CLUSTER_0)
    assert router.decide(NEAR_CLUSTER_0, 0.5).selected_model == "a/small"


BAD_ROWS = {
    "ragged": ([1, [2, 3], 4], "must be numbers in rows of one length"),
    "text": (["1", "0", "0"], "must be numbers, got <U1"),
    "booleans": ([True, False, True], "must be numbers, got bool"),
    "complex": ([1j, 0, 0], "must be numbers, got complex128"),
    "short": ([1.0, 0.0], "has 2 values but the profile has dimension 3"),
    "nan": ([1.0, float("nan"), 0.0], "has a value that is not a finite number"),
    "infinite": ([1.0, float("-inf"), 0.0], "has a value that is not a finite number"),
    "zero": ([0, 0, 0], "is all zeros: it has no direction to route by"),
    "overflows": (
        [1e308, 1e308, 1e308],
        "is too large to normalise (its squared length overflows)",
    ),
    "underflows": (
        [1e-300, 0.0, 0.0],
        "is too small to normalise (its squared length underflows to zero)",
    ),
}


@pytest.mark.parametrize("case", BAD_ROWS)
def test_a_row_that_cannot_be_routed_is_an_error_naming_the_embedding(case) -> None:
    row, problem = BAD_ROWS[case]
    router = abc_router()
    with pytest.raises(EmbeddingError) as single:
        router.decide(row)
    assert str(single.value) == f"embedding {problem}"
    assert single.value.argument == "embedding"
    if case in ("ragged", "text", "booleans", "complex", "short"):
        return  # a property of the whole input, not of one row
    rows = np.array([NEAR_CLUSTER_0, NEAR_CLUSTER_0, row] * 2, dtype=np.float64)
    with pytest.raises(EmbeddingError) as many:
        router.decisions(rows)
    assert (many.value.row, many.value.problem) == (2, problem)
    assert str(many.value) == f"embedding at row 2 {problem}"


def test_decide_takes_one_vector() -> None:
    with pytest.raises(EmbeddingError, match=r"^embedding must be one vector of numbers"):
        abc_router().decide([NEAR_CLUSTER_0])


def test_rows_far_past_a_normalisation_block_are_named() -> None:
    rows = np.ones((2000, 3))
    rows[1500] = 0.0
    with pytest.raises(EmbeddingError, match="^embedding at row 1500 is all zeros"):
        abc_router().route(rows)


def test_a_profile_without_normalisation_routes_zeros_but_no_infinities() -> None:
    """Zero is a point like any other when rows are not scaled; a value float32 cannot hold
    is not."""
    document = ProfileDocument(
        centres=np.array([[0.0, 0.0], [3.0, 3.0]]),
        models=(ModelEntry("a", "m", 1.0, 1.0, (0.1, 0.2)),),
        clustering=ClusteringSettings(normalization_strategy="none"),
    )
    router = ProfileRouter(document.to_profile())
    assert router.decide([0, 0]).cluster_id == 0
    assert router.decide([2.5, 3]).cluster_id == 1
    for row in ([float("nan"), 0.0], [1e300, 0.0]):
        with pytest.raises(EmbeddingError, match="^embedding has a value that is not a finite"):
            router.decide(row)


@pytest.mark.parametrize("memory_files", [True, False], ids=["memory file", "json text"])
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_a_router_built_in_memory_routes_as_one_loaded_from_text(
    monkeypatch, dtype, memory_files
) -> None:
    """Both ways `router_for` hands a profile to the core: an anonymous memory file where the
    system has them, JSON text where it does not."""
    if not memory_files:
        monkeypatch.delattr(os, "memfd_create", raising=False)
    text = json.dumps(make_profile_dict(ABC_CENTERS, ABC_MODELS, dtype=dtype))
    built = router_for(RouterProfile.from_json_string(text))
    loaded = Router.from_json_string(text)
    assert (built.dtype, built.get_supported_models()) == (dtype, loaded.get_supported_models())
    rows = np.random.default_rng(5).uniform(-1, 2, size=(20, 3)).astype(dtype)
    for bias in (0.0, 0.5, 1.0):
        assert [
            (r.selected_model, r.alternatives, r.cluster_id, r.cluster_distance)
            for r in built.route_batch(rows, bias)
        ] == [
            (r.selected_model, r.alternatives, r.cluster_id, r.cluster_distance)
            for r in loaded.route_batch(rows, bias)
        ]
