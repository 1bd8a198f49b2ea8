"""lorvex against its anchors: time per cell, memory per cell, and ratios.

    python bench/run.py [--svg PATH] [--json PATH] [--rounds N] [--datasets abcd] [--no-memory] [--no-gc]
                        [--no-instructions] [--scale]

Needs `lorvex` and the benchmark's `lorvex_floor` on the path (`make bench`
sets both up). First, side by side since none of them is a time: memory per
entry and cell (memory.py), memory per entry under threads
(thread_memory.py) and instructions per operation under callgrind
(instructions.py, when valgrind is installed). Then the reads as users run
them, with the cyclic GC at its defaults against gc disabled and against gc
disabled plus one young collection, on stores of 10^4 and 10^5 entries
(gc_cost.py). Then the subjects, on datasets (a)-(d) of datasets.py:

  lorvex   the module
  floor    lorvex_floor.Store: the least work an extension can do (floor.c)
  marshal  insert_data: marshal.dumps of each entry; reads: marshal.loads of
           the whole dataset, or of each page, dumped once beforehand; all
           on a copy whose every str is fresh, as lorvex's are
  pickle5  the same with pickle protocol 5
  pystore  a pure-Python store with the same copy semantics (pystore.py);
           its reads copy lists but share the immutable str objects

Timing runs in this process: every subject and operation is interleaved
round by round, warm (one round per place in the subjects' rotation is run
and dropped first), with the cyclic garbage collector off, and the median
of the rounds is kept; ratios are the medians of ratios taken within each
round. Memory is measured in a fresh child process per subject and dataset
(memory.py). Wide-cell inserts into a new store per round, at 120 and 600
entries, run in a child each with the C library's memory settings as users
have them (wide.py). --scale then runs the 10^7-entry scaling run (scale.py) in a
child of its own.

This machine's speed drifts between runs, and its first-touch page faults
are expensive: compare ratios within one run rather than absolute figures
across runs. Freed memory is kept for reuse here (pymalloc arenas are cached
and glibc is told not to trim or unmap), so that a round does not pay for
page faults that the round before it already paid.
"""

import argparse
import concurrent.futures
import ctypes
import gc
import itertools
import json
import marshal
import os
import pickle
import platform
import statistics
import subprocess
import sys
import sysconfig
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import datasets  # noqa: E402
import gc_cost  # noqa: E402
import instructions  # noqa: E402
import lorvex  # noqa: E402
import lorvex_floor  # noqa: E402
import svg  # noqa: E402
import thread_memory  # noqa: E402
from pystore import PyStore  # noqa: E402

PAGE_LEN = 10
SUBJECTS = ("lorvex", "floor", "marshal", "pickle5", "pystore")
OPS = ("insert", "get_all", "walk")
TITLE = {"insert": "insert_data", "get_all": "get_all", "walk": "page walk"}
OP_TITLE = {"insert": "insert_data", "get_all": "get_all", "walk": "page walk (get_show_data p, 10)"}
# Entries per dataset for timing and for memory: each timed operation takes
# some milliseconds, long enough for the clock and short enough for a quick run.
TIME_ENTRIES = {"a": 4000, "b": 4000, "c": 400, "d": 100000, "l": 4000, "j": 4000, "e": 4000}
MEMORY_ENTRIES = {"a": 5000, "b": 5000, "c": 500, "d": 200000, "l": 5000, "j": 5000, "e": 5000}
# Datasets whose inserts are timed on new str objects each round.
FRESH_TEXT = "blje"
# Wide-cell inserts into a new store per round (wide.py): one 4 MiB block's
# worth of entries, and five.
WIDE_ENTRIES = (120, 600)

M_TRIM_THRESHOLD, M_TOP_PAD, M_MMAP_THRESHOLD = -1, -2, -3
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
# Rounds run and dropped before the timed ones: one for every place in the
# rotation of the subjects. The heap reaches its high-water mark only once
# every subject has followed every other; one warm round left some of the
# first timed rounds paying first-touch page faults (500-700 on (c)'s
# insert, a third of a round's time), which then decided the spread.
WARM_ROUNDS = len(SUBJECTS)


