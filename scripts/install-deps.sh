#!/usr/bin/env bash
# Installs the system packages the native build and its checks need, once.
# Everything else (pytest, hypothesis, ...) goes into the project's own
# virtual environments, made by the Makefile.
#
#   scripts/install-deps.sh                GoogleTest, for the store's tests
#   scripts/install-deps.sh --clang        also clang 14 and its sanitizer and libFuzzer runtimes (`make fuzz`)
#   scripts/install-deps.sh --chromium     also Debian's chromium and a font, for the table
#                                          browser's test in a real browser and its screenshot
#   scripts/install-deps.sh --python-build also the machine's own -dev packages that building
#                                          CPython from source needs (`make python-3.13t`);
#                                          mpdecimal is left to CPython's bundled copy
# Only what is missing is installed; with nothing missing it needs no root.
set -euo pipefail

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }

want=()
[ -f /usr/include/gtest/gtest.h ] || want+=(libgtest-dev)
for option in "$@"; do
  case "$option" in
    --clang)
      command -v clang++-14 >/dev/null 2>&1 || want+=(clang-14)
      ls /usr/lib/llvm-14/lib/clang/14*/lib/linux/libclang_rt.asan-x86_64.so >/dev/null 2>&1 || want+=(libclang-rt-14-dev)
      [ -d /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux ] && ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || want+=(libclang-rt-14-dev)
      ;;
    --chromium)
      command -v chromium >/dev/null 2>&1 || want+=(chromium)
      # The screenshot's text: without any font installed, chromium draws none.
      [ -f /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf ] || want+=(fonts-dejavu-core)
      ;;
    --python-build)
      for pkg in build-essential pkg-config xz-utils libssl-dev libffi-dev zlib1g-dev libbz2-dev liblzma-dev \
                 libsqlite3-dev libreadline-dev libncurses-dev uuid-dev; do
        installed "$pkg" || want+=("$pkg")
      done
      ;;
    *)
      echo "install-deps: unknown option $option (known: --clang, --chromium, --python-build)" >&2
      exit 2
      ;;
  esac
done
[ ${#want[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing system packages: ${want[*]} (run as root, or install them with apt-get)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${want[@]}" >/dev/null
