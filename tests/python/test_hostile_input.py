"""Hostile and bad input through the Python surface, table by table.

Every document here is refused with the documented exception (or MemoryError), or loads into a
usable profile: never a crash, a hang, a huge allocation or a partly built object. The native
tables in tests/cpp/profile/hostile_input_test.cpp go deeper into the readers themselves.
"""

from __future__ import annotations

import copy
import json
import math
import pathlib
import re
from collections.abc import Callable
from typing import Any

import msgpack
import numpy as np
import pytest
from conftest import ABC_CENTERS, ABC_MODELS, make_profile_dict
from zelvic_core_ext import Router, RouterProfile

TYPE_302 = r"^\[json\.exception\.type_error\.302\] type must be"
BAD_CAST = r"bad.cast"  # msgpack's type error carries the text of std::bad_cast
SHORT = r"^insufficient bytes$"


def base_doc() -> dict[str, Any]:
    """A valid two-cluster, three-model document with every optional key present."""
    doc = make_profile_dict(ABC_CENTERS, ABC_MODELS)
    doc["metadata"]["allow_trust_remote_code"] = False
    doc["metadata"]["clustering"] = {
        "max_iter": 10,
        "random_state": 1,
        "n_init": 2,
        "algorithm": "lloyd",
        "normalization_strategy": "l2",
    }
    doc["metadata"]["routing"] |= {"default_cost_preference": 0.5, "max_alternatives": 2}
    return doc


def with_value(doc: dict[str, Any], path: tuple[Any, ...], value: Any) -> dict[str, Any]:
    doc = copy.deepcopy(doc)
    target = doc
    for key in path[:-1]:
        target = target[key]
    target[path[-1]] = value
    return doc


def both_loaders(text: str) -> list[Callable[[], object]]:
    """A JSON document goes through the profile reader and the router's, with the same result."""
    return [lambda: RouterProfile.from_json_string(text), lambda: Router.from_json_string(text)]


# ==== Wrong types, field by field

NUMBER, STRING, BOOLEAN, SETTINGS = "number", "string", "boolean", "settings"
# Every field of the JSON document and what its reader accepts.
JSON_FIELDS = [
    (("metadata", "n_clusters"), NUMBER),
    (("metadata", "embedding_model"), STRING),
    (("metadata", "dtype"), STRING),
    (("metadata", "silhouette_score"), NUMBER),
    (("metadata", "allow_trust_remote_code"), BOOLEAN),
    (("metadata", "clustering"), SETTINGS),
    (("metadata", "clustering", "max_iter"), NUMBER),
    (("metadata", "clustering", "random_state"), NUMBER),
    (("metadata", "clustering", "n_init"), NUMBER),
    (("metadata", "clustering", "algorithm"), STRING),
    (("metadata", "clustering", "normalization_strategy"), STRING),
    (("metadata", "routing"), SETTINGS),
    (("metadata", "routing", "lambda_min"), NUMBER),
    (("metadata", "routing", "lambda_max"), NUMBER),
    (("metadata", "routing", "default_cost_preference"), NUMBER),
    (("metadata", "routing", "max_alternatives"), NUMBER),
    (("cluster_centers", "n_clusters"), NUMBER),
    (("cluster_centers", "feature_dim"), NUMBER),
    (("cluster_centers", "cluster_centers", 0, 1), NUMBER),
    (("models", 1, "provider"), STRING),
    (("models", 1, "model_name"), STRING),
    (("models", 1, "cost_per_1m_input_tokens"), NUMBER),
    (("models", 1, "cost_per_1m_output_tokens"), NUMBER),
    (("models", 1, "error_rates", 0), NUMBER),
]
# The wrong values tried on each kind of field, and what they raise.
TYPE_ERROR = (RuntimeError, TYPE_302)
NOT_AN_OBJECT = (RuntimeError, r"^\[json\.exception\.type_error\.306\] cannot use value\(\)")
WRONG_JSON_VALUES = {
    NUMBER: [("1", TYPE_ERROR), (None, TYPE_ERROR), ([], TYPE_ERROR), ({}, TYPE_ERROR)],
    STRING: [(1, TYPE_ERROR), (None, TYPE_ERROR), (["a"], TYPE_ERROR), (False, TYPE_ERROR)],
    BOOLEAN: [(1, TYPE_ERROR), ("true", TYPE_ERROR), (None, TYPE_ERROR)],
    SETTINGS: [(None, NOT_AN_OBJECT), ([], NOT_AN_OBJECT), ("lloyd", NOT_AN_OBJECT)],
}
JSON_TYPE_CASES = [
    pytest.param(path, value, kind, pattern, id=f"{'.'.join(map(str, path))}={value!r}")
    for path, field in JSON_FIELDS
    for value, (kind, pattern) in WRONG_JSON_VALUES[field]
]