def keep_freed_memory():
    libc = ctypes.CDLL("libc.so.6")
    libc.mallopt(M_MMAP_THRESHOLD, 32 << 20)  # glibc's upper limit
    libc.mallopt(M_TRIM_THRESHOLD, ctypes.c_int(2**31 - 1))
    libc.mallopt(M_TOP_PAD, 16 << 20)
    lorvex_floor.keep_arenas()


class Fixture:
    """One dataset, the stores filled with it, and the anchors' blobs."""

    def __init__(self, name):
        self.name = name
        self.entries = datasets.Maker(name).entries(TIME_ENTRIES[name])
        self.cells = sum(datasets.cell_count(e) for e in self.entries)
        self.utf8 = sum(datasets.utf8_size(e) for e in self.entries)
        self.pages = (len(self.entries) + PAGE_LEN - 1) // PAGE_LEN
        self.stores = {"lorvex": lorvex.Database(), "floor": lorvex_floor.Store(), "pystore": PyStore()}
        for store in self.stores.values():
            for entry in self.entries:
                store.insert_data(entry)
        # The anchors work on a copy of their own whose every str is fresh:
        # cells shared with the pure-Python store would send marshal down its
        # slower path for shared objects (and its loads down the path for
        # back-references), which lorvex never takes.
        def fresh(value):
            return marshal.loads(marshal.dumps(value))

        self.fresh = fresh(self.entries)
        pages = [fresh(self.entries[p * PAGE_LEN:(p + 1) * PAGE_LEN]) for p in range(self.pages)]
        self.blobs = {
            "marshal": (marshal.dumps(self.fresh), [marshal.dumps(p) for p in pages]),
            "pickle5": (pickle.dumps(self.fresh, 5), [pickle.dumps(p, 5) for p in pages]),
        }
        del pages
        # Fresh stores for the insert rounds, emptied between rounds.
        self.targets = {"lorvex": lorvex.Database(), "floor": lorvex_floor.Store(), "pystore": PyStore()}
        self.check()

    def check(self):
        """Every subject must give back what was stored, or its time means nothing."""
        expect = self.entries
        for subject in SUBJECTS:
            assert self.read_all(subject) == expect, subject
            pages = [x for p in range(self.pages) for x in self.read_page(subject, p)]
            assert pages == expect, subject

    def read_all(self, subject):
        if subject in self.stores:
            return self.stores[subject].get_all()
        load = marshal.loads if subject == "marshal" else pickle.loads
        return load(self.blobs[subject][0])

    def read_page(self, subject, page):
        if subject in self.stores:
            return self.stores[subject].get_show_data(page, PAGE_LEN)
        load = marshal.loads if subject == "marshal" else pickle.loads
        return load(self.blobs[subject][1][page])

    def timed(self, op, subject):
        """Nanoseconds for one run of `op`; results are dropped outside the clock."""
        clock = time.perf_counter_ns
        if op == "insert":
            entries = self.entries
            if self.name in FRESH_TEXT:
                # New str objects each round, made outside the clock: text
                # that is not ASCII caches its UTF-8 form in the str when the
                # floor (or anyone) asks for it, and a user's new text has none.
                entries = marshal.loads(marshal.dumps(entries, 2))
            if subject in self.targets:
                insert = self.targets[subject].insert_data
                t0 = clock()
                for entry in entries:
                    insert(entry)
                t1 = clock()
                self.targets[subject].clear_data()
                return t1 - t0
            dumps = marshal.dumps if subject == "marshal" else pickle.dumps
            args = () if subject == "marshal" else (5,)
            entries = self.fresh
            t0 = clock()
            out = [dumps(entry, *args) for entry in entries]
            t1 = clock()
            del out
            return t1 - t0
        if op == "get_all":
            if subject in self.stores:
                get_all = self.stores[subject].get_all
                t0 = clock()
                out = get_all()
                t1 = clock()
            else:
                load = marshal.loads if subject == "marshal" else pickle.loads
                blob = self.blobs[subject][0]
                t0 = clock()
                out = load(blob)
                t1 = clock()
            del out
            return t1 - t0
        if op == "walk":
            if subject in self.stores:
                show = self.stores[subject].get_show_data
                t0 = clock()
                for page in range(self.pages):
                    out = show(page, PAGE_LEN)
                t1 = clock()
            else:
                load = marshal.loads if subject == "marshal" else pickle.loads
                blobs = self.blobs[subject][1]
                t0 = clock()
                for blob in blobs:
                    out = load(blob)
                t1 = clock()
            del out
            return t1 - t0
        raise ValueError(op)

    def timed_copy(self):
        """ns for copying the stored cells' bytes: cell by cell, and as one block."""
        clock = time.perf_counter_ns
        t0 = clock()
        self.stores["floor"].copy_cells()
        t1 = clock()
        lorvex_floor.copy_block()
        t2 = clock()
        return t1 - t0, t2 - t1


