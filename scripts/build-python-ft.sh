#!/usr/bin/env bash
# Builds free-threaded CPython 3.13 (3.13t, `--disable-gil`) into the cache
# folder and prints the interpreter's path; does nothing but print it when it
# is already there.
#   --tsan   the same interpreter built with ThreadSanitizer, kept apart
#
# No free-threaded interpreter can be downloaded here, but the Debian archive
# the machine already uses carries the upstream CPython 3.13 release in its
# python3.13 source packages; the newest one it serves is built, and the
# script says which. Only that source package is fetched, through an apt
# source list and lists folder of our own under the cache folder, so the
# machine's apt configuration stays as it was. The upstream tarball inside it
# is built as upstream documents; Debian's packaging (PGO, the whole test
# suite) is not used. An interpreter already built stays until its folder is
# removed.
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

# The newest python3.13 source package that the Debian archive this machine
# installs from serves, in any suite from trixie on: the indices may list a
# version whose files are gone, so each is tried, newest first.
. "$here/debian-archive.sh"
uri=$(debian_archive_uri) || uri=""
if [ -z "$uri" ]; then
  log "cannot tell which Debian archive this machine uses (no enabled 'deb' source for this release in /etc/apt)"
  exit 1
fi
src_dir=$cache/src
mkdir -p "$src_dir"
log "looking for the newest python3.13 source package in $uri (trixie, trixie-updates, forky, sid)"
debian_apt "$cache/apt-$variant" "deb-src $uri trixie main" "deb-src $uri trixie-updates main" \
  "deb-src $uri forky main" "deb-src $uri sid main"
tarball=""
for version in $(debian_versions python3.13 source); do
  upstream=${version%-*}
  candidate=$src_dir/python3.13_$upstream.orig.tar.xz
  if [ ! -f "$candidate" ] && ! (cd "$src_dir" && apt-get "${apt_opts[@]}" source --download-only \
        "python3.13=$version" >&2); then
    log "python3.13 $version is listed but not served; trying an older one"
    continue
  fi
  [ -f "$candidate" ] && tarball=$candidate && break
done
rm -rf "$cache/apt-$variant"
if [ -z "$tarball" ]; then
  log "no python3.13 source package could be downloaded"
  exit 1
fi
log "CPython $upstream, from Debian's python3.13 $version, the newest source the archive serves"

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
