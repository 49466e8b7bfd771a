"""RouterProfile: loading from every source, properties, saving, and independent peers."""

from __future__ import annotations

import json
import pathlib

import msgpack
import numpy as np
import pytest
from conftest import ABC_CENTERS, ABC_MODELS, make_profile_dict
from zelvic_core_ext import RouterProfile

EXPECTED_PROPERTIES = {
    "n_clusters": 2,
    "embedding_model": "test-embedder",
    "dtype": "float64",
    "silhouette_score": 0.25,
    "allow_trust_remote_code": False,
    "default_cost_preference": 0.5,
    "lambda_min": 0.0,
    "lambda_max": 2.0,
    "max_alternatives": 5,
    "max_iter": 300,
    "random_state": 42,
    "n_init": 10,
    "algorithm": "lloyd",
    "normalization_strategy": "l2",
    "is_float32": False,
    "is_float64": True,
}


def load_every_way(text: str, tmp_path: pathlib.Path) -> list[RouterProfile]:
    from_text = RouterProfile.from_json_string(text)
    json_path, pack_path = tmp_path / "p.json", tmp_path / "p.msgpack"
    from_text.to_json_file(str(json_path))
    from_text.to_msgpack_file(str(pack_path))
    return [
        from_text,
        RouterProfile.from_json_file(str(json_path)),
        RouterProfile.from_msgpack_file(str(pack_path)),
        RouterProfile.from_msgpack_bytes(from_text.to_msgpack_bytes()),
    ]


def test_every_source_gives_the_same_profile(tmp_path, abc_profile) -> None:
    for profile in load_every_way(abc_profile("float64"), tmp_path):
        assert {name: getattr(profile, name) for name in EXPECTED_PROPERTIES} == (
            EXPECTED_PROPERTIES
        )
        profile.validate()


def test_property_types_and_read_only(abc_profile) -> None:
    profile = RouterProfile.from_json_string(abc_profile())
    assert type(profile.silhouette_score) is float and type(profile.n_clusters) is int
    assert profile.silhouette_score == 0.25
    with pytest.raises(AttributeError):
        profile.n_clusters = 3  # type: ignore[misc]
    with pytest.raises(AttributeError):
        profile.extra = 1  # type: ignore[attr-defined]


def test_declared_dtype_and_centre_precision_may_disagree(abc_profile) -> None:
    doc = json.loads(abc_profile("float64"))
    doc["metadata"]["dtype"] = "float16"
    profile = RouterProfile.from_json_string(json.dumps(doc))
    assert (profile.dtype, profile.is_float32, profile.is_float64) == ("float16", True, False)
    with pytest.raises(ValueError, match=r"^dtype must be 'float32' or 'float64', got 'float16'$"):
        profile.validate()


def test_json_text_is_what_pythons_json_reads(abc_profile) -> None:
    text = RouterProfile.from_json_string(abc_profile()).to_json_string()
    doc = json.loads(text)
    assert list(doc) == ["cluster_centers", "metadata", "models"]
    assert doc["cluster_centers"]["cluster_centers"] == ABC_CENTERS
    assert doc["models"][0]["cost_per_1m_input_tokens"] == 1.0
    assert doc["models"][0]["error_rates"] == [float(np.float32(r)) for r in ABC_MODELS[0][4]]
    assert text.startswith('{\n  "cluster_centers": {') and text.endswith("}")


@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_msgpack_bytes_decode_with_an_independent_implementation(abc_profile, dtype) -> None:
    data = RouterProfile.from_json_string(abc_profile(dtype)).to_msgpack_bytes()
    doc = msgpack.unpackb(data, raw=False)
    assert list(doc) == ["metadata", "cluster_centers", "models"]
    centres = doc["cluster_centers"]
    assert (centres["n_clusters"], centres["feature_dim"], centres["dtype"]) == (2, 3, dtype)
    values = np.frombuffer(centres["data"], dtype="<f8" if dtype == "float64" else "<f4")
    np.testing.assert_array_equal(values.reshape(2, 3), ABC_CENTERS)
    assert doc["metadata"]["clustering"] == {
        "max_iter": 300,
        "random_state": 42,
        "n_init": 10,
        "algorithm": "lloyd",
        "normalization_strategy": "l2",
    }
    assert [m["model_name"] for m in doc["models"]] == ["small", "large", "medium"]
    assert doc["models"][0]["error_rates"] == [float(np.float32(r)) for r in ABC_MODELS[0][4]]