def loop_get_len(db, n):
    for _ in itertools.repeat(None, n):
        db.get_len()


def loop_len(x, n):
    for _ in itertools.repeat(None, n):
        len(x)


def loop_empty(x, n):
    for _ in itertools.repeat(None, n):
        pass


def run_timing(names, rounds):
    fixtures = [Fixture(n) for n in names]
    times = {}  # (dataset, op, subject) -> [ns]
    copies = {n: [] for n in names if n == "c"}
    order = list(SUBJECTS)
    gc.collect()
    gc.disable()
    try:
        for r in range(WARM_ROUNDS + rounds):
            for fx in fixtures:
                for op in OPS:
                    # Rotate who goes first so that no subject always follows
                    # the same one.
                    for subject in order[r % len(order):] + order[:r % len(order)]:
                        t = fx.timed(op, subject)
                        if r >= WARM_ROUNDS:
                            times.setdefault((fx.name, op, subject), []).append(t)
                if fx.name == "c":
                    t = fx.timed_copy()
                    if r >= WARM_ROUNDS:
                        copies[fx.name].append(t)
            gc.enable()
            gc.collect()
            gc.disable()
        get_len = time_get_len(fixtures, rounds)
    finally:
        gc.enable()
    medians = {k: statistics.median(v) for k, v in times.items()}
    # Ratios are taken round by round, between runs made moments apart, so
    # that the machine's drift over the whole run cancels out.
    ratios = {}
    for (name, op, subject), samples in times.items():
        for anchor in ("floor", "marshal"):
            base = times[(name, op, anchor)]
            ratios[(name, op, subject, anchor)] = statistics.median(x / y for x, y in zip(samples, base))
    spread = {k: (max(v) - min(v)) / statistics.median(v) for k, v in times.items()}
    copy = {}
    for name, samples in copies.items():
        # memcpy at its best in each round: one block, or cell by cell.
        best = [min(pair) for pair in samples]
        copy[name] = {"cells": statistics.median(c for c, _ in samples),
                      "block": statistics.median(b for _, b in samples),
                      "median": statistics.median(best)}
        for op in ("get_all", "walk"):
            reads = times[(name, op, "lorvex")]
            copy[name][op] = statistics.median(c / r for c, r in zip(best, reads))
    return fixtures, medians, ratios, spread, copy, get_len


