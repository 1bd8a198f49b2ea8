#!/usr/bin/env bash
# The module against CPython 3.14, which has no interpreter here: Debian's
# libpython3.14-dev (headers) and libpython3.14 (the library) are downloaded
# into the cache folder, unpacked there and not installed; the module's
# sources are compiled with the very commands the project's CMake build
# gives them (its warning flags included) but 3.14's headers, and linked
# against 3.14's library with no symbol left undefined. Any compiler warning
# fails the check, and so does a C-API symbol the module imports that the
# library does not export.
#
#   scripts/check-python-3.14.sh PYTHON [CMAKE]
#
# PYTHON (any supported interpreter) configures the CMake build whose
# commands are taken. LORVEX_CACHE moves the cache folder (default
# ~/.cache/lorvex).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
python=${1:?usage: check-python-3.14.sh PYTHON [CMAKE]}
cmake=${2:-cmake}
cache=${LORVEX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lorvex}
dir=$cache/python-3.14-dev
work=$root/build/check-3.14
log() { echo "check-3.14: $*" >&2; }
. "$here/debian-archive.sh"

debs=$dir/debs
if ! ls "$debs"/libpython3.14-dev_*.deb "$debs"/libpython3.14_*.deb >/dev/null 2>&1; then
  uri=$(debian_archive_uri) || { log "cannot tell which Debian archive this machine uses"; exit 1; }
  log "looking for libpython3.14-dev in $uri (forky, sid)"
  debian_apt "$dir/apt" "deb $uri forky main" "deb $uri sid main"
  rm -rf "$debs"
  mkdir -p "$debs"
  for version in $(debian_versions libpython3.14-dev); do
    if (cd "$debs" && apt-get "${apt_opts[@]}" download "libpython3.14-dev=$version" "libpython3.14=$version" >&2); then
      break
    fi
    log "libpython3.14-dev $version is listed but not served; trying an older one"
    rm -f "$debs"/*.deb
  done
  ls "$debs"/libpython3.14-dev_*.deb >/dev/null 2>&1 || { log "no libpython3.14-dev could be downloaded"; exit 1; }
  rm -rf "$dir/apt"
fi
deb=$(ls "$debs"/libpython3.14-dev_*.deb)
version=${deb##*/libpython3.14-dev_}; version=${version%_*.deb}
rm -rf "$dir/root"
for d in "$debs"/*.deb; do dpkg-deb -x "$d" "$dir/root"; done
libpython=$(ls "$dir"/root/usr/lib/*/libpython3.14.so.1.0)
log "CPython 3.14 headers and library of Debian's libpython3.14-dev $version"

# The project's own commands, from a CMake build for PYTHON.
"$cmake" -S "$root" -B "$work/cmake" -DPython_EXECUTABLE="$python" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DLORVEX_NATIVE_TESTS=OFF >/dev/null
"$cmake" --build "$work/cmake" -j "$(nproc 2>/dev/null || echo 2)" --target lorvex_store >/dev/null

"$python" - "$work/cmake" "$dir/root" "$libpython" "$root/src/module/exports.map" <<'PY'
import json, os, re, shlex, subprocess, sys, sysconfig
from concurrent.futures import ThreadPoolExecutor

build, deb_root, libpython, exports = sys.argv[1:]
ours = sysconfig.get_paths()["include"]
include = [os.path.join(deb_root, "usr", "include", "python3.14"), os.path.join(deb_root, "usr", "include")]
out_dir = os.path.join(build, "check-3.14")
os.makedirs(out_dir, exist_ok=True)

def retarget(entry):
    argv = shlex.split(entry["command"])
    at = argv.index(ours)
    assert argv[at - 1] in ("-isystem", "-I"), argv
    argv[at - 1:at + 1] = [x for path in include for x in ("-isystem", path)]
    obj = os.path.join(out_dir, os.path.basename(entry["file"]) + ".o")
    argv[argv.index("-o") + 1] = obj
    return argv, obj

module = [e for e in json.load(open(os.path.join(build, "compile_commands.json")))
          if "/lorvex.dir/" in e["command"]]
jobs = [retarget(e) for e in module]
def compile_one(job):
    done = subprocess.run(job[0], cwd=build, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return done.returncode, done.stdout.decode("utf-8", "replace")
with ThreadPoolExecutor(os.cpu_count() or 2) as pool:
    results = list(pool.map(compile_one, jobs))
said = "".join(text for _, text in results)
if said or any(code for code, _ in results):
    sys.stdout.write(said)
    sys.exit("check-3.14: the module does not compile cleanly against 3.14's headers")
print("check-3.14: %d sources compiled with the project's flags, no warnings" % len(jobs), file=sys.stderr)

so = os.path.join(out_dir, "lorvex.cpython-314-x86_64-linux-gnu.so")
link = ["c++", "-shared", "-fPIC", "-o", so] + [obj for _, obj in jobs] + [
    os.path.join(build, "liblorvex_store.a"), "-Wl,--version-script=" + exports,
    "-Wl,--no-undefined", libpython]
done = subprocess.run(link, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
if done.returncode:
    sys.stdout.write(done.stdout.decode("utf-8", "replace"))
    sys.exit("check-3.14: the module does not link against libpython3.14 with no symbol undefined")

def symbols(path, which):
    listing = subprocess.run(["nm", "-D", which, path], stdout=subprocess.PIPE, check=True).stdout.decode()
    return {line.split()[-1].split("@")[0] for line in listing.splitlines() if line.strip()}
imported = {s for s in symbols(so, "--undefined-only") if re.match(r"_?Py", s)}
exported = symbols(libpython, "--defined-only")
missing = sorted(imported - exported)
if missing:
    sys.exit("check-3.14: libpython3.14 does not export %s" % ", ".join(missing))
print("check-3.14: linked; all %d C-API symbols the module imports are exported by libpython3.14"
      % len(imported), file=sys.stderr)
PY
