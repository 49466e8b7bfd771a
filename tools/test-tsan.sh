#!/usr/bin/env bash
# Builds the routing tests with ThreadSanitizer and runs the tests that route from several
# threads at once on one shared router. ThreadSanitizer cannot share a process with
# AddressSanitizer, hence a build of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

python=${PYTHON:-$PWD/.venv/bin/python}
build=build/tsan
cmake -S . -B "$build" -G Ninja -DPython_EXECUTABLE="$python" -DZELVIC_ALLOW_PLAIN_CMAKE=ON \
  -DZELVIC_BUILD_PYTHON=OFF -DZELVIC_BUILD_TESTS=ON -DZELVIC_SANITIZE_THREAD=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target routing_tests wrapper_tests

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
"$build/tests/cpp/routing_tests" --gtest_filter='*Concurrent*'
"$build/tests/cpp/wrapper_tests" --gtest_filter='*Concurrent*'