def time_get_len(fixtures, rounds):
    """ns per call, loop overhead taken off: get_len on an empty and a full store, len(), and
    the floor's get_len (a method without arguments that returns a count, as the least a
    method call can cost)."""
    n = 200000
    empty = lorvex.Database()
    fx = max(fixtures, key=lambda f: f.stores["lorvex"].get_len())
    full = fx.stores["lorvex"]
    floor = fx.stores["floor"]
    data = list(range(1000))
    samples = {"get_len empty": [], "get_len full": [], "len()": [], "floor get_len": [], "loop": []}
    clock = time.perf_counter_ns
    for r in range(rounds + 1):
        for label, fn, arg in (("loop", loop_empty, data), ("get_len empty", loop_get_len, empty),
                               ("get_len full", loop_get_len, full), ("len()", loop_len, data),
                               ("floor get_len", loop_get_len, floor)):
            t0 = clock()
            fn(arg, n)
            t = clock() - t0
            if r:
                samples[label].append(t / n)
    med = {k: statistics.median(v) for k, v in samples.items()}
    loop = med.pop("loop")
    out = {k: v - loop for k, v in med.items()}
    out["loop"] = loop
    # The worse of the two stores against len(), round by round.
    out["ratio"] = statistics.median(
        max(empty_t - loop_t, full_t - loop_t) / (len_t - loop_t)
        for empty_t, full_t, len_t, loop_t in zip(samples["get_len empty"], samples["get_len full"],
                                                  samples["len()"], samples["loop"]))
    out["floor ratio"] = statistics.median(
        max(empty_t - loop_t, full_t - loop_t) / (floor_t - loop_t)
        for empty_t, full_t, floor_t, loop_t in zip(samples["get_len empty"], samples["get_len full"],
                                                    samples["floor get_len"], samples["loop"]))
    out["floor vs len()"] = statistics.median(
        (floor_t - loop_t) / (len_t - loop_t)
        for floor_t, len_t, loop_t in zip(samples["floor get_len"], samples["len()"], samples["loop"]))
    worse = [max(e - l, f - l) for e, f, l in zip(samples["get_len empty"], samples["get_len full"], samples["loop"])]
    out["spread"] = (max(worse) - min(worse)) / statistics.median(worse)
    out["entries in full store"] = full.get_len()
    return out


def child_json(script, *args):
    out = subprocess.run([sys.executable, os.path.join(HERE, script)] + [str(a) for a in args], check=True,
                         stdout=subprocess.PIPE, universal_newlines=True).stdout
    return json.loads(out)


def run_memory(names, jobs):
    tasks = [(s, n) for n in names for s in SUBJECTS]
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        results = list(pool.map(lambda t: child_json("memory.py", t[0], t[1], MEMORY_ENTRIES[t[1]]), tasks))
    return {(r["dataset"], r["subject"]): r for r in results}


def run_thread_memory():
    with concurrent.futures.ThreadPoolExecutor(len(thread_memory.SHAPES)) as pool:
        results = list(pool.map(lambda shape: child_json("thread_memory.py", shape), thread_memory.SHAPES))
    return {r["shape"]: r for r in results}


def run_untimed(names, no_memory, no_instructions):
    """Memory, memory under threads and instruction counts, side by side: none of them is a time."""
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        counts = None if no_instructions else pool.submit(instructions.run)
        threads = None if no_memory else pool.submit(run_thread_memory)
        memory = {} if no_memory else run_memory(names, jobs=max(1, min(4, (os.cpu_count() or 1) - 4)))
        return (memory, threads.result() if threads else {}, counts.result() if counts else None)


def ratio(x, y):
    return x / y if y else float("nan")


