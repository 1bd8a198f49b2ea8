#!/usr/bin/env bash
# Prints the path of an LLVM tool (default clang++; also clang-format): the
# unversioned name on PATH when there is one, else the newest versioned one
# (clang++-19, clang++-14, ...), so that whichever release the machine's
# package manager offers is used and none is written down here.
#   --fuzzer   only a clang++ that can link libFuzzer with AddressSanitizer
#              and UndefinedBehaviorSanitizer (its runtimes are installed)
set -eu
fuzzer=0
tool=clang++
for arg in "$@"; do
  case "$arg" in
    --fuzzer) fuzzer=1 ;;
    -*) echo "find-clang: unknown option '$arg'" >&2; exit 2 ;;
    *) tool=$arg ;;
  esac
done

# The runtimes live in their own package, apart from the compiler: linking a
# fuzz target is the one test that does not depend on how they are laid out.
links_fuzzer() {
  local dir status
  dir=$(mktemp -d)
  printf '%s\n' 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
    >"$dir/probe.cpp"
  "$1" -fsanitize=fuzzer,address,undefined "$dir/probe.cpp" -o "$dir/probe" >/dev/null 2>&1 && status=0 || status=1
  rm -rf "$dir"
  return $status
}

candidates() {
  command -v "$tool" 2>/dev/null || true
  local dir exe IFS=:
  for dir in $PATH; do
    for exe in "$dir/$tool"-*; do
      [[ "${exe##*/$tool-}" =~ ^[0-9]+$ ]] && printf '%s\t%s\n' "${exe##*-}" "$exe"
    done
  done | sort -n -r -k1,1 | cut -f2
}

for exe in $(candidates); do
  [ -x "$exe" ] || continue
  [ "$fuzzer" = 0 ] || links_fuzzer "$exe" || continue
  echo "$exe"
  exit 0
done
what=$tool option=--clang
[ "$fuzzer" = 1 ] && what="$tool with the libFuzzer and sanitizer runtimes"
[ "$tool" = clang-format ] && option=--clang-format
echo "find-clang: no $what found (scripts/install-deps.sh $option installs it)" >&2
exit 1