@pytest.mark.parametrize(("path", "value", "kind", "pattern"), JSON_TYPE_CASES)
def test_json_wrong_type_in_every_field(path, value, kind, pattern) -> None:
    text = json.dumps(with_value(base_doc(), path, value))
    for load in both_loaders(text):
        with pytest.raises(kind, match=pattern):
            load()


# Containers of the wrong kind: the checks that see them, in reading order.
JSON_CONTAINER_CASES = [
    ("metadata", (RuntimeError, r"type_error\.304\] cannot use at\(\) with string")),
    ("cluster_centers", (RuntimeError, r"type_error\.304\] cannot use at\(\) with string")),
    ("models", (RuntimeError, r"type_error\.302\] type must be array, but is string")),
]


@pytest.mark.parametrize(("key", "expected"), JSON_CONTAINER_CASES)
def test_json_top_level_members_of_the_wrong_kind(key, expected) -> None:
    kind, pattern = expected
    for load in both_loaders(json.dumps(with_value(base_doc(), (key,), "x"))):
        with pytest.raises(kind, match=pattern):
            load()


SHAPE_CASES = [
    (
        ("cluster_centers", "cluster_centers"),
        "x",
        r"^cluster_centers array size \(1\) does not "
        r"match n_clusters \(2\)$",
    ),
    (("cluster_centers", "cluster_centers"), None, r"array size \(0\) does not match"),
    (
        ("cluster_centers", "cluster_centers", 1),
        {},
        r"^Invalid cluster center at index 1: "
        r"expected 3 dimensions, got 0$",
    ),
    (("cluster_centers", "cluster_centers", 0), 7, r"index 0: expected 3 dimensions, got 1$"),
    (("cluster_centers", "n_clusters"), 0, r"^n_clusters must be positive, got 0$"),
    (("cluster_centers", "feature_dim"), -1, r"^feature_dim must be positive, got -1$"),
    (("metadata", "n_clusters"), 2**31, r"^n_clusters must fit a signed 32-bit integer"),
    (("cluster_centers", "feature_dim"), 1e300, r"^feature_dim must fit a signed 32-bit integer"),
]


@pytest.mark.parametrize(("path", "value", "pattern"), SHAPE_CASES)
def test_json_bad_shapes_are_value_errors(path, value, pattern) -> None:
    for load in both_loaders(json.dumps(with_value(base_doc(), path, value))):
        with pytest.raises(ValueError, match=pattern):
            load()


def valid_msgpack_doc() -> dict[str, Any]:
    """The base document in the MessagePack layout, centres as a little-endian block."""
    doc = base_doc()
    centres = doc["cluster_centers"]
    centres["data"] = np.asarray(centres.pop("cluster_centers"), dtype="<f4").tobytes()
    return doc