def report_gc(say, gc_costs):
    summary, junk = gc_costs["summary"], gc_costs["junk"]
    say("Reads as users run them: dataset (a) entries, the cyclic GC at its defaults (the headline),")
    say("against gc disabled plus one young collection, gc.collect(0), of the new lists at the end")
    say("(young), which any builder of lists pays, and against gc disabled alone (off). Each repeat")
    say("starts after gc.collect() and times the read together with allocating %d empty lists" % junk)
    say("(2 x the first GC threshold) while the result is held, so that the collection the new lists")
    say("cause is counted; medians of %d repeats. GC/young, GC/off: medians of the ratios taken"
        % gc_costs["repeats"])
    say("repeat by repeat. The page walk reads every page (get_show_data(p, %d)) and lets each go." % PAGE_LEN)
    say("The anchors run up to %d entries." % gc_cost.ANCHOR_MAX)
    say("")
    head = "%-7s %-9s %-13s %8s %8s %8s %8s %6s %6s %6s" % (
        "entries", "read", "subject", "GC ns", "young ns", "off ns", "GC/", "GC/", "spread", "spread")
    say(head)
    say("%-7s %-9s %-13s %8s %8s %8s %8s %6s %6s %6s" % ("", "", "", "/cell", "/cell", "/cell", "young", "off",
                                                            "GC", "young"))
    say("-" * len(head))
    for key in sorted(summary, key=lambda k: (k[1], k[0], gc_cost.SUBJECTS.index(k[2]))):
        entries, read, subject = key
        m = summary[key]
        name = "marshal loads" if subject == "marshal" else subject
        say("%-7d %-9s %-13s %8.2f %8.2f %8.2f %8.2f %6.2f %5.0f%% %5.0f%%"
            % (entries, "get_all" if read == "get_all" else "page walk", name, m["on"], m["young"], m["off"],
               m["ratio young"], m["ratio"], 100 * m["spread on"], 100 * m["spread young"]))
    say("")
    follow = gc_costs.get("follow")
    if follow:
        say("A get_all of %d entries and the next %d allocations of lists (held), the GC at its defaults:"
            % (follow["entries"], follow["allocs"]))
        say("the collections that walk the result again after the read are counted. Medians of %d repeats;"
            % gc_cost.FOLLOW_REPEATS)
        say("the allocations alone take %.1f ms." % follow["alone"])
        head = "%-22s %10s %12s %8s %7s" % ("subject", "total ms", "read's ms", "x floor", "spread")
        say(head)
        say("-" * len(head))
        for subject in gc_cost.FOLLOW_SUBJECTS:
            f = follow[subject]
            say("%-22s %10.1f %12.1f %8.2f %6.0f%%" % (FOLLOW_NAMES[subject], f["total"], f["total"] - follow["alone"],
                                                     f["x floor"], 100 * f["spread"]))
        say("")


FOLLOW_NAMES = {"lorvex": "lorvex", "floor": "floor", "marshal": "marshal loads", "pystore": "Python builder (pystore)"}


def report_thread_memory(say, threads):
    say("Memory per entry under threads: %d tiny entries of (d), each shape alone in a fresh process;"
        % threads["one"]["entries"])
    say("heap: bytes malloc has handed out (mallinfo2, all arenas), address space: growth of the")
    say("virtual size, both per entry stored, after gc.collect().")
    head = "%-34s %12s %12s %9s %9s" % ("shape", "heap B", "addr. B", "heap", "addr.")
    say(head)
    say("%-34s %12s %12s %9s %9s" % ("", "/entry", "/entry", "x one", "x one"))
    say("-" * len(head))
    one = threads["one"]
    for shape in thread_memory.SHAPES:
        t = threads[shape]
        note = "" if t["error"] is None else "  %s after %d entries" % (t["error"], t["stored"])
        say("%-34s %12.1f %12.1f %9.2f %9.2f%s" % (THREAD_SHAPES[shape], t["heap"], t["address space"],
                                                   ratio(t["heap"], one["heap"]),
                                                   ratio(t["address space"], one["address space"]), note))
    say("")


THREAD_SHAPES = {"one": "1 thread", "alternating": "2 threads inserting in turn",
                 "pool": "ThreadPoolExecutor(4).map"}


