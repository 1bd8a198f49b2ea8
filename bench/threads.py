"""Reads from several threads, how long a call waits, and what a call's own
bookkeeping costs.

    python bench/threads.py [--seconds S] [--rounds N]

Needs `lorvex` on the path, and the benchmark's `lorvex_floor` for the
per-call figures (`make bench-threads` sets both up). Run it on each
interpreter to compare them: with the interpreter lock, threads take turns
and reads cannot scale; on a free-threaded build they run side by side.

Read scaling: get_all on one store of 1000 entries of dataset (a) (20 rows
x 8 ASCII cells), called in a loop by 1, 2, 4 and 8 threads at once for S
seconds; the figure is calls per second, all threads together. Each round
measures every thread count with the cyclic garbage collector disabled (the
judged figure: the store's reads themselves) and at its defaults (what a
program sees; on a free-threaded build every collection stops all threads)
side by side; the median of the rounds is kept. The goal: at k = min(4,
cores) threads, at least 0.6 x k times the rate of one thread, gc off.

Small calls: get_len and 1-entry pages (get_show_data(i, 1)) on one store
of 100 one-row entries from 1, 2, 4 and 6 threads, calls per second all
threads together, gc at its defaults, and one-row inserts into one store
(each thread its own row). The goal without the GIL: reads at k = 4 and 6
threads at least 0.8 x k times one thread; inserts, which one store takes
one at a time, at k = 2, 4 and 6 at least 0.8 x one thread's total.

Fairness: the longest wait of a reader (get_len) while 4 writers insert in
tight loops, and of a writer (insert_data) while 16 readers read pages in
tight loops: the longest time from the end of one of its calls to the end of
the next, which holds its waits for the GIL as well as its waits inside a
call; the same figures on this interpreter with the GIL
switched on (-X gil=1, free-threaded builds only) beside them. The goal: no
worse than the figure with the GIL.

Beside failing calls: for 1 s each, one thread makes a call that fails
(a cell that is not a str, an unknown keyword, a page that is a float, ...)
or inserts rows of the interpreter's own sequences, while another inserts
plain lists and a third calls get_len; the borrow errors those plain calls
meet, and their number of calls. The goal: none, as with the GIL.

Per call: get_len in a loop on one thread, loop overhead taken off, against
the floor extension's get_len (no guard, no borrow flag, no fork tracking):
the difference is what lorvex's own frame costs on this interpreter. Then
get_len from 8 threads on one object at once, ns per call per thread: the
contention on its borrow flag and on the object's reference count, against
the floor's, which has the reference count only.
"""

import argparse
import array
import collections
import gc
import itertools
import os
import platform
import statistics
import subprocess
import sys
import sysconfig
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import datasets  # noqa: E402
import lorvex  # noqa: E402

try:
    import lorvex_floor  # noqa: E402
except ImportError:
    lorvex_floor = None

THREAD_COUNTS = (1, 2, 4, 6)
ENTRIES = 1000
GC_MODES = ("off", "default")


def gil_enabled():
    return sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True


def interpreter():
    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    kind = "free-threaded" if free_threaded else "with the GIL"
    if free_threaded:
        kind += ", GIL %s" % ("on" if gil_enabled() else "off")
    return "CPython %s (%s)" % (platform.python_version(), kind)


def run_together(count, work):
    """Runs `work(start)` on `count` threads that all begin at `start`; gives
    what each returned."""
    results = [None] * count
    start = time.perf_counter() + 0.05

    def one(i):
        while time.perf_counter() < start:
            time.sleep(0.001)
        results[i] = work(start)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def read_rate(db, count, seconds):
    """get_all calls per second, all `count` threads together: each thread
    counts its calls until the time is up, over the time it took."""

    def reader(start):
        end = start + seconds
        calls = 0
        now = time.perf_counter()
        while now < end:
            db.get_all()
            calls += 1
            now = time.perf_counter()
        return calls / (now - start)

    return sum(run_together(count, reader))


def scaling(db, rounds, seconds):
    samples = {(mode, k): [] for mode in GC_MODES for k in THREAD_COUNTS}
    try:
        for _ in range(rounds):
            for k in THREAD_COUNTS:
                for mode in GC_MODES:
                    gc.collect()
                    if mode == "off":
                        gc.disable()
                    samples[(mode, k)].append(read_rate(db, k, seconds))
                    gc.enable()
    finally:
        gc.enable()
    return samples


def loop_get_len(db, n):
    for _ in itertools.repeat(None, n):
        db.get_len()


def loop_empty(db, n):
    for _ in itertools.repeat(None, n):
        pass


