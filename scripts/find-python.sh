#!/usr/bin/env bash
# Prints the absolute path of a CPython interpreter of the given version: a
# working pythonX.Y on PATH first, else a pyenv install.
# Without a version it picks the project's default: 3.8, the primary target,
# when it is here, else the newest supported CPython with the GIL (3.15 down
# to 3.9), so that a machine without 3.8 can still build and run the demo.
# A version ending in "t" (3.13t) asks for the free-threaded build, which is
# also looked for where `make python-3.13t` puts it; 3.14 and 3.15 are also
# looked for where `make python-3.14` and `make python-3.15` put them (both
# in LORVEX_CACHE, default ~/.cache/lorvex). Every candidate is asked what it is, so that 3.13 never
# gives a free-threaded interpreter and 3.13t never one with the GIL.
set -eu
cache=${LORVEX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lorvex}

# Prints the interpreter's own path when it is the version and build asked for.
check() {
  "$1" -c 'import sys, sysconfig
want, threaded = sys.argv[1], sys.argv[2] == "1"
if "%d.%d" % sys.version_info[:2] == want and bool(sysconfig.get_config_var("Py_GIL_DISABLED")) == threaded:
    print(sys.executable)' "$2" "$3" 2>/dev/null
}

found() {
  local exe
  exe=$(check "$@") && [ -n "$exe" ] && echo "$exe"
}

# find_version VERSION: prints the interpreter of that version, or fails quietly.
find_version() {
  local v=$1 base=${1%t} threaded=0 suffix="" full prefix
  [ "$base" != "$v" ] && threaded=1 && suffix=t
  found "python$v" "$base" "$threaded" && return 0
  [ "$threaded" = 1 ] && found "$cache/python-$v/bin/python$v" "$base" "$threaded" && return 0
  [ "$threaded" = 0 ] && found "$cache/python-$v/usr/bin/python$v" "$base" "$threaded" && return 0
  command -v pyenv >/dev/null 2>&1 || return 1
  for full in $(pyenv versions --bare 2>/dev/null | grep -E "^${base//./\\.}\.[0-9]+${suffix}$" | sort -t. -k3 -n -r); do
    prefix=$(pyenv prefix "$full" 2>/dev/null) || continue
    found "$prefix/bin/python$v" "$base" "$threaded" && return 0
  done
  return 1
}

if [ $# -eq 0 ]; then
  for v in 3.8 3.15 3.14 3.13 3.12 3.11 3.10 3.9; do
    find_version "$v" && exit 0
  done
  echo "find-python: no supported CPython found (3.8 to 3.15; put python3.X on PATH or install it with pyenv)" >&2
  exit 1
fi

v=$1
find_version "$v" && exit 0
if [ "$v" != "${v%t}" ]; then
  hint=""
  [ "$v" = 3.13t ] && hint=" (make python-3.13t builds one)"
  echo "find-python: no free-threaded CPython ${v%t} found$hint" >&2
elif [ "$v" = 3.14 ] || [ "$v" = 3.15 ]; then
  echo "find-python: no CPython $v found (make python-$v prepares one from Debian's packages)" >&2
else
  echo "find-python: no CPython $v found (put python$v on PATH or install it with pyenv)" >&2
fi
exit 1
