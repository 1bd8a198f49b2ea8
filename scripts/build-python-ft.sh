#!/usr/bin/env bash
# Builds free-threaded CPython 3.13 (3.13t, `--disable-gil`) into the cache
# folder and prints the interpreter's path; does nothing but print it when it
# is already there.
#   --tsan   the same interpreter built with ThreadSanitizer, kept apart
#
# No free-threaded interpreter can be downloaded here, but the Debian archive
# the machine already uses carries the upstream CPython 3.13 release in the
# python3.13 source package of trixie. Only that source package is fetched,
# through an apt source list and lists folder of our own under the cache
# folder, so the machine's apt configuration stays as it was. The upstream
# tarball inside it is built as upstream documents; Debian's packaging (PGO,
# the whole test suite) is not used.
#
# LORVEX_CACHE overrides the cache folder (default ~/.cache/lorvex).
set -euo pipefail

variant=3.13t
configure_extra=()
case "${1:-}" in
  --tsan) variant=3.13t-tsan; configure_extra=(--with-thread-sanitizer) ;;
  "") ;;
  *) echo "build-python-ft: unknown option '$1'" >&2; exit 2 ;;
esac

here=$(cd "$(dirname "$0")" && pwd)
cache=${LORVEX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lorvex}
prefix=$cache/python-$variant
exe=$prefix/bin/python3.13t

usable() {
  "$exe" -c 'import sys, sysconfig
sys.exit(0 if sys.version_info[:2] == (3, 13) and sysconfig.get_config_var("Py_GIL_DISABLED") else 1)' \
    >/dev/null 2>&1
}

# A ThreadSanitizer build keeps, beside its standard library, the list of the
# interpreter's own known races that its sources ship, for TSAN_OPTIONS.
suppressions=$prefix/lib/python3.13t/tsan-suppressions.txt
ready() {
  usable || return 1
  [ "$variant" != 3.13t-tsan ] || [ -f "$suppressions" ] || {
    tarball=$(ls "$cache"/src/python3.13_*.orig.tar.xz 2>/dev/null | sort -V | tail -n 1)
    [ -n "$tarball" ] && tar -xJOf "$tarball" --wildcards '*/Tools/tsan/suppressions_free_threading.txt' \
      >"$suppressions.new" && mv "$suppressions.new" "$suppressions"
  }
}

if ready; then echo "$exe"; exit 0; fi

mkdir -p "$cache"
# Two builds at once (two make runs) would install over each other.
exec 9>"$cache/.build-$variant.lock"
flock 9
if ready; then echo "$exe"; exit 0; fi

log() { echo "build-python-ft: $*" >&2; }

"$here/install-deps.sh" --python-build >&2

# The Debian archive this machine installs from: the URI of the first enabled
# binary source for its own release (not -security or -updates), read from
# sources.list and sources.list.d, in one-line or deb822 form.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
archive_uri() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v want="$codename" '
      /^[ \t]*deb[ \t]/ {
        i = 2
        if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) == want) { print $i; exit }
      }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v want="$codename" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && enabled !~ /^(no|false)$/ && (" " suites " ") ~ (" " want " "))
          { split(uris, u, " "); print u[1]; found = 1; exit }
        types = uris = suites = enabled = ""
      }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      { key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
        if (key == "types") types = $0; else if (key == "uris") uris = $0
        else if (key == "suites") suites = $0; else if (key == "enabled") enabled = tolower($0) }
      END { if (!found) flush() }' "$f"
  done
}
uri=$(archive_uri | head -n 1)
if [ -z "$uri" ] || [ -z "$codename" ]; then
  log "cannot tell which Debian archive this machine uses (no enabled 'deb' source for '${codename:-?}' in /etc/apt)"
  exit 1
fi

apt_dir=$cache/apt
src_dir=$cache/src
rm -rf "$apt_dir"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$src_dir"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
signed=""
[ -f "$keyring" ] && signed="[signed-by=$keyring] "
echo "deb-src ${signed}$uri trixie main" >"$apt_dir/sources.list"
apt_opts=(-q -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
          -o APT::Sandbox::User=root)

if ! ls "$src_dir"/python3.13_*.orig.tar.xz >/dev/null 2>&1; then
  log "fetching the python3.13 source package (trixie) from $uri"
  apt-get "${apt_opts[@]}" update >&2
  (cd "$src_dir" && apt-get "${apt_opts[@]}" source --download-only python3.13 >&2)
fi
tarball=$(ls "$src_dir"/python3.13_*.orig.tar.xz | sort -V | tail -n 1)

work=$cache/build-$variant
rm -rf "$work" "$prefix"
mkdir -p "$work"
tar -xJf "$tarball" -C "$work"
top=$(ls -d "$work"/Python-3.13.*/ | head -n 1)
log "building $(basename "$top") with --disable-gil ${configure_extra[*]} into $prefix (log: $work/build.log)"
start=$SECONDS
if ! (cd "$top" && ./configure --disable-gil "${configure_extra[@]}" --prefix="$prefix" \
        && make -j "$(nproc 2>/dev/null || echo 2)" && make install) >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log" >&2
  log "build failed; the whole log is $work/build.log"
  rm -rf "$prefix"
  exit 1
fi
if ! ready; then
  log "the installed interpreter at $exe does not run as free-threaded 3.13"
  exit 1
fi
log "built in $((SECONDS - start)) s"
rm -rf "$work"
echo "$exe"