def report(fixtures, medians, ratios, spread, copy, get_len, memory, gc_costs, counts, threads, wide):
    rows = []
    lines = []
    say = lines.append
    say("lorvex benchmark - %s, Python %s, %s" % (platform.machine(), platform.python_version(),
                                                  time.strftime("%Y-%m-%d %H:%M")))
    say("This machine's speed drifts between runs: compare the ratios within this run, not absolute")
    say("times across runs.")
    say("")
    if gc_costs:
        report_gc(say, gc_costs)
    say("Against the anchors: medians of interleaved warm rounds in one process, gc disabled.")
    say("")
    for fx in fixtures:
        say("dataset (%s) %s: %d entries, %d cells, %.1f UTF-8 bytes per cell"
            % (fx.name, datasets.DESCRIPTION[fx.name], len(fx.entries), fx.cells, fx.utf8 / fx.cells))
    say("")
    say("ns/cell: median time per stored cell; x floor, x marshal: medians of the ratios taken round")
    say("by round; spread: (slowest - fastest) / median of the subject's own rounds.")
    say("")
    head = "%-3s %-32s %-14s %8s %8s %9s %7s" % ("set", "operation", "subject", "ns/cell", "x floor", "x marshal",
                                                  "spread")
    say(head)
    say("-" * len(head))
    for fx in fixtures:
        for op in OPS:
            for subject in SUBJECTS:
                ns = medians[(fx.name, op, subject)] / fx.cells
                name = subject
                if subject in ("marshal", "pickle5"):
                    name += " dumps" if op == "insert" else " loads"
                x_floor = ratios[(fx.name, op, subject, "floor")]
                x_marshal = ratios[(fx.name, op, subject, "marshal")]
                rows.append({"dataset": fx.name, "op": op, "subject": subject, "label": name, "ns": ns,
                             "floor": x_floor, "marshal": x_marshal})
                say("%-3s %-32s %-14s %8.2f %8.2f %9.2f %6.0f%%"
                    % (fx.name, OP_TITLE[op], name, ns, x_floor, x_marshal, 100 * spread[(fx.name, op, subject)]))
        say("")
    bandwidth = {}
    for fx in fixtures:
        if fx.name != "c":
            continue
        mem_gbs = fx.utf8 / copy[fx.name]["median"]
        say("dataset (c) memcpy of the stored cells: %.2f GB/s cell by cell, %.2f GB/s as one block"
            % (fx.utf8 / copy[fx.name]["cells"], fx.utf8 / copy[fx.name]["block"]))
        read_gbs = fx.utf8 / medians[(fx.name, "get_all", "lorvex")]
        walk_gbs = fx.utf8 / medians[(fx.name, "walk", "lorvex")]
        bandwidth = {"memcpy": mem_gbs, "get_all": read_gbs, "walk": walk_gbs,
                     "get_all share": copy[fx.name]["get_all"], "walk share": copy[fx.name]["walk"]}
        say("  lorvex get_all %.2f GB/s (%.0f%% of the better memcpy, round by round), page walk %.2f GB/s (%.0f%%)"
            % (read_gbs, 100 * bandwidth["get_all share"], walk_gbs, 100 * bandwidth["walk share"]))
        say("")
    for fx in fixtures:
        if fx.name == "c":
            say("dataset (c) insert_data in %s: lorvex %.2f x floor; spread lorvex %.0f%%, floor %.0f%%"
                % ("the mixed rounds" if len(fixtures) > 1 else "rounds of (c) alone",
                   ratios[("c", "insert", "lorvex", "floor")], 100 * spread[("c", "insert", "lorvex")],
                   100 * spread[("c", "insert", "floor")]))
            say("")
    for w in wide:
        say("dataset (c) insert_data of %d entries into a new store per round (a child process, the C"
            % w["entries"])
        say("  library's memory settings as users have them): lorvex %.2f ms, floor %.2f ms, %.2f x floor,"
            % (w["lorvex ms"], w["floor ms"], w["ratio"]))
        say("  spread of the ratio %.0f%%" % (100 * w["spread"]))
    if wide:
        say("")
    say("get_len, ns per call with the loop's own %.1f ns taken off (full store: %d entries):"
        % (get_len["loop"], get_len["entries in full store"]))
    say("  db.get_len() on an empty store %.1f, on the full store %.1f; builtin len(list) %.1f; the floor's"
        % (get_len["get_len empty"], get_len["get_len full"], get_len["len()"]))
    say("  get_len() %.1f. The worse get_len x len() %.2f, x the floor's %.2f; the floor's x len() %.2f"
        % (get_len["floor get_len"], get_len["ratio"], get_len["floor ratio"], get_len["floor vs len()"]))
    say("")
    if counts is not None:
        instructions.report(say, counts)
    if memory:
        say("Memory, resident bytes beyond the UTF-8 text, each subject alone in a fresh process:")
        head = "%-4s %-8s %10s %12s %8s" % ("set", "subject", "B/cell", "B/entry", "x floor")
        say(head)
        say("-" * len(head))
        for fx in fixtures:
            floor = memory[(fx.name, "floor")]["per_entry"]
            for subject in SUBJECTS:
                m = memory[(fx.name, subject)]
                say("%-4s %-8s %10.2f %12.1f %8.2f" % (fx.name, subject, m["per_cell"], m["per_entry"],
                                                      ratio(m["per_entry"], floor)))
        say("")
    if threads:
        report_thread_memory(say, threads)
    say("Targets on dataset (a) unless named:")
    checks = targets(fixtures, medians, ratios, spread, copy, get_len, memory, gc_costs, counts, threads, wide)
    for label, value, limit, ok in checks:
        say("  %-4s %-58s %s (limit %s)" % ("ok" if ok else "MISS", label, value, limit))
    return "\n".join(lines), rows, checks, bandwidth


