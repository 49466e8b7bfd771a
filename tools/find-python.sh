#!/usr/bin/env bash
# Prints the path of a CPython 3.13 or later interpreter: one on PATH first, then any
# installed through pyenv. Exits non-zero with a hint when there is none.
set -u
ok() { "$1" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 13) else 1)' >/dev/null 2>&1; }
for cand in python3.14 python3.13 python3; do
  if path=$(command -v "$cand" 2>/dev/null) && ok "$path"; then
    # A pyenv shim only resolves inside an active version; print the real binary.
    "$path" -c 'import sys; print(sys.executable)'
    exit 0
  fi
done
root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
for path in $(ls -d "$root"/versions/3.*/bin/python3 2>/dev/null | sort -t/ -k1,1 -V -r); do
  if ok "$path"; then echo "$path"; exit 0; fi
done
echo "find-python: no CPython >= 3.13 found (install one, e.g. 'pyenv install 3.13')" >&2
exit 1
