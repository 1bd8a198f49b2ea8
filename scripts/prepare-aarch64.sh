#!/usr/bin/env bash
# What building and testing aarch64 wheels on an x86-64 machine needs, in the
# cache folder, from the Debian archive this machine installs from; nothing
# is installed into the system.
#
#   scripts/prepare-aarch64.sh toolchain        the cross compiler (Debian's g++-aarch64-linux-gnu
#                                               of this machine's release) and qemu-aarch64 (from
#                                               sid, as the interpreters' C library), unpacked;
#                                               prints the folder, whose env.sh sets PATH and
#                                               LD_LIBRARY_PATH for them
#   scripts/prepare-aarch64.sh python VERSION   Debian's arm64 CPython VERSION (3.11, 3.13, 3.14,
#                                               3.15: the ones its archive serves for arm64, the
#                                               newest of each) with its headers and every library
#                                               it needs, unpacked into a root of its own; prints
#                                               the path of a script that runs it under qemu
#
# The interpreter's script passes itself as the program name, so that the
# interpreter takes it as sys.executable: the child processes it starts, and
# a virtual environment made with it (whose python is a copy of the
# script), run under qemu too, where the kernel has no binfmt handler for
# aarch64. LORVEX_CACHE overrides the cache folder (default ~/.cache/lorvex).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${LORVEX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lorvex}
top=$cache/aarch64
log() { echo "prepare-aarch64: $*" >&2; }
. "$here/debian-archive.sh"

archive() {
  uri=$(debian_archive_uri) || uri=""
  [ -n "$uri" ] || { log "cannot tell which Debian archive this machine uses (no enabled 'deb' source for this release in /etc/apt)"; exit 1; }
}

# download DIR PACKAGE...: each package, at the newest version the lists
# know, into DIR.
download() {
  local dir=$1
  shift
  rm -rf "$dir"
  mkdir -p "$dir"
  # shellcheck disable=SC2068
  (cd "$dir" && apt-get "${apt_opts[@]}" download $@ >&2)
}

# emulator DIR: qemu's aarch64 user-mode emulator as DIR/usr/bin/qemu-aarch64,
# taken from sid's qemu-user, whose emulators are static programs. From sid
# because the interpreters run on sid's C library, and an emulator must
# know every request that library makes: the C library of sid asks for a
# terminal's settings with the termios2 request, which the qemu of an older
# release (bookworm's 7.2) does not emulate, so that isatty() said no on a
# terminal.
emulator() {
  local dir=$1 debs=$top/debs-qemu
  [ -x "$dir/usr/bin/qemu-aarch64" ] && return
  archive
  log "qemu-aarch64 from $uri (sid)"
  debian_apt "$top/apt-qemu" "deb $uri sid main"
  download "$debs" qemu-user
  mkdir -p "$dir/usr/bin"
  dpkg-deb --fsys-tarfile "$debs"/qemu-user_*.deb | tar -xO ./usr/bin/qemu-aarch64 >"$dir/usr/bin/qemu-aarch64.part"
  chmod +x "$dir/usr/bin/qemu-aarch64.part"
  mv "$dir/usr/bin/qemu-aarch64.part" "$dir/usr/bin/qemu-aarch64"
  rm -rf "$debs" "$top/apt-qemu"
  "$dir/usr/bin/qemu-aarch64" --version >/dev/null || { log "the unpacked qemu-aarch64 does not run"; exit 1; }
}

