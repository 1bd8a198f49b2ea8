"""Instructions per operation, counted by callgrind: figures that do not drift with the machine's load.

    python bench/instructions.py            runs the count under valgrind and prints the table
    python bench/instructions.py --child    (under callgrind) the counted runs themselves

Each figure is counted over N and over 2N operations with the same fixed
setup (stores filled and inputs made beforehand, outside the count), and the
difference is divided by N: what one operation costs, with the fixed costs of
a run (the call into the loop, a first allocation) cancelled out. Only the
loop inside lorvex_floor.counted_call is counted (callgrind's
--toggle-collect), and each counted call is dumped on its own
(--dump-after), so one process under valgrind makes every count. The larger
run is made once first, its count unused, with the interpreter's arenas kept
(keep_arenas): lazily made state is then in place, and the heap already has
the room either count needs, so that neither subject pays for growing it and
the order of the subjects changes nothing.

Inserts run with the cyclic GC at its defaults (neither subject allocates a
tracked object there); reads run with gc disabled, as the timed anchors do:
what the collector adds to a read is the GC table's figure. A get_all's
result is released after the count, as the timed reads drop theirs outside
the clock; the page walk lets each page go inside it, as a user's walk does.

The loop is part of every figure (`for entry in entries: db.insert_data(entry)`),
as a user's loop is; the bare loop's own count is printed beside it.
"""

import glob
import itertools
import json
import marshal
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import datasets  # noqa: E402

COUNTED = "lorvex_floor_counted_call"
PAGE_LEN = 10
SUBJECTS = ("lorvex", "floor")
# Operations per count (N); the second count runs 2N. Entries of (a) and (b)
# hold 160 cells, of (c) 16 cells of 1-4 KiB, of (d) one cell.
N = {"a": 100, "b": 100, "c": 800, "d": 5000, "l": 100, "j": 100, "e": 100, "get_len": 5000}
POOL = 200
# (dataset, op): what one operation is divided into for the figure.
FIGURES = (
    ("d", "insert", "call"),
    ("a", "insert", "cell"),
    ("a", "get_all", "cell"),
    ("a", "walk", "cell"),
    ("b", "insert", "cell"),
    ("b", "get_all", "cell"),
    ("c", "insert", "cell"),
    ("c", "get_all", "cell"),
    ("l", "insert", "cell"),
    ("l", "get_all", "cell"),
    ("l", "walk", "cell"),
    ("j", "insert", "cell"),
    ("j", "get_all", "cell"),
    ("j", "walk", "cell"),
    ("e", "insert", "cell"),
    ("e", "get_all", "cell"),
    ("e", "walk", "cell"),
)
TITLE = {"insert": "insert_data", "get_all": "get_all", "walk": "page walk"}


def valgrind():
    return shutil.which("valgrind")


# ---------------------------------------------------------------------------
# The child: under callgrind, makes the counted calls and prints their labels.