def targets(fixtures, medians, ratios, spread, copy, get_len, memory, gc_costs, counts, threads, wide):
    names = {fx.name for fx in fixtures}
    out = []

    def vs_floor(name, op):
        return ratios[(name, op, "lorvex", "floor")]

    def add(label, value, limit, fmt="%.2f"):
        out.append((label, fmt % value, fmt % limit, value <= limit))

    if counts and counts.get("valgrind"):
        figures = counts["figures"]

        def ir(name, op):
            return figures[(name, op)]["lorvex"] / figures[(name, op)]["floor"]

        add("(d) tiny-entry insert_data, Ir per call x floor", ir("d", "insert"), 1.10 if FREE_THREADED else 1.0)
        add("insert_data, Ir per cell x floor", ir("a", "insert"), 0.9)
        add("get_all, Ir per cell x floor", ir("a", "get_all"), 1.0)
        add("page walk, Ir per cell x floor", ir("a", "walk"), 1.0)
        add("get_len, Ir per call x the floor's, loop taken off", instructions.worse_get_len(counts), 1.05)
        for name in "lje":
            for op in ("insert", "get_all", "walk"):
                add("(%s) %s, Ir per cell x floor" % (name, TITLE[op]), ir(name, op), 0.6)
    if "c" in names:
        add("(c) wide-cell insert_data x floor, mixed rounds", vs_floor("c", "insert"), 1.05)
        add("  its spread (limit: the floor's)", spread[("c", "insert", "lorvex")], spread[("c", "insert", "floor")],
            "%.2f")
    for w in wide:
        add("(c) wide-cell insert_data x floor, %d entries, new store per round" % w["entries"], w["ratio"], 1.05)
    if gc_costs:
        summary = gc_costs["summary"]
        for entries in sorted({k[0] for k in summary}):
            add("get_all, GC at defaults x (gc off + young), %d entries" % entries,
                summary[(entries, "get_all", "lorvex")]["ratio young"], 1.10)
        big = max(k[0] for k in summary)
        add("page walk, GC at defaults x (gc off + young), %d entries" % big,
            summary[(big, "walk", "lorvex")]["ratio young"], 1.10)
    if threads:
        one = threads["one"]
        for shape in thread_memory.SHAPES[1:]:
            t = threads[shape]
            value = ratio(t["heap"], one["heap"]) if t["error"] is None else float("inf")
            add("memory per entry, %s x 1 thread (heap)" % THREAD_SHAPES[shape], value, 1.2)
    if "d" in names:
        add("(d) tiny-entry insert_data x floor", vs_floor("d", "insert"), 1.25)
        if memory:
            add("(d) tiny-entry memory, bytes per entry beyond the text", memory[("d", "lorvex")]["per_entry"], 12.0,
                "%.1f")
    add("get_len x builtin len(), empty or full store", get_len["ratio"], 1.1)
    if "a" in names:
        add("insert_data x floor (gc disabled)", vs_floor("a", "insert"), 1.05)
        add("get_all x floor (gc disabled)", vs_floor("a", "get_all"), 1.05)
        add("page walk x floor (gc disabled)", vs_floor("a", "walk"), 1.05)
        if memory:
            add("memory, bytes per cell beyond UTF-8", memory[("a", "lorvex")]["per_cell"], 1.5)
        add("get_all x marshal.loads", ratios[("a", "get_all", "lorvex", "marshal")], 1.0)
        add("page walk x marshal.loads", ratios[("a", "walk", "lorvex", "marshal")], 1.0)
    for name in ("b", "c"):
        if name in names:
            add("(%s) get_all x floor" % name, vs_floor(name, "get_all"), 1.3)
            add("(%s) page walk x floor" % name, vs_floor(name, "walk"), 1.3)
    for fx in fixtures:
        if fx.name == "c":
            for op in ("get_all", "walk"):
                share = copy["c"][op]
                out.append(("(c) %s bandwidth / memcpy bandwidth" % OP_TITLE[op].split(" (")[0], "%.2f" % share,
                            ">= 0.50", share >= 0.5))
    return out


