#!/usr/bin/env bash
# Installs the aarch64 wheel in dist/ for each CPython named into a new
# virtual environment of Debian's arm64 interpreter, run under qemu
# (scripts/prepare-aarch64.sh), and runs the whole test suite against the
# installed package, as scripts/wheel-check.sh does on x86-64; with --smoke,
# only tests/packaging/wheel_smoke.py (import, insert, pages, a panic,
# pickling), for a run that cannot spend the suite's time under emulation
# on every interpreter.
#
#   scripts/wheel-check-aarch64.sh [--smoke] VERSION...     (3.11, 3.13, 3.14, 3.15)
#
# The environment's packages are pure Python, fetched by this machine's pip
# for the aarch64 platform straight into the environment, so pip never runs
# under emulation. Each version's output is in build/wheel-check-aarch64/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
dist=$root/dist
work=$root/build/wheel-check-aarch64
log() { echo "wheel-check-aarch64: $*" >&2; }
smoke=0
if [ "${1:-}" = --smoke ]; then smoke=1; shift; fi
[ $# -gt 0 ] || { log "name the CPython versions to check (3.11, 3.13, 3.14, 3.15)"; exit 2; }
pip_python=$("$here/find-python.sh") || { log "no CPython here to run pip"; exit 1; }

check() {
  local v=$1 python tag wheel venv site
  python=$("$here/prepare-aarch64.sh" python "$v")
  tag=cp$(echo "$v" | tr -d .)
  wheel=$(ls "$dist"/lorvex-*-"$tag-$tag"-manylinux*_aarch64.whl 2>/dev/null | head -n 1)
  [ -n "$wheel" ] || { log "no aarch64 wheel for CPython $v in dist/ (make wheels-aarch64 makes them)"; return 1; }
  venv=$work/$v
  rm -rf "$venv"
  mkdir -p "$venv/run"
  "$python" -m venv --without-pip "$venv/env"
  site=$("$venv/env/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
  "$pip_python" -m pip install -q --disable-pip-version-check --no-warn-script-location --only-binary :all: \
    --platform manylinux2014_aarch64 --python-version "$v" --implementation cp --target "$site" \
    "$wheel" $([ "$smoke" = 1 ] || echo "-r $here/requirements-test.txt -r $root/examples/requirements.txt")
  log "CPython $v (aarch64, under qemu): $(basename "$wheel") into a new environment"
  if [ "$smoke" = 1 ]; then
    (cd "$venv/run" && env -u PYTHONPATH -u PYTHONHOME "$venv/env/bin/python" "$root/tests/packaging/wheel_smoke.py")
  else
    (cd "$venv/run" && env -u PYTHONPATH -u PYTHONHOME LORVEX_WHEEL_CHECK="$wheel" \
       "$venv/env/bin/python" -X dev -W error::ResourceWarning -m pytest -q -p no:cacheprovider \
       --rootdir "$root" "$root/tests")
  fi
}

mkdir -p "$work"
failed=0
for v in "$@"; do
  start=$SECONDS
  if check "$v" >"$work/$v.log" 2>&1; then
    echo "wheel-check-aarch64: CPython $v: $(tail -n 1 "$work/$v.log") ($((SECONDS - start)) s)"
  else
    cat "$work/$v.log"
    log "CPython $v: failed (log: $work/$v.log)"
    failed=1
  fi
done
exit $failed
