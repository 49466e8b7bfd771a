"""Router: loading, routing in both element types, overload dispatch, batches and cleanup."""

from __future__ import annotations

import json

import numpy as np
import pytest
from conftest import ABC_CENTERS, make_profile_dict
from zelvic_core_ext import Router, RouteResponse32, RouteResponse64

NEAR_CLUSTER_0 = [0.1, 0.0, 0.0]


@pytest.fixture(params=["float32", "float64"])
def dtype(request: pytest.FixtureRequest) -> str:
    return request.param


def test_route_orders_models_by_error_and_price(abc_profile, dtype) -> None:
    router = Router.from_json_string(abc_profile(dtype))
    embedding = np.array(NEAR_CLUSTER_0, dtype=dtype)
    balanced = router.route(embedding)  # cost bias 0.5: lambda 1
    assert (balanced.selected_model, balanced.alternatives) == ("a/small", ["c/medium", "b/large"])
    assert balanced.cluster_id == 0
    assert balanced.cluster_distance == pytest.approx(0.1, rel=1e-6)
    accurate = router.route(embedding, 0.0)
    assert (accurate.selected_model, accurate.alternatives) == ("b/large", ["c/medium", "a/small"])
    far = router.route(np.array([2.0, 2.0, 2.0], dtype=dtype), 0.0, ["c/medium", "a/small"])
    assert (far.selected_model, far.alternatives, far.cluster_id) == ("c/medium", ["a/small"], 1)


def test_distance_keeps_the_router_precision(abc_profile) -> None:
    x = [1 / 3, 0.0, 0.0]
    r32 = Router.from_json_string(abc_profile("float32")).route(np.array(x, dtype=np.float32))
    r64 = Router.from_json_string(abc_profile("float64")).route(np.array(x, dtype=np.float64))
    assert isinstance(r32, RouteResponse32) and isinstance(r64, RouteResponse64)
    assert r32.cluster_distance == float(np.float32(1 / 3))
    assert r64.cluster_distance == 1 / 3


def test_max_alternatives_and_empty_filter(abc_profile) -> None:
    embedding = np.array(NEAR_CLUSTER_0, dtype=np.float32)
    for limit, expected in [(0, []), (1, ["c/medium"]), (-1, ["c/medium", "b/large"])]:
        router = Router.from_json_string(abc_profile(max_alternatives=limit))
        assert router.route(embedding).alternatives == expected
    none = Router.from_json_string(abc_profile()).route(embedding, 0.5, ["x/unknown"])
    assert (none.selected_model, none.alternatives, none.cluster_id) == ("", [], 0)
    assert none.cluster_distance == pytest.approx(0.1, rel=1e-6)


def test_default_cost_bias_is_half_whatever_the_profile_prefers(abc_profile) -> None:
    router = Router.from_json_string(abc_profile(default_cost_preference=0.8))
    # Near cluster 1 the choice moves from c/medium (bias 0.5) to a/small (bias 0.8).
    embedding = np.array([0.9, 1.0, 1.0], dtype=np.float32)
    assert router.route(embedding, 0.5).selected_model == "c/medium"
    assert router.route(embedding, 0.8).selected_model == "a/small"
    assert router.route(embedding).selected_model == "c/medium"
    assert router.route(embedding).alternatives == router.route(embedding, 0.5).alternatives


F32_MISMATCH = "Router expects float32, got float64"
F64_MISMATCH = "Router expects float64, got float32"


def strided(dtype: str) -> np.ndarray:
    return np.array([[0.1, 9.0], [0.0, 9.0], [0.0, 9.0]], dtype=dtype)[:, 0]


