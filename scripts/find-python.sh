#!/usr/bin/env bash
# Prints the absolute path of a CPython interpreter of the given version
# (default 3.8): a working pythonX.Y on PATH first, else a pyenv install.
# A version ending in "t" (3.13t) asks for the free-threaded build, which is
# also looked for where `make python-3.13t` puts it (LORVEX_CACHE, default
# ~/.cache/lorvex). Every candidate is asked what it is, so that 3.13 never
# gives a free-threaded interpreter and 3.13t never one with the GIL.
set -eu
v="${1:-3.8}"
base=${v%t}
threaded=0
[ "$base" != "$v" ] && threaded=1
cache=${LORVEX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lorvex}

# Prints the interpreter's own path when it is the version and build asked for.
check() {
  "$1" -c 'import sys, sysconfig
want, threaded = sys.argv[1], sys.argv[2] == "1"
if "%d.%d" % sys.version_info[:2] == want and bool(sysconfig.get_config_var("Py_GIL_DISABLED")) == threaded:
    print(sys.executable)' "$base" "$threaded" 2>/dev/null
}

found() {
  local exe
  exe=$(check "$1") && [ -n "$exe" ] && echo "$exe"
}

found "python$v" && exit 0
[ "$threaded" = 1 ] && found "$cache/python-$v/bin/python$v" && exit 0
if command -v pyenv >/dev/null 2>&1; then
  suffix=""
  [ "$threaded" = 1 ] && suffix=t
  for full in $(pyenv versions --bare 2>/dev/null | grep -E "^${base//./\\.}\.[0-9]+${suffix}$" | sort -t. -k3 -n -r); do
    prefix=$(pyenv prefix "$full" 2>/dev/null) || continue
    found "$prefix/bin/python$v" && exit 0
  done
fi
if [ "$threaded" = 1 ]; then
  hint=""
  [ "$v" = 3.13t ] && hint=" (make python-3.13t builds one)"
  echo "find-python: no free-threaded CPython $base found$hint" >&2
else
  echo "find-python: no CPython $v found (put python$v on PATH or install it with pyenv)" >&2
fi
exit 1
