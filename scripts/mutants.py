"""The mutation run: plausible faults, planted one at a time in a scratch
copy of the project, each of which the tests must catch.

    python scripts/mutants.py --python PYTHON [--jobs N] [--only NAME ...] [--list]

The scratch copy (the files git tracks, as they are in the working tree) is
made in build/mutants-<version>, built once, then for each mutant: the
fault is written into its file, the module is built again (only what the
change touches is recompiled), the tests named for it run, and the file is
put back. A mutant survives when those tests pass. Every survivor is
printed, and so is every mutant whose text is no longer found where it was
planted (the code moved on: the list needs mending); either makes the run
fail. A fault that the tests miss once found goes into this list, with the
test that now catches it.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Mutant:
    def __init__(self, name, path, changes, tests, versions=None):
        self.name = name
        self.path = path  # relative to the project
        self.changes = changes  # [(text as it is, text with the fault)]
        self.tests = tests  # pytest arguments
        self.versions = versions  # (lowest, highest) (major, minor) it is compiled for, or None


TEXT_TESTS = ["tests/module/test_text.py"]
COLLECTOR_TESTS = ["tests/module/test_collector.py"]
EXTRAS_TESTS = ["tests/extras/test_store_file.py"]

MUTANTS = [
    # The six faults that the tests once missed.
    Mutant("U+0800 encoded as two bytes", "src/boundary/to_native.cpp",
           [("    if (code_point < 0x800) {", "    if (code_point <= 0x800) {")], TEXT_TESTS),
    Mutant("exact list rows released before the call returns", "src/boundary/to_native.cpp",
           [("    if (!PyTuple_CheckExact(object) && !PyUnicode_CheckExact(object)) {",
             "    if (!PyTuple_CheckExact(object) && !PyUnicode_CheckExact(object) && !PyList_CheckExact(object)) {"),
            ("    if (!inert || !converted) temporaries.keep(std::move(row));",
             "    if ((!inert || !converted) && !PyList_CheckExact(object)) temporaries.keep(std::move(row));")],
           ["tests/reliability/test_temporaries.py"]),
    Mutant("lone-surrogate error made from the whole str", "src/boundary/to_native.cpp",
           [("            return lone_surrogate(code_point);",
             "            return [&] { Py_ssize_t whole = 0; (void)PyUnicode_AsUTF8AndSize(text, &whole);"
             " return fetch_error(); }();")], TEXT_TESTS),
    Mutant("U+DFFF not taken for a surrogate", "src/boundary/to_native.cpp",
           [("code_point >= 0xD800 && code_point <= 0xDFFF", "code_point >= 0xD800 && code_point < 0xDFFF")],
           TEXT_TESTS),
    Mutant("list and tuple subclasses taken by the plain-table path", "src/boundary/plain_table.hpp",
           [("    if (type == &PyList_Type) [[likely]] {", "    if (PyList_Check(sequence)) [[likely]] {"),
            ("    if (type != &PyTuple_Type) return false;", "    if (!PyTuple_Check(sequence)) return false;"),
            ("                const bool list = PyList_CheckExact(row);",
             "                const bool list = PyList_Check(row);")],
           ["tests/module/test_conversion.py", "-k", "own_iteration"]),
    Mutant("a read re-enables a collector the caller disabled (3.8, 3.9)", "src/boundary/to_python.cpp",
           [("    return std::exchange(*lorvex_collector_switch(), 0) != 0;",
             "    *lorvex_collector_switch() = 0;\n    return true;")], COLLECTOR_TESTS, versions=((3, 8), (3, 9))),
    Mutant("a read re-enables a collector the caller disabled (3.10, 3.11)", "src/boundary/to_python.cpp",
           [("    return PyGC_Disable() != 0;", "    (void)PyGC_Disable();\n    return true;")],
           COLLECTOR_TESTS, versions=((3, 10), (3, 11))),
    Mutant("a failed tuple row released before the call returns", "src/boundary/to_native.cpp",
           [("    if (!inert || !converted) temporaries.keep(std::move(row));",
             "    if (!inert) temporaries.keep(std::move(row));")],
           ["tests/reliability/test_temporaries.py"]),
    # Likely ones: boundaries of the encoding, the store's blocks and pages.
    Mutant("U+10000 encoded as three bytes", "src/boundary/to_native.cpp",
           [("    if (code_point < 0x10000) {", "    if (code_point <= 0x10000) {")], TEXT_TESTS),
    Mutant("U+0080 marked as ASCII", "src/boundary/to_native.cpp",
           [("encode_utf8(code_point, utf8)), code_point < 0x80);", "encode_utf8(code_point, utf8)), code_point <= 0x80);")],
           TEXT_TESTS),
    Mutant("a 64-byte cell's length in one byte", "src/store/packed_entry.hpp",
           [("        if (size < 64) [[likely]]", "        if (size <= 64) [[likely]]")], TEXT_TESTS),
    Mutant("the index's first page grows past its size", "src/store/offset_index.cpp",
           [("    if (capacity_ < page_size) {", "    if (capacity_ <= page_size) {")],
           ["tests/module/test_store_semantics.py", "-k", "index_pages"]),
    Mutant("a page that starts at the end is a failure", "src/store/entry_store.cpp",
           [("        if (start > count) return", "        if (start >= count) return")],
           ["tests/module/test_store_semantics.py"]),
    # A borrow check skipped: a write taken while reads hold the flag.
    Mutant("an exclusive borrow ignores shared ones", "src/boundary/borrow.hpp",
           [("            if (word != 0) return false;", "            if (word == exclusive) return false;")],
           ["tests/module/test_methods.py"]),
    # An error path that forgets to resume the collector it paused.
    Mutant("a failed read leaves the collector paused", "src/boundary/to_python.cpp",
           [("        if (std::exchange(paused_, false)) resume_collector();\n        api_call_failed();",
             "        paused_ = false;\n        api_call_failed();")],
           COLLECTOR_TESTS, versions=((3, 8), (3, 11))),
    # The panic report and import.
    Mutant("a report waits for room with the interpreter lock held", "src/boundary/panic.cpp",
           [("    PyThreadState* const saved = may_let_lock_go() ? PyEval_SaveThread() : nullptr;",
             "    PyThreadState* const saved = nullptr;")],
           ["tests/module/test_failures.py", "-k", "drained"]),
    Mutant("an interrupt does not end a report's wait", "src/boundary/panic.cpp",
           [("            if (written < 0 && errno == EINTR) return false;",
             "            if (written < 0 && errno == EINTR) continue;")],
           ["tests/module/test_failures.py", "-k", "interrupt"]),
    Mutant("a subinterpreter makes the classes on 3.12", "src/module/init.cpp",
           [("    if (here == PyInterpreterState_Main()) return nullptr;", "    return nullptr;")],
           ["tests/packaging/test_limits.py", "-k", "subinterpreter"], versions=((3, 12), (3, 12))),
    # The companion's files.
    Mutant("load reads a page's declared length before checking it", "python/lorvex_extras/_store_file.py",
           [("        if left is not None and size > left:", "        if False:")], EXTRAS_TESTS),
    Mutant("load takes any shape lorvex takes", "python/lorvex_extras/_store_file.py",
           [("            if not _is_table_of_text(entry):", "            if False:")], EXTRAS_TESTS),
    Mutant("save leaves the temporary file's permissions", "python/lorvex_extras/_store_file.py",
           [("            os.fchmod(out.fileno(), _mode_for(path))\n", "")], EXTRAS_TESTS),
    Mutant("save writes to a name of its own choosing", "python/lorvex_extras/_store_file.py",
           [("    descriptor, partial = tempfile.mkstemp(",
             "    partial = \"%s.%d.partial\" % (path, os.getpid())\n"
             "    descriptor = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)\n"
             "    _unused = dict(")], EXTRAS_TESTS),
]


def run(argv, cwd, **kwargs):
    return subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)


def version_of(python):
    out = subprocess.run([python, "-c", "import sys; print(*sys.version_info[:2])"],
                         stdout=subprocess.PIPE, check=True).stdout.split()
    return int(out[0]), int(out[1])


def make_scratch(python, jobs, scratch):
    """The tracked files as they are now, and the module built from them."""
    files = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=ROOT, stdout=subprocess.PIPE,
                           check=True).stdout.decode().split("\0")
    for name in filter(None, files):
        source = os.path.join(ROOT, name)
        if not os.path.isfile(source):
            continue  # deleted in the working tree
        target = os.path.join(scratch, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(source, "rb") as given:
            data = given.read()
        if not os.path.exists(target) or open(target, "rb").read() != data:
            shutil.copy2(source, target)
    venv = os.path.join(scratch, ".venv")
    if not os.path.lexists(venv):
        os.symlink(os.path.join(ROOT, ".venv"), venv)
    return build(python, jobs, scratch)


def build(python, jobs, scratch):
    done = run(["make", "build", "PYTHON=" + python, "JOBS=%d" % jobs], scratch)
    return done.returncode == 0, done.stdout.decode(errors="replace")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--only", nargs="*", help="run only the mutants whose names contain one of these")
    parser.add_argument("--list", action="store_true", help="list the mutants and stop")
    args = parser.parse_args()

    version = version_of(args.python)
    chosen = [m for m in MUTANTS
              if (m.versions is None or m.versions[0] <= version <= m.versions[1])
              and (not args.only or any(word in m.name for word in args.only))]
    if args.list:
        for mutant in chosen:
            print("%-60s %s" % (mutant.name, mutant.path))
        return 0

    tag = subprocess.run([args.python, "-c", "import sysconfig, sys; print('%d.%d%s' % (*sys.version_info[:2], "
                          "'t' if sysconfig.get_config_var('Py_GIL_DISABLED') else ''))"],
                         stdout=subprocess.PIPE, check=True).stdout.decode().strip()
    scratch = os.path.join(ROOT, "build", "mutants-" + tag)
    os.makedirs(scratch, exist_ok=True)
    print("mutants: scratch copy in %s, CPython %s, %d mutants" % (scratch, tag, len(chosen)), flush=True)
    built, log = make_scratch(args.python, args.jobs, scratch)
    if not built:
        print(log)
        print("mutants: the unchanged copy does not build")
        return 2
    env = dict(os.environ, PYTHONPATH=os.path.join(scratch, "build"))
    env.pop("LORVEX_BACKTRACE", None)
    tester = os.path.join(scratch, ".venv", tag, "bin", "python")

    # The tests named must pass on the unchanged copy, or a kill means nothing.
    failing = []
    for tests in sorted({tuple(m.tests) for m in chosen}):
        baseline = run([tester, "-m", "pytest", "-x", "-q", "-p", "no:cacheprovider"] + list(tests), scratch, env=env)
        if baseline.returncode != 0:
            failing.append(tests)
            print("BASELINE  fails without any mutant: %s\n%s" % (" ".join(tests),
                                                                 baseline.stdout.decode(errors="replace")[-3000:]))
    if failing:
        return 2

    survivors, stale, broken = [], [], []
    for mutant in chosen:
        path = os.path.join(scratch, mutant.path)
        with open(path) as source:
            original = source.read()
        mutated = original
        for before, after in mutant.changes:
            if mutated.count(before) != 1:
                break
            mutated = mutated.replace(before, after)
        else:
            before = None
        if before is not None:
            stale.append(mutant)
            print("STALE     %s: %r is not found once in %s" % (mutant.name, before.strip(), mutant.path), flush=True)
            continue
        started = time.monotonic()
        try:
            with open(path, "w") as source:
                source.write(mutated)
            built, log = build(args.python, args.jobs, scratch)
            if not built:
                broken.append(mutant)
                print("NO BUILD  %s\n%s" % (mutant.name, log[-3000:]), flush=True)
                continue
            tested = run([tester, "-m", "pytest", "-x", "-q", "-p", "no:cacheprovider"] + mutant.tests,
                         scratch, env=env)
        finally:
            with open(path, "w") as source:
                source.write(original)
        verdict = "SURVIVED" if tested.returncode == 0 else "killed"
        if tested.returncode == 0:
            survivors.append(mutant)
        print("%-9s %s (%.0f s)" % (verdict, mutant.name, time.monotonic() - started), flush=True)
    build(args.python, args.jobs, scratch)  # leave the copy built as it is

    print()
    print("mutants: %d run, %d killed, %d survived, %d stale, %d did not build"
          % (len(chosen) - len(stale) - len(broken), len(chosen) - len(stale) - len(broken) - len(survivors),
             len(survivors), len(stale), len(broken)))
    for mutant in survivors:
        print("  survived: %s (%s; tests: %s)" % (mutant.name, mutant.path, " ".join(mutant.tests)))
    return 1 if survivors or stale or broken else 0


if __name__ == "__main__":
    sys.exit(main())