# Which overload a call reaches: exact element type and a cost bias that a 32-bit float holds
# match in the first pass; anything else is converted to float32 in the second pass.
DISPATCH_CASES = [
    ("float32", lambda: np.array(NEAR_CLUSTER_0, np.float32), 0.5, RouteResponse32),
    ("float32", lambda: np.array(NEAR_CLUSTER_0, np.float64), 0.5, F32_MISMATCH),
    ("float32", lambda: np.array(NEAR_CLUSTER_0, np.float64), 0.3, RouteResponse32),
    ("float32", lambda: np.array([0, 0, 0], np.int64), 0.5, RouteResponse32),
    ("float32", lambda: np.array(NEAR_CLUSTER_0, np.float16), 0.5, RouteResponse32),
    ("float32", lambda: strided("float32"), 0.5, RouteResponse32),
    ("float64", lambda: np.array(NEAR_CLUSTER_0, np.float64), 0.5, RouteResponse64),
    ("float64", lambda: np.array(NEAR_CLUSTER_0, np.float64), 1, F64_MISMATCH),
    ("float64", lambda: np.array(NEAR_CLUSTER_0, np.float64), 0.3, F64_MISMATCH),
    ("float64", lambda: np.array(NEAR_CLUSTER_0, np.float64), np.float64(0.5), F64_MISMATCH),
    ("float64", lambda: np.array(NEAR_CLUSTER_0, np.float32), 0.5, F64_MISMATCH),
    ("float64", lambda: np.array([0, 0, 0], np.int64), 0.5, F64_MISMATCH),
    ("float64", lambda: strided("float64"), 0.5, F64_MISMATCH),
]


@pytest.mark.parametrize(("router_dtype", "make_array", "cost_bias", "expected"), DISPATCH_CASES)
def test_overload_dispatch(abc_profile, router_dtype, make_array, cost_bias, expected) -> None:
    router = Router.from_json_string(abc_profile(router_dtype))
    embedding = make_array()
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=f"^{expected}$"):
            router.route(embedding, cost_bias)
        with pytest.raises(ValueError, match=f"^{expected}$"):
            router.route_batch(embedding[np.newaxis, :], cost_bias)
    else:
        assert type(router.route(embedding, cost_bias)) is expected
        batch = router.route_batch(np.stack([embedding, embedding]), cost_bias)
        assert [type(r) for r in batch] == [expected, expected]


@pytest.mark.parametrize(
    ("method", "args"),
    [
        ("route", (np.zeros((1, 3), np.float32),)),
        ("route_batch", (np.zeros(3, np.float32),)),
        ("route", ([0.1, 0.0, 0.0],)),
        ("route", (np.zeros(3, np.float32), 0.5, None)),
        ("route", (np.zeros(3, np.float32), 0.5, "a/small")),
        ("route", (np.zeros(3, np.float32), 0.5, [1, 2])),
        ("route", (np.zeros(3, np.float32), "cheap")),
        ("route", (np.zeros(3, np.float32), None)),
    ],
)
def test_arguments_no_overload_accepts_raise_type_error(abc_profile, method, args) -> None:
    router = Router.from_json_string(abc_profile())
    with pytest.raises(TypeError):
        getattr(router, method)(*args)


def test_models_accepts_any_sequence_of_str(abc_profile) -> None:
    router = Router.from_json_string(abc_profile())
    embedding = np.array(NEAR_CLUSTER_0, dtype=np.float32)
    as_tuple = router.route(embedding, 0.5, ("b/large", "c/medium", "b/large"))
    assert (as_tuple.selected_model, as_tuple.alternatives) == ("c/medium", ["b/large"])
    assert router.route(embedding, models=["b/large"]).selected_model == "b/large"


def test_routing_errors_reach_python_with_native_messages(abc_profile, dtype) -> None:
    router = Router.from_json_string(abc_profile(dtype))
    with pytest.raises(ValueError, match=r"^dimension mismatch: 3 vs 2$"):
        router.route(np.zeros(2, dtype=dtype))
    short_rates = make_profile_dict(ABC_CENTERS, [("p", "m", 1.0, 1.0, [0.5])], dtype=dtype)
    broken = Router.from_json_string(json.dumps(short_rates))
    with pytest.raises(ValueError, match=r"^cluster_id 1 is out of bounds for model 'p/m' which"):
        broken.route(np.ones(3, dtype=dtype))


