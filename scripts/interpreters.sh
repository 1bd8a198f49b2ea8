# Sourced by the wheel scripts. `interpreters_for WHO VERSION...` fills the
# array `interpreters` with "VERSION=PATH" for each CPython named, found as
# the test runs find them: 3.8, 3.13t, 3.14 and 3.15 must be there (3.13t is
# built when missing, 3.14 and 3.15 prepared from Debian's packages), another
# version this machine lacks is skipped and said so.
# Returns 1 when a required one is missing.
interpreters_for() {
  local who=$1 v py scripts
  scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  shift
  interpreters=()
  for v in "$@"; do
    if [ "$v" = 3.13t ]; then
      py=$("$scripts/build-python-ft.sh") || return 1
    elif [ "$v" = 3.14 ] || [ "$v" = 3.15 ]; then
      py=$("$scripts/prepare-python-debian.sh" "$v") || return 1
    elif ! py=$("$scripts/find-python.sh" "$v"); then
      [ "$v" != 3.8 ] || return 1
      echo "$who: no CPython $v here: skipped" >&2
      continue
    fi
    interpreters+=("$v=$py")
  done
}