def per_call(rounds, n=300000):
    """ns per get_len call on one thread, loop taken off."""
    subjects = {"loop": (loop_empty, None), "lorvex": (loop_get_len, lorvex.Database())}
    if lorvex_floor is not None:
        subjects["floor"] = (loop_get_len, lorvex_floor.Store())
    samples = {name: [] for name in subjects}
    clock = time.perf_counter_ns
    for r in range(rounds + 1):
        for name, (loop, db) in subjects.items():
            t0 = clock()
            loop(db, n)
            if r:
                samples[name].append((clock() - t0) / n)
    loop = statistics.median(samples.pop("loop"))
    return {name: statistics.median(v) - loop for name, v in samples.items()}, samples


def contended_get_len(db, rounds, count=8, n=100000):
    """ns per get_len call and thread, `count` threads on one object."""

    def caller(start):
        t0 = time.perf_counter_ns()
        loop_get_len(db, n)
        return (time.perf_counter_ns() - t0) / n

    return statistics.median(statistics.median(run_together(count, caller)) for _ in range(rounds))


SMALL_CALLS = {
    "get_len": lambda db: db.get_len,
    "1-entry page": lambda db: (lambda page=db.get_show_data: page(7, 1)),
    "insert_data": lambda db: (lambda insert=db.insert_data, row=[["key", "value"]]: insert(row)),
}
# Reads run side by side; inserts into one store take turns.
def small_call_goal(name, k):
    return 0.8 if name == "insert_data" else 0.8 * k


def small_call_rate(db, call, count, seconds):
    """Calls per second of `call(db)()`, all `count` threads together."""

    def caller(start):
        f = call(db)
        end = start + seconds
        calls = 0
        now = time.perf_counter()
        while now < end:
            for _ in itertools.repeat(None, 200):
                f()
            calls += 200
            now = time.perf_counter()
        return calls / (now - start)

    return sum(run_together(count, caller))


def small_calls(rounds, seconds):
    db = lorvex.Database()
    for i in range(100):
        db.insert_data([["key %d" % i, "value"]])
    rates = {}
    for name, call in SMALL_CALLS.items():
        for k in THREAD_COUNTS:
            rates[(name, k)] = statistics.median(small_call_rate(db, call, k, seconds) for _ in range(rounds))
    return rates


def longest_waits(seconds):
    """The longest wait, in ms, of one reader among 4 writers and of one
    writer among 16 readers."""

    def longest(subject, others, seconds):
        db = lorvex.Database()
        for entry in datasets.Maker("a").entries(50):
            db.insert_data(entry)
        stop = threading.Event()
        worst = [0]

        def measured(start):
            # From one call's end to the next one's: waits for the GIL
            # between calls count as much as waits inside them.
            clock = time.perf_counter_ns
            end = start + seconds
            last = clock()
            while time.perf_counter() < end:
                subject(db)
                now = clock()
                worst[0] = max(worst[0], now - last)
                last = now
            stop.set()

        def other(start):
            while not stop.is_set():
                for _ in itertools.repeat(None, 50):
                    others(db)

        count = 1 + others_count[0]
        run_together(count, lambda start, i=iter(range(count)): (measured if next(i) == 0 else other)(start))
        return worst[0] / 1e6

    others_count = [4]
    reader = longest(lambda db: db.get_len(), lambda db: db.insert_data([["w"]]), seconds)
    others_count[0] = 16
    writer = longest(lambda db: db.insert_data([["w"]]), lambda db: db.get_show_data(3, 2), seconds)
    return reader, writer


class _Plain:
    pass


BESIDE = {
    "insert_data([[1]])": lambda db: db.insert_data([[1]]),
    "insert_data(5)": lambda db: db.insert_data(5),
    "insert_data(x=1)": lambda db: db.insert_data(x=1),
    "get_show_data(1.5, 1)": lambda db: db.get_show_data(1.5, 1),
    "a cell of a class of its own": lambda db: db.insert_data([[_Plain()]]),
    "rows of array('b')": lambda db: db.insert_data([array.array("b", b"ab" * 20)]),
    "rows of collections.deque": lambda db: db.insert_data([collections.deque(["a"] * 40)]),
}


def beside_failing(seconds):
    """{shape: (borrow errors, plain calls)} of the plain callers."""
    out = {}
    for name, shape in BESIDE.items():
        db = lorvex.Database()
        counts = [0, 0]

        def failing(start):
            while time.perf_counter() < start + seconds:
                try:
                    shape(db)
                except (TypeError, RuntimeError):
                    pass

        def plain(call):
            def run(start):
                while time.perf_counter() < start + seconds:
                    try:
                        call()
                        counts[1] += 1
                    except RuntimeError:
                        counts[0] += 1
            return run

        workers = [failing, plain(lambda: db.insert_data([["a", "b"]])), plain(db.get_len)]
        run_together(3, lambda start, i=iter(range(3)): workers[next(i)](start))
        out[name] = tuple(counts)
    return out


