#!/usr/bin/env bash
# Builds the C++ tests and the extension with AddressSanitizer and UndefinedBehaviorSanitizer
# (gcc, -fno-sanitize-recover: every report fails the run) and runs CTest, then pytest against
# the sanitized extension. LeakSanitizer checks every C++ test process at exit.
#
# The interpreter itself is not instrumented, so the sanitizer runtime is preloaded into it,
# with the C++ runtime, whose exception entry point the sanitizer must find at start-up; leak
# checking is off there (CPython keeps objects alive until exit by design). The stub test
# is skipped: no stub is generated next to the sanitized module, since generating one would
# import it into an interpreter without the runtime; so is the check of the headers installed
# with the package, since the sanitized module is used from its build tree. The pure-Python package comes from src/.
# Tests that start third-party engines (onnxruntime, servers, Ray) are left out: they exercise
# those engines, not the extension, and their native code is not built with the sanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

# Configure, build and CTest with the sanitizer options: the asan workflow of CMakePresets.json.
cmake --workflow --preset asan

python=$PWD/.venv/bin/python
build=build/asan
module_dir=$(dirname "$(find "$build/src/python" -maxdepth 1 -name 'zelvic_core_ext*.so' | head -n 1)")
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
  PYTHONPATH="$PWD/$module_dir:$PWD/src" \
  "$python" -m pytest -q -p no:cacheprovider -m "not encoder and not gateway and not ray" \
  --deselect tests/python/test_module.py::test_shipped_stub_matches_the_reviewed_copy \
  --deselect tests/python/test_native_exports.py::test_installed_headers_compile_on_their_own
