#!/usr/bin/env bash
# Builds the sdist, then from that sdist one wheel per CPython named (3.8 ...
# 3.15, 3.13t), repairs each with auditwheel to the manylinux2014 tag and
# checks what it holds, and puts the sdist and the wheels into dist/.
#
#   scripts/build-wheels.sh [--out DIR] VERSION...
#
# The interpreters are found by scripts/find-python.sh; 3.13t is built by
# scripts/build-python-ft.sh, and 3.14 and 3.15 prepared by
# scripts/prepare-python-debian.sh, when missing. The wheels build in
# parallel; each one's log is kept in build/wheels/VERSION.log.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=$root/dist
if [ "${1:-}" = --out ]; then out=$(realpath -m "$2"); shift 2; fi
[ $# -gt 0 ] || { echo "build-wheels: name the CPython versions to build for (3.8 ... 3.15, 3.13t)" >&2; exit 2; }

work=$root/build/wheels
tools=$root/.venv/wheel-tools
# The platform tag asked of auditwheel: it refuses a wheel that needs more.
plat=manylinux2014_$(uname -m)
log() { echo "build-wheels: $*" >&2; }

# How long it will take, said before it starts: each wheel costs about 25
# seconds of one core (the wheels build side by side) and 5 more of
# repairing and checking one after another, the free-threaded
# 3.13t about 10 minutes of one core when it must be built first, 3.14 and
# 3.15 some seconds of downloading each when they must be prepared (measured
# on this project's machines; a busy machine takes longer).
cores=$(nproc 2>/dev/null || echo 2)
estimate=$(( 30 + $# * (5 + 25 / cores) ))
first=""
for v in "$@"; do
  "$here/find-python.sh" "$v" >/dev/null 2>&1 && continue
  case "$v" in
    3.13t) estimate=$(( estimate + 600 / cores + 20 )); first+=" 3.13t (built from source)" ;;
    3.14 | 3.15) estimate=$(( estimate + 20 )); first+=" $v (prepared from Debian's packages)" ;;
  esac
done
minutes=$(( (estimate + 59) / 60 ))
if [ "$minutes" -le 1 ]; then minutes="a minute"; else minutes="$minutes minutes"; fi
log "$# wheels on $cores cores: about $minutes${first:+, with$first first}"
started=$SECONDS

# Every interpreter first, so that a missing one stops the run before any build.
. "$here/interpreters.sh"
interpreters_for build-wheels "$@"
pythons=("${interpreters[@]}")

# The tools need Python 3.9 or later; any supported one here will do.
if [ ! -f "$tools/.ready" ] || [ "$here/requirements-wheels.txt" -nt "$tools/.ready" ]; then
  tool_python=""
  for v in 3.13 3.12 3.11 3.10 3.9; do
    tool_python=$("$here/find-python.sh" "$v" 2>/dev/null) && break
  done
  [ -n "$tool_python" ] || { log "no CPython 3.9 or later here to run auditwheel"; exit 1; }
  rm -rf "$tools"
  "$tool_python" -m venv "$tools"
  "$tools/bin/python" -m pip install -q --disable-pip-version-check -r "$here/requirements-wheels.txt"
  touch "$tools/.ready"
fi
export PATH=$tools/bin:$PATH

rm -rf "$work"
mkdir -p "$work" "$out"
rm -f "$out"/lorvex-*.whl "$out"/lorvex-*.tar.gz
# The build backend once, for every interpreter: pure Python, installed by
# the oldest interpreter so that it brings the backports that one needs, and
# put on the import path of each build instead of an isolated environment
# per build. CMake and Ninja join it only when the machine has none.
backend=$work/backend
oldest=$(printf '%s\n' "${pythons[@]}" | sort -V | head -n 1)
extra=()
cmake --version >/dev/null 2>&1 || extra+=('cmake>=3.18')
ninja --version >/dev/null 2>&1 || extra+=(ninja)
"${oldest#*=}" -m pip install -q --disable-pip-version-check --target "$backend" --only-binary :all: \
  $(sed -n 's/^requires = \[\(.*\)\]$/\1/p' "$root/pyproject.toml" | tr -d '",') "${extra[@]}"
[ ${#extra[@]} -eq 0 ] || export PATH=$backend/bin:$PATH

log "making the sdist"
PYTHONPATH=$backend python -m build --sdist --no-isolation --outdir "$work/sdist" "$root" >"$work/sdist.log" 2>&1 || { cat "$work/sdist.log"; exit 1; }
sdist=$(ls "$work"/sdist/lorvex-*.tar.gz)

# Half the cores for each build: the builds do not start their compiles at
# the same moment.
jobs=$(( ($(nproc 2>/dev/null || echo 2) + 1) / 2 ))
pids=()
for entry in "${pythons[@]}"; do
  v=${entry%%=*}; py=${entry#*=}
  ( PYTHONPATH=$backend CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$py" -m pip wheel --no-deps --no-build-isolation \
      --disable-pip-version-check -w "$work/raw-$v" "$sdist" >"$work/$v.log" 2>&1 ) &
  pids+=($!)
done
failed=()
i=0
for entry in "${pythons[@]}"; do
  v=${entry%%=*}
  wait "${pids[$i]}" || failed+=("$v")
  i=$((i + 1))
done
for v in "${failed[@]}"; do
  tail -n 30 "$work/$v.log" >&2
  log "the wheel for CPython $v did not build (log: $work/$v.log)"
done
[ ${#failed[@]} -eq 0 ] || exit 1

for entry in "${pythons[@]}"; do
  v=${entry%%=*}
  raw=$(ls "$work/raw-$v"/lorvex-*.whl)
  if ! auditwheel repair --plat "$plat" --only-plat -w "$work/repaired" "$raw" >>"$work/$v.log" 2>&1; then
    auditwheel show "$raw" >&2 || true
    log "auditwheel refused the wheel for CPython $v as $plat (log: $work/$v.log)"
    exit 1
  fi
done
python "$here/check-wheel.py" --plat "$plat" "$sdist" "$work"/repaired/*.whl
cp "$sdist" "$work"/repaired/*.whl "$out"/
( cd "$out" && ls -l lorvex-* ) | awk '{ printf "build-wheels: %7.1f KiB  %s\n", $5 / 1024, $NF }' >&2
log "done in $(( SECONDS - started )) s"
