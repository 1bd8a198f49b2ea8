#!/usr/bin/env bash
# Configures a CMake build directory only when it needs it: when it has no
# cache yet, or when it was configured with other arguments than these. A
# build directory already configured with the same arguments is left as it
# is; `cmake --build` configures it again by itself when CMakeLists.txt or a
# file it reads changes. So running make with one goal after another (`make
# demo`, then `make test`) configures once.
#
#   scripts/cmake-configure.sh CMAKE BUILD_DIR ARGUMENT...
#
# The arguments are those of `cmake` after -B BUILD_DIR (-S SOURCE, -D...).
set -euo pipefail
cmake=${1:?usage: cmake-configure.sh CMAKE BUILD_DIR ARGUMENT...}
dir=${2:?usage: cmake-configure.sh CMAKE BUILD_DIR ARGUMENT...}
shift 2

# The arguments, each quoted, as the record of this configuration.
wanted=$(printf '%q ' "$@")
record=$dir/lorvex-configured-with
if [ -f "$dir/CMakeCache.txt" ] && [ -f "$record" ] && [ "$(cat "$record")" = "$wanted" ]; then
  exit 0
fi
echo "$cmake -B $dir $*"
rm -f "$record"
"$cmake" -B "$dir" "$@" >/dev/null
printf '%s' "$wanted" >"$record"