MSGPACK_WRONG_VALUES = {
    # integers: no floats, nothing beyond 32 bits, no other type
    ("metadata", "n_clusters"): [1.0, 2**31, "2", None],
    ("metadata", "clustering", "max_iter"): [300.0, -(2**31) - 1, True],
    ("metadata", "routing", "max_alternatives"): [5.5, [], {}],
    ("cluster_centers", "feature_dim"): [3.0, "3", None],
    # floats: numbers only
    ("metadata", "silhouette_score"): ["0.5", None, True],
    ("metadata", "routing", "lambda_max"): [[2.0], {}],
    ("models", 0, "cost_per_1m_input_tokens"): ["1", None, False],
    ("models", 0, "error_rates"): ["0.1", {}, [0.1, None]],
    # texts and booleans
    ("metadata", "embedding_model"): [1, None, [], True],
    ("metadata", "dtype"): [64, None],
    ("models", 2, "provider"): [0, None],
    ("metadata", "allow_trust_remote_code"): [1, 0, None, "true"],
    # containers and the centre block
    ("metadata", "clustering"): [[], None, 1],
    ("metadata", "routing"): ["fast", []],
    ("cluster_centers", "data"): [1, None, [0.0] * 6],
    ("models",): [{}, "abc", None],
    ("models", 1): [[], "m", None],
    ("metadata",): [[], 1],
}
MSGPACK_TYPE_CASES = [
    pytest.param(path, value, id=f"{'.'.join(map(str, path))}={value!r}"[:80])
    for path, values in MSGPACK_WRONG_VALUES.items()
    for value in values
]


@pytest.mark.parametrize(("path", "value"), MSGPACK_TYPE_CASES)
def test_msgpack_wrong_type_in_every_field(path, value) -> None:
    data = msgpack.packb(with_value(valid_msgpack_doc(), path, value), use_bin_type=True)
    with pytest.raises(RuntimeError, match=BAD_CAST):
        RouterProfile.from_msgpack_bytes(data)


def test_msgpack_document_of_the_layout_loads() -> None:
    data = msgpack.packb(valid_msgpack_doc(), use_bin_type=True)
    RouterProfile.from_msgpack_bytes(data).validate()


# ==== Truncation, headers that claim too much, deep and long documents


@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_msgpack_cut_at_every_byte_is_insufficient_bytes(abc_profile, dtype) -> None:
    data = RouterProfile.from_json_string(abc_profile(dtype)).to_msgpack_bytes()
    for size in range(len(data)):
        with pytest.raises(RuntimeError, match=SHORT):
            RouterProfile.from_msgpack_bytes(data[:size])
    assert RouterProfile.from_msgpack_bytes(data).to_msgpack_bytes() == data


OVERCLAIMING_HEADERS = [
    pytest.param(bytes.fromhex("ddffffffff00"), id="array of 2^32-1"),
    pytest.param(bytes.fromhex("dfffffffff00"), id="map of 2^32-1"),
    pytest.param(bytes.fromhex("c6ffffffff00"), id="bin of 2^32-1 bytes"),
    pytest.param(bytes.fromhex("dbffffffff61"), id="str of 2^32-1 bytes"),
    pytest.param(bytes.fromhex("83a86d65746164617461df7fffffff"), id="metadata map of 2^31-1"),
]


@pytest.mark.parametrize("data", OVERCLAIMING_HEADERS)
def test_msgpack_headers_claiming_billions_fail_at_once(data) -> None:
    # Each of these once made the unpacker reserve tens of gigabytes before reading on.
    with pytest.raises(RuntimeError, match=SHORT):
        RouterProfile.from_msgpack_bytes(data)


def test_msgpack_bin_length_beyond_the_data(abc_profile) -> None:
    data = RouterProfile.from_json_string(abc_profile()).to_msgpack_bytes()
    block = np.asarray(ABC_CENTERS, dtype="<f4").tobytes()
    header = bytes([0xC4, len(block)]) + block
    assert data.count(header) == 1
    longer = data.replace(header, bytes.fromhex("c600100000") + block)  # claims 1 MiB
    with pytest.raises(RuntimeError, match=SHORT):
        RouterProfile.from_msgpack_bytes(longer)