def spread(values):
    return (max(values) - min(values)) / statistics.median(values)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=0.5, help="each measurement's length")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--waits-only", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.waits_only:
        print("%f %f" % longest_waits(args.seconds))
        return

    cores = os.cpu_count() or 1
    db = lorvex.Database()
    for entry in datasets.Maker("a").entries(ENTRIES):
        db.insert_data(entry)

    print("lorvex threads benchmark - %s, %s, %d cores, %s"
          % (interpreter(), platform.machine(), cores, time.strftime("%Y-%m-%d %H:%M")))
    print()
    print("get_all on one store of %d entries (%s), all threads together:" % (ENTRIES, datasets.DESCRIPTION["a"]))
    print("calls/s, median of %d rounds of %.1f s; x1: against one thread; spread: (max - min) / median"
          % (args.rounds, args.seconds))
    samples = scaling(db, args.rounds, args.seconds)
    rate = {key: statistics.median(v) for key, v in samples.items()}
    head = "%-8s %10s %6s %7s   %10s %6s %7s" % ("threads", "gc off", "x1", "spread", "gc default", "x1", "spread")
    print(head)
    print("-" * len(head))
    for k in THREAD_COUNTS:
        cells = []
        for mode in GC_MODES:
            cells.append("%10.1f %6.2f %6.0f%%" % (rate[(mode, k)], rate[(mode, k)] / rate[(mode, 1)],
                                                  100 * spread(samples[(mode, k)])))
        print("%-8d %s   %s" % (k, cells[0], cells[1]))
    k = min(4, cores)
    got, wanted = rate[("off", k)] / rate[("off", 1)], 0.6 * k
    print()
    if gil_enabled():
        print("goal (without the GIL only): %d threads at >= %.1f x one thread; here threads take turns: %.2f x"
              % (k, wanted, got))
    else:
        print("goal, gc off: %d threads at >= %.1f x one thread: %.2f x, %s"
              % (k, wanted, got, "met" if got >= wanted else "NOT met"))

    print()
    small = small_calls(args.rounds, args.seconds / 2)
    print("small calls on one store from k threads, calls/s all threads together (x1: against one thread):")
    head = "%-14s" % "" + "".join("%14s" % ("k = %d" % k) for k in THREAD_COUNTS)
    print(head)
    for name in SMALL_CALLS:
        print("%-14s" % name + "".join("%8.2fM %4.2fx" % (small[(name, k)] / 1e6, small[(name, k)] / small[(name, 1)])
                                        for k in THREAD_COUNTS))
    if not gil_enabled():
        verdicts = ["%s at k = %d: %.2f x (goal %.1f x) %s" % (
            name, k, small[(name, k)] / small[(name, 1)], small_call_goal(name, k),
            "met" if small[(name, k)] / small[(name, 1)] >= small_call_goal(name, k) else "NOT met")
            for name in SMALL_CALLS for k in ((2, 4, 6) if name == "insert_data" else (4, 6))]
        print("goal, without the GIL: " + "; ".join(verdicts))

    print()
    print("fairness: the longest wait for a call's end, ms, over %.1f s each" % args.seconds)
    reader, writer = longest_waits(args.seconds)
    with_gil = None
    if not gil_enabled():
        out = subprocess.run([sys.executable, "-X", "gil=1", os.path.abspath(__file__), "--waits-only",
                              "--seconds", str(args.seconds)], check=True, capture_output=True, text=True).stdout
        with_gil = [float(x) for x in out.split()]
    print("  %-44s %9s %12s" % ("", "this run", "with the GIL" if with_gil else ""))
    for i, (label, ms) in enumerate((("a reader (get_len) among 4 writers", reader),
                                     ("a writer (insert_data) among 16 readers", writer))):
        if with_gil:
            print("  %-44s %9.2f %12.2f  %s" % (label, ms, with_gil[i],
                                               "met" if ms <= with_gil[i] else "NOT met (goal: <= with the GIL)"))
        else:
            print("  %-44s %9.2f" % (label, ms))

    print()
    print("plain calls beside another thread's calls, 1 s each: borrow errors / plain calls made")
    for name, (errors, calls) in beside_failing(1.0).items():
        print("  %-32s %8d / %d" % (name, errors, calls))

    print()
    costs, raw = per_call(args.rounds)
    print("get_len, ns per call on one thread (loop taken off; spread in brackets):")
    for name, ns in costs.items():
        label = "lorvex" if name == "lorvex" else "floor (no guard, flag or fork tracking)"
        print("  %-42s %7.1f  (%.0f%%)" % (label, ns, 100 * spread(raw[name])))
    if "floor" in costs:
        print("  %-42s %7.1f" % ("lorvex's own frame (lorvex - floor)", costs["lorvex"] - costs["floor"]))
    print("get_len, 8 threads on one object at once, ns per call and thread (loop included):")
    print("  %-42s %7.1f" % ("lorvex", contended_get_len(lorvex.Database(), args.rounds)))
    if lorvex_floor is not None:
        print("  %-42s %7.1f" % ("floor (the object's reference count only)",
                                  contended_get_len(lorvex_floor.Store(), args.rounds)))


if __name__ == "__main__":
    main()
