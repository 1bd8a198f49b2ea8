"""The scaling run: one store of 10^7 entries and 10^8 cells.

    python bench/scale.py [--entries N]

Entries are 2 rows x 5 cells of 4-16 ASCII characters, taken in turn from a
pool of distinct tables (lorvex copies every cell, so reusing the pool's
str objects changes nothing for it). While the store fills, the run prints
the insert time per cell for each tenth of the fill and the resident memory
per cell beyond the UTF-8 bytes; once full, what get_show_data(p, 10) costs
for pages at the start, the middle and the end, next to the same pages of a
small store, the cost of walking 10^4 pages from each of those points,
get_all of a store a tenth the size and of the whole store, and get_len on
the full store and on an empty one. Flat figures are the point:
time and memory per cell must not grow with the store, and a page must cost
the same wherever it is. Needs 1.5 GiB of memory, 17 GiB to read the full
store back, and a few minutes.
"""

import argparse
import ctypes
import gc
import itertools
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import datasets  # noqa: E402
import lorvex  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")
libc = ctypes.CDLL("libc.so.6")
PAGE_LEN = 10


def resident():
    gc.collect()
    libc.malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def available():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def time_get_all(db, cells):
    """ns per cell of one get_all; the result is dropped outside the clock."""
    t0 = time.perf_counter_ns()
    out = db.get_all()
    elapsed = time.perf_counter_ns() - t0
    del out
    return elapsed / cells


def read_back(db, pool, step, cells_per_entry):
    """get_all of a tenth of the store and of the whole store, cold and warm.

    From here on freed memory is kept for reuse (as the main benchmark does),
    so that after a first, cold read the next ones pay for get_all and not
    for fresh pages. get_all makes every cell a new str, about 90 bytes each
    with its lists, so the whole store is read only where memory allows.
    """
    tenth = lorvex.Database()
    for i in range(step):
        tenth.insert_data(pool[i % len(pool)])
    try:
        import lorvex_floor

        keep_freed_memory(lorvex_floor)
    except ImportError:
        print("(lorvex_floor is not on the path: every read below pays for fresh pages)")
    stores = [("a tenth", tenth, step)]
    total = db.get_len()
    if available() > 2 * 90 * total * cells_per_entry:
        stores.append(("the whole store", db, total))
    else:
        print("\n(not enough free memory to read the whole store back)")
    print("\nget_all, ns per cell: the first read, then the median of three more, interleaved")
    cold = [time_get_all(store, entries * cells_per_entry) for _, store, entries in stores]
    warm = [[] for _ in stores]
    for _ in range(3):
        for i, (_, store, entries) in enumerate(stores):
            warm[i].append(time_get_all(store, entries * cells_per_entry))
    for i, (label, _, entries) in enumerate(stores):
        print("  %-16s %10d entries %10.2f cold %8.2f warm" % (label, entries, cold[i], statistics.median(warm[i])))


def keep_freed_memory(lorvex_floor):
    libc.mallopt(-3, 32 << 20)  # M_MMAP_THRESHOLD, at glibc's upper limit
    libc.mallopt(-1, ctypes.c_int(2 ** 31 - 1))  # M_TRIM_THRESHOLD
    lorvex_floor.keep_arenas()


def per_call(fn, args, calls=2000, rounds=7):
    """Median ns per call of fn(*args) over `rounds` runs of `calls` calls."""
    samples = []
    for _ in range(rounds + 1):
        t0 = time.perf_counter_ns()
        for _ in itertools.repeat(None, calls):
            fn(*args)
        samples.append((time.perf_counter_ns() - t0) / calls)
    return statistics.median(samples[1:])


def walk(db, first, pages, rounds=5):
    """Median ns per cell for reading `pages` consecutive pages from `first`."""
    show = db.get_show_data
    samples = []
    for _ in range(rounds + 1):
        t0 = time.perf_counter_ns()
        for p in range(first, first + pages):
            show(p, PAGE_LEN)
        samples.append(time.perf_counter_ns() - t0)
    cells = pages * PAGE_LEN * 10
    return statistics.median(samples[1:]) / cells


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--entries", type=int, default=10 ** 7)
    args = parser.parse_args()
    total = args.entries
    step = max(total // 10, 1)

    maker = datasets.Maker("s")
    pool = maker.entries(4096)
    pool_utf8 = [datasets.utf8_size(e) for e in pool]
    cells_per_entry = 10

    print("\nScaling run: %d entries of 2x5 ASCII cells (%d cells), pages of %d entries"
          % (total, total * cells_per_entry, PAGE_LEN))
    print("%12s %14s %18s %14s" % ("entries", "insert ns/cell", "memory B/cell", "resident MiB"))
    db = lorvex.Database()
    insert = db.insert_data
    utf8 = 0
    gc.collect()
    gc.disable()
    base = resident()
    done = 0
    while done < total:
        n = min(step, total - done)
        chunk = [pool[(done + i) % len(pool)] for i in range(n)]
        utf8 += sum(pool_utf8[(done + i) % len(pool)] for i in range(n))
        t0 = time.perf_counter_ns()
        for entry in chunk:
            insert(entry)
        elapsed = time.perf_counter_ns() - t0
        del chunk
        done += n
        now = resident()
        extra = now - base - utf8
        print("%12d %14.2f %18.2f %14.0f" % (done, elapsed / (n * cells_per_entry), extra / (done * cells_per_entry),
                                            (now - base) / 2 ** 20))
        sys.stdout.flush()

    small = lorvex.Database()
    for i in range(1000):
        small.insert_data(pool[i])
    pages = total // PAGE_LEN
    print("\nget_show_data(p, %d), ns per call (and per cell), median of 7 x 2000 calls:" % PAGE_LEN)
    print("%-10s %16s %22s %22s" % ("where", "page", "store of %d" % total, "store of 1000"))
    small_pages = 1000 // PAGE_LEN
    for where, big_page, small_page in (("start", 0, 0), ("middle", pages // 2, small_pages // 2),
                                        ("end", pages - 1, small_pages - 1)):
        big = per_call(db.get_show_data, (big_page, PAGE_LEN))
        little = per_call(small.get_show_data, (small_page, PAGE_LEN))
        print("%-10s %16d %14.0f (%5.1f) %14.0f (%5.1f)" % (where, big_page, big, big / (PAGE_LEN * cells_per_entry),
                                                           little, little / (PAGE_LEN * cells_per_entry)))
    walk_pages = min(10 ** 4, pages)
    print("\nwalk of %d consecutive pages, ns per cell:" % walk_pages)
    for where, first in (("start", 0), ("middle", pages // 2 - walk_pages // 2), ("end", pages - walk_pages)):
        print("  %-8s from page %-10d %6.2f" % (where, first, walk(db, first, walk_pages)))
    read_back(db, pool, step, cells_per_entry)
    empty = lorvex.Database()
    print("\nget_len, ns per call: full store %.1f, empty store %.1f; builtin len() of a range as long %.1f"
          % (per_call(db.get_len, (), calls=100000), per_call(empty.get_len, (), calls=100000),
             per_call(len, (range(total),), calls=100000)))
    gc.enable()


if __name__ == "__main__":
    main()