def test_deeply_nested_and_very_long_json() -> None:
    deep = "[" * 100_000 + "]" * 100_000
    for path in [("metadata", "clustering", "max_iter"), ("models", 0, "error_rates")]:
        text = json.dumps(with_value(base_doc(), path, "@")).replace('"@"', deep)
        with pytest.raises(RuntimeError, match=TYPE_302):
            RouterProfile.from_json_string(text)
    text = json.dumps(with_value(base_doc(), ("metadata", "unknown"), "@")).replace('"@"', deep)
    assert RouterProfile.from_json_string(text).n_clusters == 2
    name = "x" * (4 << 20)
    assert (
        RouterProfile.from_json_string(
            json.dumps(with_value(base_doc(), ("metadata", "embedding_model"), name))
        ).embedding_model
        == name
    )
    with pytest.raises(RuntimeError, match="parse error"):
        RouterProfile.from_json_string('{"metadata": "' + name)


def test_deeply_nested_msgpack() -> None:
    with pytest.raises(RuntimeError, match=BAD_CAST):
        RouterProfile.from_msgpack_bytes(b"\x81\xa8metadata" + b"\x91" * 1_000_000 + b"\xc0")


# ==== Shapes beyond memory


# AddressSanitizer's allocator aborts on an impossible request instead of failing it.
UNDER_ASAN = "libasan" in pathlib.Path("/proc/self/maps").read_text()


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator cannot fail softly")
def test_json_shape_beyond_memory_is_memory_error() -> None:
    # The centre matrix is sized from the declared shape before the rows are read:
    # 2^17 rows of 2^31 - 1 floats are a pebibyte, beyond any address space.
    doc = base_doc()
    doc["cluster_centers"] = {
        "n_clusters": 2**17,
        "feature_dim": 2**31 - 1,
        "cluster_centers": [[]] * 2**17,
    }
    for load in both_loaders(json.dumps(doc)):
        with pytest.raises(MemoryError):
            load()


@pytest.mark.parametrize(
    ("dtype", "expected"),
    [
        ("float64", "18446744073709551615 bytes (float64)"),
        ("float32", "18446744056529682436 bytes (float32)"),
    ],
)
def test_msgpack_shape_beyond_memory_is_a_size_mismatch(dtype, expected) -> None:
    doc = with_value(valid_msgpack_doc(), ("metadata", "dtype"), dtype)
    doc["cluster_centers"] |= {"n_clusters": 2**31 - 1, "feature_dim": 2**31 - 1}
    with pytest.raises(ValueError, match=re.escape(f"expected {expected}, got 24") + "$"):
        RouterProfile.from_msgpack_bytes(msgpack.packb(doc, use_bin_type=True))


# ==== NaN, infinities and bytes that are not UTF-8


def test_json_has_no_nan_or_infinity() -> None:
    for value in [math.nan, math.inf, -math.inf]:
        text = json.dumps(with_value(base_doc(), ("models", 0, "error_rates", 0), value))
        with pytest.raises(RuntimeError, match="parse error"):
            RouterProfile.from_json_string(text)
    with pytest.raises(RuntimeError, match=r"out_of_range\.406\] number overflow"):
        RouterProfile.from_json_string(json.dumps(base_doc()).replace("0.25", "1e999", 1))


NON_FINITE_CASES = [
    (("models", 0, "error_rates", 1), math.nan, None),
    (("models", 0, "error_rates", 1), math.inf, r"^Model 0 error_rate\[1\] \(inf\) must be in"),
    (("models", 2, "cost_per_1m_input_tokens"), math.nan, None),
    (("models", 2, "cost_per_1m_input_tokens"), math.inf, None),
    (
        ("models", 2, "cost_per_1m_output_tokens"),
        -math.inf,
        r"^Model 2 cost_per_1m_output_tokens \(-inf\) must be non-negative$",
    ),
    (("metadata", "silhouette_score"), math.nan, None),
    (("metadata", "routing", "lambda_max"), math.inf, None),
]


