#!/usr/bin/env bash
# The store's GoogleTest suite (tests/store), cross-compiled for aarch64 and
# run under qemu: the quick check of the store's aarch64 code (the NEON text
# passes above all), in seconds where the whole suite against an installed
# wheel (make wheel-check-aarch64) takes many minutes.
#
#   scripts/store-tests-aarch64.sh [GTEST-ARGS...]      (make test-native-aarch64)
#
# The cross compiler, qemu and an arm64 interpreter (only for configuring:
# the build's configuration asks for one) come from
# scripts/prepare-aarch64.sh; GoogleTest is built from its source, which
# Debian's libgtest-dev brings (scripts/install-deps.sh --gtest). CMAKE and
# JOBS as the Makefile gives them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$root/build/store-tests-aarch64
log() { echo "store-tests-aarch64: $*" >&2; }
cmake=${CMAKE:-cmake}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# The distribution's folder (googletest/ and googlemock/ beneath it): the
# package's shallowest CMakeLists.txt.
gtest=$(dpkg-query -L googletest 2>/dev/null | grep '/CMakeLists\.txt$' | awk '{ print length, $0 }' | sort -n \
  | head -n 1 | cut -d' ' -f2- || true)
[ -n "$gtest" ] || { log "no GoogleTest source here (scripts/install-deps.sh --gtest installs it)"; exit 1; }
gtest=$(dirname "$gtest")

toolchain=$("$here/prepare-aarch64.sh" toolchain)
# shellcheck disable=SC1091
. "$toolchain/env.sh"
python=$("$here/prepare-aarch64.sh" python 3.13)
sysroot=$(dirname "$python")/sysroot

# CMP0190: FindPython runs the interpreter under the emulator. GoogleTest's
# CMakeLists.txt asks for an old CMake, which a newer one warns about.
"$cmake" -B "$build" -S "$root" -Wno-deprecated -DCMAKE_TOOLCHAIN_FILE="$root/packaging/aarch64-linux-gnu.cmake" \
  -DCMAKE_POLICY_DEFAULT_CMP0190=NEW -DLORVEX_AARCH64_TOOLCHAIN="$toolchain" -DLORVEX_AARCH64_SYSROOT="$sysroot" \
  -DPython_EXECUTABLE="$sysroot/usr/bin/python3.13" -DLORVEX_NATIVE_TESTS=ON -DLORVEX_GTEST_SOURCE="$gtest" >/dev/null
"$cmake" --build "$build" -j "$jobs" --target store_tests
log "running under $("$toolchain/usr/bin/qemu-aarch64" --version | head -n 1)"
"$toolchain/usr/bin/qemu-aarch64" -L "$sysroot" "$build/store_tests" --gtest_brief=1 "$@"
