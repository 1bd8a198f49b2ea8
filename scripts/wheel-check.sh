#!/usr/bin/env bash
# Installs the wheel in dist/ for each CPython named into a new virtual
# environment of that interpreter and runs the whole test suite against the
# installed package, from a folder outside the source tree and with nothing
# of the tree's build/ on the import path.
#
#   scripts/wheel-check.sh VERSION...     (3.8 ... 3.13, 3.13t)
#
# The versions run three at a time, each with its output in
# build/wheel-check/VERSION.log, which is shown when it fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
dist=$root/dist
work=$root/build/wheel-check
[ $# -gt 0 ] || { echo "wheel-check: name the CPython versions to check (3.8 ... 3.13t)" >&2; exit 2; }
log() { echo "wheel-check: $*" >&2; }

check() {
  local v=$1 py=$2 base tag wheel venv pip_opts=() examples=(-r "$root/examples/requirements.txt")
  base=cp$(echo "${v%t}" | tr -d .)
  if [ "$v" = "${v%t}" ]; then tag=$base-$base; else tag=$base-${base}t; fi
  wheel=$(ls "$dist"/lorvex-*-"$tag"-manylinux*_x86_64.whl 2>/dev/null | head -n 1)
  [ -n "$wheel" ] || { log "no x86_64 wheel for CPython $v in dist/ (make wheels makes them)"; return 1; }
  # As the Makefile's own environments: binary wheels only on the free-threaded build.
  [ "$v" = "${v%t}" ] || pip_opts=(--only-binary :all: -c "$here/constraints-free-threaded.txt")
  # The browser's server, for the examples' tests, as make installs it:
  # its C parser and event loop only where they publish wheels.
  [ "$v" != "${v%t}" ] || examples+=(-r "$root/examples/requirements-speedups.txt")
  venv=$work/$v
  rm -rf "$venv"
  mkdir -p "$venv/run"
  "$py" -m venv "$venv/env"
  "$venv/env/bin/python" -m pip install -q --disable-pip-version-check "${pip_opts[@]}" \
    "$wheel" -r "$here/requirements-test.txt" "${examples[@]}"
  log "CPython $v: $(basename "$wheel") into a new environment; the tests run against it"
  # Nothing that points Python at the tree; the test support modules are
  # found by pytest beside the tests themselves.
  (cd "$venv/run" && env -u PYTHONPATH -u PYTHONHOME LORVEX_WHEEL_CHECK="$wheel" \
     "$venv/env/bin/python" -X dev -W error::ResourceWarning -m pytest -q -p no:cacheprovider \
     --rootdir "$root" "$root/tests")
}

mkdir -p "$work"
. "$here/interpreters.sh"
interpreters_for wheel-check "$@"
found=("${interpreters[@]}")

# Three at a time: each suite has threads of its own to run.
failed=0
while [ ${#found[@]} -gt 0 ]; do
  batch=("${found[@]:0:3}")
  found=("${found[@]:3}")
  pids=()
  for entry in "${batch[@]}"; do
    check "${entry%%=*}" "${entry#*=}" >"$work/${entry%%=*}.log" 2>&1 &
    pids+=($!)
  done
  i=0
  for entry in "${batch[@]}"; do
    v=${entry%%=*}
    if wait "${pids[$i]}"; then
      tail -n 1 "$work/$v.log" | sed "s/^/wheel-check: CPython $v: /"
    else
      cat "$work/$v.log"
      log "CPython $v: failed (log: $work/$v.log)"
      failed=1
    fi
    i=$((i + 1))
  done
done
exit $failed