def child(pools_path):
    import gc
    import marshal

    import lorvex
    import lorvex_floor

    def fresh(value):
        # New str objects, with no UTF-8 form cached in them yet, as a user's
        # freshly read text: a cell that a run before had encoded would make
        # the next subject's insert cheaper than a user's. Version 2 writes
        # no back-references, so no two cells share an object.
        return marshal.loads(marshal.dumps(value, 2))

    def make(subject):
        return lorvex.Database() if subject == "lorvex" else lorvex_floor.Store()

    lorvex_floor.keep_arenas()
    labels = []
    with open(pools_path, "rb") as f:
        pools = marshal.load(f)
    cells = {name: [datasets.cell_count(e) for e in pool] for name, pool in pools.items()}
    out = {"cells": {}, "n": N}
    for name, op, unit in FIGURES:
        n = N[name]
        pool = pools[name]
        inputs = {k: [pool[i % POOL] for i in range(k * n)] for k in (1, 2)}
        out["cells"][name] = {k: sum(cells[name][i % POOL] for i in range(k * n)) for k in (1, 2)}
        for subject in SUBJECTS:
            if op == "insert":
                def runner(k, subject=subject):
                    entries = fresh(inputs[k])
                    insert = make(subject).insert_data

                    def run():
                        for entry in entries:
                            insert(entry)
                    return run
            else:
                stores = {}
                for k in (1, 2):
                    stores[k] = make(subject)
                    for entry in fresh(inputs[k]):
                        stores[k].insert_data(entry)

                if op == "get_all":
                    def runner(k, stores=stores):
                        return stores[k].get_all
                else:
                    def runner(k, stores=stores):
                        show = stores[k].get_show_data
                        pages = range((len(inputs[k]) + PAGE_LEN - 1) // PAGE_LEN)

                        def run():
                            for page in pages:
                                show(page, PAGE_LEN)
                        return run
            if op != "insert":
                gc.disable()
            lorvex_floor.counted_call(runner(2))
            labels.append([name, op, subject, "warm"])
            for k in (1, 2):
                # A fresh run object each time: the store an insert fills is made here,
                # outside the count.
                run = runner(k)
                lorvex_floor.counted_call(run)
                labels.append([name, op, subject, k])
                del run
            gc.enable()

    # get_len on an empty and on a full store, the floor's, and the bare loop.
    n = N["get_len"]
    full = lorvex.Database()
    floor = lorvex_floor.Store()
    for entry in pools["a"]:
        full.insert_data(entry)
        floor.insert_data(entry)
    subjects = {"lorvex empty": lorvex.Database().get_len, "lorvex full": full.get_len,
                "floor": floor.get_len, "len()": [].__len__, "loop": None}
    for label, fn in subjects.items():
        def runner(k, fn=fn):
            count_ = k * n
            if fn is None:
                def run():
                    for _ in itertools.repeat(None, count_):
                        pass
            else:
                def run():
                    for _ in itertools.repeat(None, count_):
                        fn()
            return run
        lorvex_floor.counted_call(runner(1))
        labels.append(["get_len", label, "", "warm"])
        for k in (1, 2):
            lorvex_floor.counted_call(runner(k))
            labels.append(["get_len", label, "", k])
    out["labels"] = labels
    print(json.dumps(out))


# ---------------------------------------------------------------------------
# The parent: runs the child under callgrind and turns the dumps into figures.


def dump_totals(folder):
    """The dumps' totals in the order they were made."""
    numbered = []
    for path in glob.glob(os.path.join(folder, "cg.*.*")):
        serial = int(path.rsplit(".", 1)[1])
        with open(path) as f:
            match = re.search(r"^totals:\s*(\d+)", f.read(), re.M)
        numbered.append((serial, int(match.group(1)) if match else 0))
    return [total for _, total in sorted(numbered)]


def run():
    """{"figures": {(dataset, op): {subject: Ir per unit}}, "get_len": {...}}; {"valgrind": None} without it."""
    tool = valgrind()
    if tool is None:
        return {"valgrind": None}
    env = dict(os.environ, PYTHONHASHSEED="0")
    with tempfile.TemporaryDirectory() as folder:
        # The inputs are made here, at full speed, not under valgrind.
        pools_path = os.path.join(folder, "pools.marshal")
        with open(pools_path, "wb") as f:
            marshal.dump({name: datasets.Maker(name).entries(POOL) for name in "abcdlje"}, f)
        cmd = [tool, "--tool=callgrind", "--collect-atstart=no", "--toggle-collect=" + COUNTED,
               "--dump-after=" + COUNTED, "--callgrind-out-file=" + os.path.join(folder, "cg.%p"),
               sys.executable, os.path.abspath(__file__), "--child", pools_path]
        proc = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True)
        if proc.returncode != 0:
            raise RuntimeError("callgrind run failed:\n" + proc.stderr[-3000:])
        out = json.loads(proc.stdout.strip().splitlines()[-1])
        totals = dump_totals(folder)
    labels = out["labels"]
    if len(totals) != len(labels):
        raise RuntimeError("callgrind made %d dumps for %d counted calls" % (len(totals), len(labels)))
    counts = {}
    for label, total in zip(labels, totals):
        *key, k = label
        if k != "warm":
            counts.setdefault(tuple(key), {})[k] = total
    figures = {}
    for name, op, unit in FIGURES:
        n = N[name]
        divide = n if unit == "call" else out["cells"][name]["2"] - out["cells"][name]["1"]
        figures[(name, op)] = {"unit": unit}
        for subject in SUBJECTS:
            c = counts[(name, op, subject)]
            figures[(name, op)][subject] = (c[2] - c[1]) / divide
    n = N["get_len"]
    get_len = {label: (c[2] - c[1]) / n for (kind, label, _), c in counts.items() if kind == "get_len"}
    return {"figures": figures, "get_len": get_len, "valgrind": tool}


def per_entry(dataset):
    return {"a": 160, "b": 160, "c": 16, "d": 1, "l": 160, "j": 160, "e": 160}[dataset]


def report(say, counts):
    if counts.get("valgrind") is None:
        say("Instruction counts skipped: valgrind is not installed (scripts/install-deps.sh --valgrind).")
        say("")
        return
    say("Instructions per operation (callgrind Ir, the count over 2N operations less the count over N,")
    say("divided by N; the loop is included, as in a user's loop). Inserts with the GC at its defaults,")
    say("reads with gc disabled.")
    say("")
    head = "%-3s %-12s %-6s %12s %12s %8s" % ("set", "operation", "per", "lorvex Ir", "floor Ir", "x floor")
    say(head)
    say("-" * len(head))
    for (name, op), f in counts["figures"].items():
        say("%-3s %-12s %-6s %12.1f %12.1f %8.2f" % (name, TITLE[op], f["unit"], f["lorvex"], f["floor"],
                                                   f["lorvex"] / f["floor"]))
    g = counts["get_len"]
    say("")
    say("get_len, Ir per call with its loop (the bare loop alone %.1f): empty store %.1f, full store %.1f;"
        % (g["loop"], g["lorvex empty"], g["lorvex full"]))
    say("  the floor's get_len %.1f, builtin len() %.1f. The worse get_len x the floor's, loop taken off, %.2f"
        % (g["floor"], g["len()"], worse_get_len(counts)))
    say("")


def worse_get_len(counts):
    """The worse store's get_len against the floor's, the bare loop's own count taken off both."""
    g = counts["get_len"]
    return (max(g["lorvex empty"], g["lorvex full"]) - g["loop"]) / (g["floor"] - g["loop"])


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2])
    else:
        lines = []
        counts = run()
        report(lines.append, counts)
        print("\n".join(lines))
