"""The module's shape: classes, members, docstrings, signatures and the shipped stub."""

from __future__ import annotations

import inspect
import pathlib
import tomllib

import pytest
import zelvic_core_ext
from zelvic_core_ext import Router, RouteResponse32, RouteResponse64, RouterProfile

STUB_REFERENCE = pathlib.Path(__file__).parents[2] / "src" / "python" / "zelvic_core_ext.pyi"


def test_module_attributes() -> None:
    assert zelvic_core_ext.__version__ == "0.1.11"
    # Written once, in pyproject.toml; the build passes it to the module.
    pyproject = tomllib.loads((pathlib.Path(__file__).parents[2] / "pyproject.toml").read_text())
    assert zelvic_core_ext.__version__ == pyproject["project"]["version"]
    public = [name for name in vars(zelvic_core_ext) if not name.startswith("_")]
    assert public == ["RouteResponse32", "RouteResponse64", "RouterProfile", "Router"]
    assert not any(inspect.isroutine(getattr(zelvic_core_ext, name)) for name in public)


@pytest.mark.parametrize("cls", [RouteResponse32, RouteResponse64, RouterProfile, Router])
def test_classes_have_no_constructor(cls) -> None:
    with pytest.raises(TypeError, match=f"{cls.__name__}: no constructor defined!"):
        cls()


def test_docstrings() -> None:
    expected = {
        RouterProfile.from_json_file: "Load profile from JSON file",
        RouterProfile.from_json_string: "Load profile from JSON string",
        RouterProfile.from_msgpack_file: "Load profile from MessagePack binary file",
        RouterProfile.from_msgpack_bytes: "Load profile from MessagePack binary data",
        RouterProfile.to_json_string: "Serialize profile to JSON string",
        RouterProfile.to_json_file: "Write profile to JSON file",
        RouterProfile.to_msgpack_bytes: "Serialize profile to MessagePack binary data",
        RouterProfile.to_msgpack_file: "Write profile to MessagePack binary file",
        RouterProfile.validate: "Validate profile data",
        Router.from_json_file: "Load router from JSON profile file",
        Router.from_json_string: "Load router from JSON string",
        Router.from_msgpack_file: "Load router from MessagePack binary file",
        Router.cleanup: "Explicit cleanup to prevent memory leaks",
    }
    for method, doc in expected.items():
        assert method.__doc__.rstrip().endswith(doc), method.__name__
    for doc in [
        "Route using embedding (float32)",
        "Route using embedding (float64)",
    ]:
        assert doc in Router.route.__doc__
    for doc in ["Batch route embeddings (float32)", "Batch route embeddings (float64)"]:
        assert doc in Router.route_batch.__doc__


def test_routing_signatures_list_float32_first() -> None:
    route = Router.route.__nb_signature__
    batch = Router.route_batch.__nb_signature__
    assert len(route) == len(batch) == 2
    assert "dtype=float32, shape=(*), order='C', device='cpu'" in route[0][0]
    assert "dtype=float64, shape=(*), order='C', device='cpu'" in route[1][0]
    assert "dtype=float32, shape=(*, *), order='C', device='cpu'" in batch[0][0]
    assert "dtype=float64, shape=(*, *), order='C', device='cpu'" in batch[1][0]
    defaults = []
    for signature, _doc, values in route + batch:
        assert "cost_bias: float = \\0, models: collections.abc.Sequence[str] = \\1)" in signature
        assert values == (0.5, [])
        defaults.extend(values)
    # Every overload owns its default objects.
    assert len({id(value) for value in defaults[1::2]}) == 4


def test_shipped_stub_matches_the_reviewed_copy() -> None:
    assert zelvic_core_ext.__file__ is not None
    generated = pathlib.Path(zelvic_core_ext.__file__).with_name("zelvic_core_ext.pyi")
    assert generated.read_text() == STUB_REFERENCE.read_text(), (
        "the binding changed: review the new stub and run `make stubs` to accept it"
    )
