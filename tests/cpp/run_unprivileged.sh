#!/usr/bin/env bash
# Runs the cases of a test binary that need an unprivileged user (root ignores file permissions,
# so they skip as root) as `nobody`, when the tests run as root: `make test` as root then runs
# them too. Not root, it exits 77, CTest's skip: the suite ran those cases itself.
# Usage: run_unprivileged.sh TEST_BINARY GTEST_FILTER
set -euo pipefail
binary=$1
filter=$2
user=nobody

if [[ $(id -u) -ne 0 ]]; then
  echo "not root: the suite itself ran $filter as $(id -un)"
  exit 77
fi
if ! group=$(id -gn "$user" 2>/dev/null); then
  echo "no user $user to run $filter as" >&2
  exit 1
fi

# A private folder for the run: a copy of the binary (the build tree may be closed to the user)
# and a temporary folder the user owns.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
install -m 755 "$binary" "$work/tests"
install -d -m 700 -o "$user" -g "$group" "$work/tmp"

status=0
TMPDIR=$work/tmp setpriv --reuid="$user" --regid="$group" --clear-groups --no-new-privs \
  "$work/tests" --gtest_filter="$filter" | tee "$work/log" || status=$?
# A case that skips or a filter that matches nothing would pass unseen: both fail here.
if grep -q '^\[  SKIPPED \]' "$work/log"; then
  echo "a case skipped as $user" >&2
  exit 1
fi
if ! grep -q '^\[  PASSED  \] [1-9]' "$work/log"; then
  echo "no case of $filter passed as $user" >&2
  exit 1
fi
exit "$status"