def test_msgpack_written_by_an_independent_implementation_loads() -> None:
    centres = np.array([[0.25], [-1.0]], dtype="<f8")
    doc = {
        "models": [
            {
                "provider": "p",
                "model_name": "m",
                "cost_per_1m_input_tokens": 2,  # integers are accepted as floats
                "cost_per_1m_output_tokens": 4.5,  # float 64 is narrowed
                "error_rates": [0.5, 1],
            }
        ],
        "cluster_centers": {"n_clusters": 2, "feature_dim": 1, "data": centres.tobytes()},
        "metadata": {
            "n_clusters": 2,
            "embedding_model": "e",
            "dtype": "float64",
            "routing": {"max_alternatives": 1},
        },
    }
    profile = RouterProfile.from_msgpack_bytes(msgpack.packb(doc, use_bin_type=True))
    assert (profile.is_float64, profile.max_alternatives, profile.lambda_max) == (True, 1, 2.0)
    profile.validate()
    again = msgpack.unpackb(profile.to_msgpack_bytes())
    assert again["models"][0]["cost_per_1m_input_tokens"] == 2.0
    assert np.frombuffer(again["cluster_centers"]["data"], "<f8").tolist() == [0.25, -1.0]


# Native error kinds and the Python exception each becomes.
ERROR_CASES = [
    (lambda: RouterProfile.from_json_string("{"), RuntimeError, "parse error"),
    (lambda: RouterProfile.from_json_string("[]"), RuntimeError, "type_error.304"),
    (
        lambda: RouterProfile.from_json_string(
            json.dumps({k: v for k, v in make_profile_dict([[0.0]], []).items() if k != "models"})
        ),
        RuntimeError,
        "out_of_range.403",
    ),
    (
        lambda: RouterProfile.from_json_string(
            json.dumps(
                make_profile_dict([[0.0]], [])
                | {"cluster_centers": {"n_clusters": 0, "feature_dim": 1, "cluster_centers": []}}
            )
        ),
        ValueError,
        "^n_clusters must be positive, got 0$",
    ),
    (lambda: RouterProfile.from_msgpack_bytes(b""), RuntimeError, "^insufficient bytes$"),
    (
        lambda: RouterProfile.from_msgpack_bytes(msgpack.packb({"metadata": {}})),
        IndexError,
        "^map::at$",
    ),
    (lambda: RouterProfile.from_msgpack_bytes(bytearray(b"\x80")), TypeError, None),
    (lambda: RouterProfile.from_json_file(pathlib.Path("p.json")), TypeError, None),
    (lambda: RouterProfile.from_json_string(b"{}"), TypeError, None),
    (lambda: RouterProfile(), TypeError, "no constructor defined"),
]


@pytest.mark.parametrize(("call", "kind", "pattern"), ERROR_CASES)
def test_native_errors_become_python_exceptions(call, kind, pattern) -> None:
    with pytest.raises(kind, match=pattern):
        call()


def test_validate_reports_the_first_violation() -> None:
    empty = RouterProfile.from_json_string(json.dumps(make_profile_dict([[0.0]], [])))
    with pytest.raises(ValueError, match="^models array cannot be empty$"):
        empty.validate()


def test_saving_reports_failures_and_keeps_the_old_file(tmp_path, abc_profile) -> None:
    profile = RouterProfile.from_json_string(abc_profile())
    missing_dir = tmp_path / "absent" / "p.json"
    with pytest.raises(RuntimeError, match="^Failed to open profile file for writing: "):
        profile.to_json_file(str(missing_dir))
    with pytest.raises(RuntimeError, match="^Failed to open binary profile file for writing: "):
        profile.to_msgpack_file(str(missing_dir))
    if pathlib.Path("/dev/full").exists():
        with pytest.raises(RuntimeError, match="No space left on device"):
            profile.to_json_file("/dev/full")
    target = tmp_path / "p.json"
    profile.to_json_file(str(target))
    assert target.read_text() == profile.to_json_string()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["p.json"]