@pytest.mark.parametrize(("path", "value", "validation"), NON_FINITE_CASES)
def test_msgpack_non_finite_values_load_and_only_range_checks_catch_them(
    path, value, validation
) -> None:
    data = msgpack.packb(with_value(valid_msgpack_doc(), path, value), use_bin_type=True)
    profile = RouterProfile.from_msgpack_bytes(data)
    if validation is None:
        profile.validate()  # NaN is neither below 0 nor above 1
    else:
        with pytest.raises(ValueError, match=validation):
            profile.validate()
    # Written to JSON as null, which does not load again.
    with pytest.raises(RuntimeError, match=r"type must be number, but is null"):
        RouterProfile.from_json_string(profile.to_json_string())
    again = RouterProfile.from_msgpack_bytes(profile.to_msgpack_bytes())
    assert again.to_msgpack_bytes() == profile.to_msgpack_bytes()


def test_non_utf8_names(tmp_path: pathlib.Path) -> None:
    doc = with_value(valid_msgpack_doc(), ("metadata", "embedding_model"), b"emb\xff")
    doc = with_value(doc, ("models", 0, "provider"), b"\xfe")
    profile = RouterProfile.from_msgpack_bytes(msgpack.packb(doc, use_bin_type=True))
    with pytest.raises(UnicodeDecodeError):
        _ = profile.embedding_model
    with pytest.raises(RuntimeError, match=r"type_error\.316\] invalid UTF-8 byte"):
        profile.to_json_string()
    assert (
        msgpack.unpackb(profile.to_msgpack_bytes(), raw=True)[b"metadata"][b"embedding_model"]
        == b"emb\xff"
    )
    # A JSON file with such a byte fails to parse. The parser's message quotes the byte, which
    # no Python str can hold, so the interpreter raises UnicodeDecodeError (a ValueError) in
    # place of the RuntimeError that would carry the message.
    path = tmp_path / "p.json"
    path.write_bytes(json.dumps(base_doc()).encode().replace(b"test-embedder", b"test\xff"))
    for load in [RouterProfile.from_json_file, Router.from_json_file]:
        with pytest.raises(UnicodeDecodeError):
            load(str(path))
    # A str with a lone surrogate has no UTF-8 form at all.
    with pytest.raises((TypeError, UnicodeEncodeError)):
        RouterProfile.from_json_string(json.dumps(base_doc()).replace("test", "\udcff"))


# ==== Empty and huge model lists


def test_empty_model_list_loads_routes_nothing_and_fails_validation() -> None:
    text = json.dumps(with_value(base_doc(), ("models",), []))
    profile = RouterProfile.from_json_string(text)
    with pytest.raises(ValueError, match="^models array cannot be empty$"):
        profile.validate()
    response = Router.from_json_string(text).route(np.zeros(3, dtype=np.float32))
    assert (response.selected_model, response.alternatives, response.cluster_id) == ("", [], 0)


def test_huge_model_list_loads_and_routes() -> None:
    # p/m0 alone has no errors in cluster 0; every other model has at least 0.1.
    rates = [[0.0 if i == 0 else 0.1 + (i % 9) / 10, 0.5] for i in range(20_000)]
    models = [("p", f"m{i}", 1.0 + i % 7, 2.0, rates[i]) for i in range(20_000)]
    doc = make_profile_dict(ABC_CENTERS, models, max_alternatives=3)
    router = Router.from_json_string(json.dumps(doc))
    assert len(router.get_supported_models()) == 20_000
    response = router.route(np.zeros(3, dtype=np.float32), 0.0)
    assert response.selected_model == "p/m0" and len(response.alternatives) == 3
    data = RouterProfile.from_json_string(json.dumps(doc)).to_msgpack_bytes()
    assert RouterProfile.from_msgpack_bytes(data).to_msgpack_bytes() == data
