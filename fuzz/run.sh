#!/usr/bin/env bash
# Builds the fuzz targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer and runs
# each for FUZZ_SECONDS seconds (default 180), starting from its committed seeds plus whatever
# earlier runs found (fuzz-out/<target>/corpus, not committed). Then replays each corpus in a
# coverage build and prints the lines of src/ it reached. Exits non-zero when any target found
# a crash, a leak, undefined behaviour or a broken invariant; the input is kept in
# fuzz-out/<target>/ and can be replayed with `build/fuzz/fuzz/<target>_fuzzer <file>`.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-180}
targets=(json_reader msgpack_reader round_trip)
targets_to_fuzz=("${targets[@]}")

# The fuzz and fuzz-cov workflows of CMakePresets.json: build/fuzz and build/fuzz-cov.
cmake --workflow --preset fuzz

failed=()
report=()
# FUZZ_SECONDS=0 skips fuzzing and only reports the coverage of the corpora found so far.
[ "$seconds" -gt 0 ] || targets_to_fuzz=()
for target in "${targets_to_fuzz[@]}"; do
  out=fuzz-out/$target
  mkdir -p "$out/corpus"
  echo "== fuzzing $target for ${seconds}s"
  if "build/fuzz/fuzz/${target}_fuzzer" -max_total_time="$seconds" -max_len=16384 -timeout=10 \
      -rss_limit_mb=2048 -dict=fuzz/profile.dict -print_final_stats=1 -artifact_prefix="$out/" \
      "$out/corpus" "fuzz/corpus/$target" >"$out/fuzz.log" 2>&1; then
    status=ok
  else
    status=FOUND
    failed+=("$target")
    tail -n 40 "$out/fuzz.log"
  fi
  execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$out/fuzz.log")
  last=$(grep -E '^#[0-9]+' "$out/fuzz.log" | tail -n 1)
  edges=$(sed -nE 's/.* cov: ([0-9]+) ft: ([0-9]+) corp: ([0-9]+).*/\1 edges, \2 features, \3 inputs/p' \
    <<<"$last")
  report+=("$(printf '%-15s %-5s %10s execs  %s' "$target" "$status" "${execs:-?}" "$edges")")
done

echo "== source coverage of the corpora"
cmake --workflow --preset fuzz-cov
for target in "${targets[@]}"; do
  out=fuzz-out/$target
  rm -f "$out"/*.profraw
  LLVM_PROFILE_FILE="$out/replay.profraw" "build/fuzz-cov/fuzz/${target}_fuzzer" -runs=0 \
    "$out/corpus" "fuzz/corpus/$target" >/dev/null 2>&1 || true
  llvm-profdata-14 merge -o "$out/replay.profdata" "$out/replay.profraw"
  echo "-- $target"
  # Only the files linked into the target are listed.
  llvm-cov-14 report "build/fuzz-cov/fuzz/${target}_fuzzer" -instr-profile="$out/replay.profdata" \
    src/profile/*.cpp src/routing/*.cpp \
    | awk '$1 ~ /\.cpp$/ {
             printf "   %-30s lines %7s of %4s   regions %7s   branches %7s\n", $1, $10, $8, $4, $13}'
done

echo "== summary"
printf '%s\n' "${report[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}; the inputs are in fuzz-out/<target>/" >&2
  exit 1
fi