def test_route_batch_matches_route_row_by_row_and_fails_whole(abc_profile, dtype) -> None:
    router = Router.from_json_string(abc_profile(dtype))
    rng = np.random.default_rng(7)
    rows = rng.uniform(-1, 2, size=(50, 3)).astype(dtype)
    for bias, models in [(0.0, []), (1.0, ["a/small", "b/large"])]:
        batch = router.route_batch(rows, bias, models)
        single = [router.route(row, bias, models) for row in rows]
        assert [
            (r.selected_model, r.alternatives, r.cluster_id, r.cluster_distance) for r in batch
        ] == [(r.selected_model, r.alternatives, r.cluster_id, r.cluster_distance) for r in single]
    for d in (0, 3, 7):
        assert router.route_batch(np.zeros((0, d), dtype=dtype)) == []
    with pytest.raises(ValueError, match="^dimension mismatch: 3 vs 4$"):
        router.route_batch(np.zeros((3, 4), dtype=dtype))


def test_batch_row_that_fails_ends_the_call() -> None:
    centers = [[0.0], [10.0]]
    # The model knows cluster 0 only, so a row near cluster 1 fails inside the scorer.
    profile = make_profile_dict(centers, [("p", "m", 1.0, 1.0, [0.5])])
    router = Router.from_json_string(json.dumps(profile))
    with pytest.raises(ValueError, match="out of bounds"):
        router.route_batch(np.array([[0.0], [10.0], [0.0]], dtype=np.float32))


def test_queries_and_cleanup(abc_profile, dtype) -> None:
    router = Router.from_json_string(abc_profile(dtype))
    assert router.dtype == dtype
    assert (router.get_n_clusters(), router.get_embedding_dim()) == (2, 3)
    assert router.get_supported_models() == ["a/small", "b/large", "c/medium"]
    before = router.route(np.array(NEAR_CLUSTER_0, dtype=dtype))
    for _ in range(2):
        router.cleanup()
        assert router.dtype == dtype
        assert (router.get_n_clusters(), router.get_embedding_dim()) == (0, 0)
        assert router.get_supported_models() == []
        with pytest.raises(ValueError, match="^dimension mismatch: 0 vs 3$"):
            router.route(np.zeros(3, dtype=dtype))
        with pytest.raises(RuntimeError, match="^no valid cluster$"):
            router.route(np.zeros(0, dtype=dtype))
        assert router.route_batch(np.zeros((0, 3), dtype=dtype)) == []
    other = "float32" if dtype == "float64" else "float64"
    with pytest.raises(ValueError, match="^Router expects"):
        router.route(np.zeros(3, dtype=other))
    # Results are independent values.
    assert (before.selected_model, before.alternatives) == ("a/small", ["c/medium", "b/large"])


def test_results_do_not_share_state(abc_profile) -> None:
    result = Router.from_json_string(abc_profile()).route(np.array(NEAR_CLUSTER_0, np.float32))
    result.alternatives.append("x/y")
    assert result.alternatives == ["c/medium", "b/large"]
    with pytest.raises(AttributeError):
        result.selected_model = "x/y"  # type: ignore[misc]


def test_router_choice_follows_the_centres_not_the_declared_dtype(abc_profile) -> None:
    doc = json.loads(abc_profile("float64"))
    router = Router.from_json_string(json.dumps(doc))
    assert router.dtype == "float64"
    doc["metadata"]["dtype"] = "FLOAT64"  # any other spelling loads float32 centres
    assert Router.from_json_string(json.dumps(doc)).dtype == "float32"


def test_loaders_from_every_source(tmp_path, abc_profile) -> None:
    from zelvic_core_ext import RouterProfile

    text = abc_profile("float64")
    json_path = tmp_path / "p.json"
    json_path.write_text(text)
    pack_path = tmp_path / "p.msgpack"
    RouterProfile.from_json_string(text).to_msgpack_file(str(pack_path))
    routers = [
        Router.from_json_string(text),
        Router.from_json_file(str(json_path)),
        Router.from_msgpack_file(str(pack_path)),
    ]
    embedding = np.array(NEAR_CLUSTER_0)
    results = {(r.dtype, r.route(embedding).selected_model) for r in routers}
    assert results == {("float64", "a/small")}
    with pytest.raises(RuntimeError, match="^Failed to open profile file: "):
        Router.from_json_file(str(tmp_path / "missing.json"))
    with pytest.raises(RuntimeError, match="^Failed to open binary profile file: "):
        Router.from_msgpack_file(str(tmp_path / "missing.msgpack"))
