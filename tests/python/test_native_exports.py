"""The shared object exports exactly the native interface for in-process C++ callers."""

from __future__ import annotations

import pathlib
import re
import shutil
import subprocess

import pytest
import zelvic_core_ext

EXPECTED = {
    "zelvic::RouterProfile::from_json",
    "zelvic::RouterProfile::from_json_string",
    "zelvic::RouterProfile::to_json",
    "zelvic::RouterProfile::to_json_string",
    "zelvic::RouterProfile::from_binary",
    "zelvic::RouterProfile::from_binary_string",
    "zelvic::RouterProfile::to_binary",
    "zelvic::RouterProfile::to_binary_string",
    "zelvic::RouterProfile::validate",
    "zelvic::to_json",
    "zelvic::from_json",
    "zelvic::ModelScorer::load_models",
    "zelvic::ModelScorer::score_models",
    "zelvic::ModelScorer::normalize_cost",
    "zelvic::ModelScorer::calculate_lambda",
    "zelvic::ModelScorer::set_cost_range",
    "zelvic::ModelScorer::set_lambda_params",
    "zelvic::create_cluster_backend<float>",
    "zelvic::create_cluster_backend<double>",
    "zelvic::cuda_available",
} | {
    f"zelvic::CpuClusterBackendT<{t}>::{op}"
    for t in ("float", "double")
    for op in ("load_centroids", "assign", "get_n_clusters", "get_dim", "is_gpu_accelerated")
}


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs binutils' nm")
def test_exports_are_the_native_interface() -> None:
    assert zelvic_core_ext.__file__ is not None
    listing = subprocess.run(
        ["nm", "-DC", "--defined-only", zelvic_core_ext.__file__],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    functions = set()
    for line in listing.splitlines():
        name = line.split(" ", 2)[-1]
        if "zelvic::" not in name or name.startswith(("typeinfo", "vtable")):
            continue
        # Drop the return type and the parameter list, keep the qualified name; standard
        # library templates that merely mention our types are not our interface.
        match = re.search(r"(?:^|\s)(zelvic::[\w:<>]+?)(?:\[abi:cxx11\])?\(", name)
        if match:
            functions.add(match.group(1))
    assert functions == EXPECTED
    assert pathlib.Path(zelvic_core_ext.__file__).suffix == ".so"


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs a C++ compiler")
def test_installed_headers_compile_on_their_own(tmp_path) -> None:
    nlohmann_json = pytest.importorskip("nlohmann_json")
    import zelvic

    include = pathlib.Path(zelvic.get_include())
    headers = sorted(include.glob("*/*.hpp"))
    assert {h.parent.name for h in headers} == {"profile", "routing", "support"}
    source = tmp_path / "uses_headers.cpp"
    source.write_text("".join(f'#include "{h.relative_to(include)}"\n' for h in headers))
    subprocess.run(
        [
            "g++",
            "-std=c++20",
            "-fsyntax-only",
            "-Wall",
            "-Wextra",
            "-Werror",
            f"-I{include}",
            f"-I{nlohmann_json.get_include()}",
            str(source),
        ],
        check=True,
    )
