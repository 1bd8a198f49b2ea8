#!/usr/bin/env bash
# The one place that installs system packages (through apt), and only those
# that are missing: with nothing missing it needs no root and does nothing.
# Everything else (pytest, hypothesis, cmake when there is none, ...) goes
# into the project's own virtual environments, made by the Makefile.
# Package names carry no version: where Debian has an unversioned name
# (clang, clang-format) that is the one asked for, and a versioned companion
# (the sanitizer runtimes of the clang found) takes its version from the tool.
#
#   scripts/install-deps.sh                a C++ compiler, for the module (`make demo`, `make build`)
#   scripts/install-deps.sh --gtest        also GoogleTest, for the store's tests (`make test`)
#   scripts/install-deps.sh --clang        also clang and its libFuzzer and sanitizer runtimes (`make fuzz`)
#   scripts/install-deps.sh --clang-format also clang-format (`make format`)
#   scripts/install-deps.sh --valgrind     also valgrind (`make valgrind`)
#   scripts/install-deps.sh --chromium     also Debian's chromium and fonts, for the table
#                                          browser's test in a real browser and its screenshot
#   scripts/install-deps.sh --python-build also the machine's own -dev packages that building
#                                          CPython from source needs (`make python-3.13t`);
#                                          mpdecimal is left to CPython's bundled copy
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }
known() { apt-cache show "$1" >/dev/null 2>&1; }

# Fills `want` with the missing packages for the options given, and `later`
# with the options to look at again once those are in: the sanitizer runtimes
# to install depend on which clang there is.
collect() {
  want=()
  later=()
  command -v c++ >/dev/null 2>&1 || command -v g++ >/dev/null 2>&1 || want+=(g++)
  local option pkg clang major
  for option in "$@"; do
    case "$option" in
      --gtest)
        [ -f /usr/include/gtest/gtest.h ] || want+=(libgtest-dev)
        ;;
      --clang)
        if ! clang=$("$here/find-clang.sh" clang++ 2>/dev/null); then
          want+=(clang)
          if known libclang-rt-dev; then want+=(libclang-rt-dev); fi
          [ -n "${INSTALL_DEPS_AGAIN:-}" ] || later+=(--clang)
        elif ! "$here/find-clang.sh" --fuzzer >/dev/null 2>&1; then
          # Debian 12 ships the runtimes as libclang-rt-N-dev; older releases
          # kept them in libclang-common-N-dev.
          major=$("$clang" -dumpversion | cut -d. -f1)
          if known "libclang-rt-$major-dev"; then want+=("libclang-rt-$major-dev"); else want+=("libclang-common-$major-dev"); fi
        fi
        ;;
      --clang-format)
        "$here/find-clang.sh" clang-format >/dev/null 2>&1 || want+=(clang-format)
        ;;
      --valgrind)
        command -v valgrind >/dev/null 2>&1 || want+=(valgrind)
        ;;
      --chromium)
        command -v chromium >/dev/null 2>&1 || want+=(chromium)
        # The screenshot's text: without any font installed, chromium draws none.
        [ -f /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf ] || want+=(fonts-dejavu-core)
        # and the sample tables' CJK and emoji, which DejaVu lacks.
        for pkg in fonts-noto-cjk fonts-noto-color-emoji; do installed "$pkg" || want+=("$pkg"); done
        ;;
      --python-build)
        for pkg in build-essential pkg-config xz-utils libssl-dev libffi-dev zlib1g-dev libbz2-dev liblzma-dev \
                   libsqlite3-dev libreadline-dev libncurses-dev uuid-dev; do
          installed "$pkg" || want+=("$pkg")
        done
        ;;
      *)
        echo "install-deps: unknown option $option" \
          "(known: --gtest, --clang, --clang-format, --valgrind, --chromium, --python-build)" >&2
        exit 2
        ;;
    esac
  done
}

collect "$@"
[ ${#want[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing system packages: ${want[*]}" >&2
  echo "install-deps: installing them needs root; run 'sudo scripts/install-deps.sh${*:+ $*}'" \
    "(or 'sudo apt-get install ${want[*]}'), then run make again" >&2
  exit 1
fi
if ! command -v apt-get >/dev/null 2>&1; then
  echo "install-deps: missing system packages: ${want[*]}; this machine has no apt-get, so install" \
    "their equivalents with its own package manager, then run make again" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# Waits for another apt run (a second make, say) rather than failing at once.
apt_opts=(-qq -o DPkg::Lock::Timeout=300)
apt-get "${apt_opts[@]}" update
# Asked again with the package lists fresh: which names the archive knows
# decides between some of them.
collect "$@"
echo "install-deps: installing ${want[*]}" >&2
apt-get "${apt_opts[@]}" install -y --no-install-recommends "${want[@]}" >/dev/null
[ ${#later[@]} -eq 0 ] || INSTALL_DEPS_AGAIN=1 exec "$0" "${later[@]}"