toolchain() {
  local dir=$top/toolchain codename
  if [ -f "$dir/.ready" ]; then emulator "$dir"; echo "$dir"; return; fi
  archive
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  log "the cross compiler from $uri ($codename)"
  debian_apt "$top/apt-toolchain" "deb $uri $codename main"
  # What the machine already has is not fetched again (the compiler's own
  # libraries, the C library).
  local wanted=() p
  for p in $(debian_closure g++-aarch64-linux-gnu); do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || wanted+=("$p")
  done
  download "$top/debs-toolchain" "${wanted[@]}"
  rm -rf "$dir" "$top/apt-toolchain"
  mkdir -p "$dir"
  for p in "$top"/debs-toolchain/*.deb; do dpkg-deb -x "$p" "$dir"; done
  rm -rf "$top/debs-toolchain"
  local multiarch
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
  # The cross binutils keep their own libraries beside the machine's.
  cat >"$dir/env.sh" <<EOF
export PATH="$dir/usr/bin:\$PATH"
export LD_LIBRARY_PATH="$dir/usr/lib/$multiarch:$dir/usr/lib/$multiarch/aarch64-linux-gnu\${LD_LIBRARY_PATH:+:\$LD_LIBRARY_PATH}"
EOF
  # shellcheck disable=SC1091
  (. "$dir/env.sh" && aarch64-linux-gnu-g++ --version >/dev/null) \
    || { log "the unpacked cross compiler does not run"; exit 1; }
  emulator "$dir"
  touch "$dir/.ready"
  echo "$dir"
}

# runner ROOT VERSION TOOLS: ROOT/python, the script that runs the interpreter
# under the emulator in TOOLS, written where it is missing or names another
# emulator (a root prepared before the emulator came from sid).
runner() {
  local root=$1 v=$2 tools=$3 text
  text="#!/bin/sh
# CPython $v for aarch64 under qemu; a copy of this script runs a virtual
# environment's interpreter (it finds its pyvenv.cfg beside itself).
exec \"$tools/usr/bin/qemu-aarch64\" -L \"$root/sysroot\" -0 \"\$0\" \"$root/sysroot/usr/bin/python$v\" \"\$@\""
  [ -f "$root/python" ] && [ "$(cat "$root/python")" = "$text" ] && return
  printf '%s\n' "$text" >"$root/python.part"
  chmod +x "$root/python.part"
  mv "$root/python.part" "$root/python"
}

python() {
  local v=$1 root=$top/python-$1 tools
  case "$v" in
    3.11 | 3.13 | 3.14 | 3.15) ;;
    *) log "Debian serves no arm64 CPython $v (it serves 3.11, 3.13, 3.14 and 3.15)"; exit 2 ;;
  esac
  tools=$(toolchain)
  if [ -f "$root/.ready" ]; then runner "$root" "$v" "$tools"; echo "$root/python"; return; fi
  archive
  local codename
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  log "arm64 CPython $v from $uri ($codename, sid)"
  DEBIAN_ARCH=arm64 debian_apt "$top/apt-$v" "deb $uri $codename main" "deb $uri sid main"
  # With the C++ runtime, which every aarch64 system that runs C++ has and
  # the module needs.
  local wanted=("python$v" "python$v-minimal" "libpython$v-minimal" "libpython$v-stdlib" "libpython$v-dev" libstdc++6)
  local skip='^(debconf|cdebconf|tzdata|libdebian-installer4|libnewt0\.52|libslang2|libtextwrap1|python3|python3-minimal|libpython3-stdlib|perl|perl-base|perl-modules-.*|libperl.*|mime-support|mailcap|dpkg|install-info|libc6-dev|linux-libc-dev|libcrypt-dev|rpcsvc-proto|libtirpc-dev|libnsl-dev|libexpat1-dev|zlib1g-dev|gcc-.*|cpp-.*|binutils.*|libgcc-.*-dev|libstdc\+\+-.*-dev)$'
  local others
  others=$(debian_closure "${wanted[@]}" | grep -Ev "$skip" | grep -Fvx -f <(printf '%s\n' "${wanted[@]}") || true)
  download "$top/debs-$v" "${wanted[@]}" $others
  rm -rf "$root" "$top/apt-$v"
  mkdir -p "$root/sysroot"
  local deb
  for deb in "$top/debs-$v"/*.deb; do dpkg-deb -x "$deb" "$root/sysroot"; done
  rm -rf "$top/debs-$v"
  local sysroot=$root/sysroot
  # Newer packages keep everything under usr/ and leave the top-level
  # folders to the system's merged /usr, which a bare root lacks; older ones
  # still put some files there. Merged here as a Debian system merges them,
  # so that /lib/ld-linux-aarch64.so.1 and the libraries are where the
  # interpreter looks, whichever release they came from.
  local d
  for d in lib bin sbin; do
    if [ -d "$sysroot/$d" ] && [ ! -L "$sysroot/$d" ]; then
      mkdir -p "$sysroot/usr/$d"
      cp -a "$sysroot/$d/." "$sysroot/usr/$d/"
      rm -rf "${sysroot:?}/$d"
    fi
    ln -s "usr/$d" "$sysroot/$d"
  done
  # The multiarch pyconfig.h in place of the one that includes it.
  local include=$sysroot/usr/include/python$v
  [ -f "$sysroot/usr/include/aarch64-linux-gnu/python$v/pyconfig.h" ] \
    && cp "$sysroot/usr/include/aarch64-linux-gnu/python$v/pyconfig.h" "$include/pyconfig.h"
  rm -f "$sysroot/usr/lib/python$v/EXTERNALLY-MANAGED"
  runner "$root" "$v" "$tools"
  local got
  got=$("$root/python" -c 'import platform, sys; print("%d.%d %s" % (sys.version_info[:2] + (platform.machine(),)))') \
    || { log "the arm64 interpreter does not run under qemu"; exit 1; }
  [ "$got" = "$v aarch64" ] || { log "the arm64 interpreter says it is '$got'"; exit 1; }
  log "ready: $("$root/python" -VV | head -n 1) for aarch64, under qemu"
  touch "$root/.ready"
  echo "$root/python"
}

case "${1:-}" in
  toolchain) toolchain ;;
  python) python "${2:?prepare-aarch64.sh python VERSION}" ;;
  *) echo "usage: prepare-aarch64.sh toolchain | python VERSION" >&2; exit 2 ;;
esac
