#!/usr/bin/env bash
# Prints the absolute path of a CPython interpreter of the given version
# (default 3.8): a working pythonX.Y on PATH first, else a pyenv install.
set -eu
v="${1:-3.8}"
if exe=$(python"$v" -c 'import sys; print(sys.executable)' 2>/dev/null) && [ -n "$exe" ]; then
  echo "$exe"; exit 0
fi
if command -v pyenv >/dev/null 2>&1; then
  for full in $(pyenv versions --bare 2>/dev/null | grep -E "^${v//./\\.}\.[0-9]+$" | sort -t. -k3 -n -r); do
    prefix=$(pyenv prefix "$full" 2>/dev/null) || continue
    if [ -x "$prefix/bin/python$v" ]; then echo "$prefix/bin/python$v"; exit 0; fi
  done
fi
echo "find-python: no CPython $v found (put python$v on PATH or install it with pyenv)" >&2
exit 1
