"""Checks what the sdist and each wheel made by scripts/build-wheels.sh hold:
one extension with the SOABI of the wheel's own tag, the stub package, the
companion package as in the tree, the licence, and the metadata, and nothing
else (auditwheel grafts no library into a wheel that needs none).

    python scripts/check-wheel.py --plat PLATFORM SDIST WHEEL...
"""
import argparse
import re
import sys
import tarfile
import zipfile
from email.parser import Parser
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TREE_FILES = {
    "lorvex-stubs/__init__.pyi": ROOT / "stubs" / "lorvex-stubs" / "__init__.pyi",
    "lorvex_extras/__init__.py": ROOT / "python" / "lorvex_extras" / "__init__.py",
    "lorvex_extras/_store_file.py": ROOT / "python" / "lorvex_extras" / "_store_file.py",
    "lorvex_extras/py.typed": ROOT / "python" / "lorvex_extras" / "py.typed",
}
# Which Python 3 minor versions a wheel of the tag "cp3X" is tested on and says so.
WHEEL_NAME = re.compile(
    r"^lorvex-(?P<version>[^-]+)-cp3(?P<minor>\d+)-cp3(?P=minor)(?P<t>t?)-(?P<plat>[^-]+)\.whl$")


def metadata_problems(text, where):
    meta = Parser().parsestr(text)
    problems = []
    if tuple(int(p) for p in meta["Metadata-Version"].split(".")) < (2, 4):
        problems.append("%s: Metadata-Version %s predates licence expressions" % (where, meta["Metadata-Version"]))
    for field, want in (("Name", "lorvex"), ("License-Expression", "MIT"), ("License-File", "LICENSE"),
                        ("Requires-Python", ">=3.8")):
        if meta[field] != want:
            problems.append("%s: %s is %r, not %r" % (where, field, meta[field], want))
    if any(c.startswith("License ::") for c in meta.get_all("Classifier") or []):
        problems.append("%s: a licence classifier beside the licence expression" % where)
    # The long description: the users' half of the README, from its start
    # to the limits, without the developers' half.
    description = meta.get_payload()
    for heading in ("# lorvex", "## Install", "## Quick start", "## API", "## Errors", "## Limits"):
        if "\n%s\n" % heading not in "\n" + description:
            problems.append("%s: the long description lacks %r" % (where, heading))
    for heading in ("## Set-up", "## Supported versions", "## Packaging checks", "## Layout"):
        if "\n%s\n" % heading in description:
            problems.append("%s: the long description holds the developers' %r" % (where, heading))
    return meta, problems


def wheel_problems(path, plat):
    match = WHEEL_NAME.match(path.name)
    if not match:
        return ["%s: not a CPython wheel name" % path.name]
    minor, threaded = match["minor"], match["t"]
    problems = []
    if plat not in match["plat"].split("."):
        problems.append("%s: platform tag %s lacks %s" % (path.name, match["plat"], plat))
    info = "lorvex-%s.dist-info/" % match["version"]
    extension = "lorvex.cpython-3%s%s-%s-linux-gnu.so" % (minor, threaded, plat.split("_", 1)[1])
    with zipfile.ZipFile(str(path)) as wheel:
        # auditwheel writes entries for the folders too.
        names = {n for n in wheel.namelist() if not n.endswith("/")}
        wanted = set(TREE_FILES) | {extension} | {info + n for n in ("METADATA", "WHEEL", "RECORD", "licenses/LICENSE")}
        if names != wanted:
            problems.append("%s: holds %s; lacks %s" % (
                path.name, sorted(names - wanted) or "nothing else", sorted(wanted - names) or "nothing"))
        for name, source in TREE_FILES.items():
            if name in names and wheel.read(name) != source.read_bytes():
                problems.append("%s: %s differs from the tree's" % (path.name, name))
        if info + "licenses/LICENSE" in names and wheel.read(info + "licenses/LICENSE") != (ROOT / "LICENSE").read_bytes():
            problems.append("%s: the licence differs from the tree's LICENSE" % path.name)
        if info + "METADATA" in names:
            meta, found = metadata_problems(wheel.read(info + "METADATA").decode("utf-8"), path.name)
            problems += found
            tested = "Programming Language :: Python :: 3.%s" % minor
            if tested not in (meta.get_all("Classifier") or []):
                problems.append("%s: no classifier %r" % (path.name, tested))
        if info + "WHEEL" in names:
            wheel_meta = Parser().parsestr(wheel.read(info + "WHEEL").decode("utf-8"))
            if wheel_meta["Root-Is-Purelib"] != "false":
                problems.append("%s: Root-Is-Purelib is not false" % path.name)
    return problems


def sdist_problems(path):
    problems = []
    with tarfile.open(str(path)) as archive:
        top = archive.getnames()[0].split("/")[0]
        members = {n.split("/", 1)[1] for n in archive.getnames() if "/" in n}
        needed = {"LICENSE", "pyproject.toml", "CMakeLists.txt", "README.md", "PKG-INFO",
                  "packaging/libstdcxx_compat.cpp", "src/module/exports.map",
                  "stubs/lorvex-stubs/__init__.pyi"} | {"python/" + n for n in TREE_FILES if n.startswith("lorvex_extras/")}
        if needed - members:
            problems.append("%s: lacks %s" % (path.name, sorted(needed - members)))
        stray = sorted(m for m in members if m.startswith(("build/", ".venv/", "dist/")))
        if stray:
            problems.append("%s: holds %s" % (path.name, stray[:5]))
        if "PKG-INFO" in members:
            text = archive.extractfile(top + "/PKG-INFO").read().decode("utf-8")
            problems += metadata_problems(text, path.name)[1]
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plat", required=True)
    parser.add_argument("sdist", type=Path)
    parser.add_argument("wheels", type=Path, nargs="+")
    args = parser.parse_args()
    problems = sdist_problems(args.sdist)
    for wheel in args.wheels:
        problems += wheel_problems(wheel, args.plat)
    for problem in problems:
        print("check-wheel: " + problem, file=sys.stderr)
    if problems:
        return 1
    print("check-wheel: the sdist and %d wheels hold what they should" % len(args.wheels), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