def results_json(rows, checks, bandwidth, get_len, memory, gc_costs, counts, threads, spread, wide, elapsed):
    """Every figure of the run, for the README's table and chart (bench/readme.py)."""
    def keyed(d):
        return {"/".join(str(x) for x in k): v for k, v in d.items()}

    out = {
        "python": platform.python_version() + ("t" if FREE_THREADED else ""),
        "implementation": sys.implementation.name,
        "machine": platform.machine(),
        "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        "seconds": elapsed,
        "rows": rows,
        "checks": [list(c) for c in checks],
        "bandwidth": bandwidth,
        "get_len": get_len,
        "memory": keyed(memory),
        "threads": threads,
        "spread": keyed(spread),
        "wide": wide,
    }
    if gc_costs:
        out["gc"] = {"summary": keyed(gc_costs["summary"]), "follow": gc_costs.get("follow"),
                     "junk": gc_costs["junk"], "repeats": gc_costs["repeats"]}
    if counts and counts.get("valgrind"):
        out["instructions"] = {"figures": keyed(counts["figures"]), "get_len": counts["get_len"]}
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--svg", help="write the chart here")
    parser.add_argument("--json", help="write every figure of the run here, for bench/readme.py")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--datasets", default="abcdlje")
    parser.add_argument("--no-memory", action="store_true", help="skip memory, with and without threads")
    parser.add_argument("--no-instructions", action="store_true", help="skip the instruction counts")
    parser.add_argument("--scale", action="store_true", help="also run the 10^7-entry scaling run")
    parser.add_argument("--no-gc", action="store_true", help="skip the reads with the GC at its defaults")
    args = parser.parse_args()
    names = list(args.datasets)

    started = time.time()
    memory, threads, counts = run_untimed(names, args.no_memory, args.no_instructions)
    untimed = time.time() - started
    # Before this process keeps its freed memory: each in a child of its own.
    wide = [child_json("wide.py", n) for n in WIDE_ENTRIES] if "c" in names else []
    keep_freed_memory()
    gc_costs = {}
    if not args.no_gc:
        samples, cells, junk, follow = gc_cost.run()
        gc_costs = {"summary": gc_cost.summarise(samples, cells), "junk": junk, "repeats": gc_cost.REPEATS}
        if follow:
            gc_costs["follow"] = gc_cost.summarise_follow(follow, cells)
    fixtures, medians, ratios, spread, copy, get_len = run_timing(names, args.rounds)
    text, rows, checks, bandwidth = report(fixtures, medians, ratios, spread, copy, get_len, memory, gc_costs,
                                           counts, threads, wide)
    print(text)
    machine = "%s, Python %s, %s" % (platform.machine(), platform.python_version() + ("t" if FREE_THREADED else ""),
                                     time.strftime("%Y-%m-%d"))
    if args.svg:
        with open(args.svg, "w") as f:
            f.write(svg.chart(rows, memory, checks, bandwidth, get_len, gc_costs.get("summary"), machine,
                              counts.get("figures") if counts else None))
        print("\nchart written to %s" % args.svg)
    elapsed = time.time() - started
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results_json(rows, checks, bandwidth, get_len, memory, gc_costs, counts, threads, spread,
                                   wide, elapsed), f, indent=1)
        print("figures written to %s" % args.json)
    print("(%.0f s: %.0f s memory and instruction counts, %.0f s timed)" % (elapsed, untimed, elapsed - untimed))
    sys.stdout.flush()
    if args.scale:
        subprocess.run([sys.executable, os.path.join(HERE, "scale.py")], check=True)


if __name__ == "__main__":
    main()
