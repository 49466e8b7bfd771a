#!/usr/bin/env bash
# Builds the C++ tests with ThreadSanitizer and runs the tests that route from several threads
# at once on one shared router (the tsan workflow of CMakePresets.json). ThreadSanitizer cannot
# share a process with AddressSanitizer, hence a build of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --workflow --preset tsan
