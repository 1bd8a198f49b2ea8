"""What the cyclic garbage collector adds to reads, measured the way users run.

Stores of 10^4 and 10^5 entries of dataset (a) (20 rows x 8 ASCII cells)
are read with get_all and walked page by page (each page read and let go)
in three modes: with the collector at its defaults (the headline), with gc
disabled, and with gc disabled plus one young collection, gc.collect(0),
at the end: the least that any builder of new lists pays, since its lists
are walked once by the next young collection. Each repeat starts after
gc.collect() and times the read together with allocating 2 x the first
collection threshold of empty lists while the result is still held, so that
the collection which the new lists cause is counted, whenever the
interpreter runs it. Medians of REPEATS repeats; the modes and subjects take
turns within each repeat.

A read's result outlives the young collection that follows it and is walked
again by the older generations' collections later on. The follow-on run
times that too: a read of FOLLOW_ENTRIES entries and the next FOLLOW_ALLOCS
allocations of lists (held, as a program that goes on building would hold
them), the collector at its defaults, for lorvex, the floor, marshal.loads
and a Python builder (pystore.py's get_all), against the same allocations
without a read before them.

The anchors are the floor (lorvex_floor, which builds its lists as any C
extension does) and marshal.loads of the same data, timed at the sizes up to
ANCHOR_MAX entries: with the collector at its defaults they take seconds per
read at the largest size on the interpreters whose collections start during
a native call, which would make the run too long to be run often. Every cell is a str of
its own in every subject: the blobs are dumped from fresh copies, so marshal
writes and reads no shared references.
"""

import gc
import marshal
import statistics
import time

import datasets
import lorvex
import lorvex_floor
from pystore import PyStore

SIZES = (10000, 100000)
# Single repeats spread by 25-45 % here at 10^4 entries; with 5 repeats the
# median ratio of the same code moved from 1.00 to 1.11 between two runs.
REPEATS = 9
PAGE_LEN = 10
POOL = 2000
ANCHOR_MAX = 10000
SUBJECTS = ("lorvex", "floor", "marshal")
READS = ("get_all", "walk")
MODES = ("on", "off", "young")
FOLLOW_ENTRIES = 10000
FOLLOW_ALLOCS = 10 ** 6
FOLLOW_REPEATS = 3
FOLLOW_SUBJECTS = ("lorvex", "floor", "marshal", "pystore")


class Stores:
    """One size: the two stores and marshal's blobs, all holding the same entries."""

    def __init__(self, pool, pool_blob, page_blobs, entries, anchors):
        self.entries = entries
        self.cells = entries * 160
        self.pages = (entries + PAGE_LEN - 1) // PAGE_LEN
        self.lorvex = lorvex.Database()
        for i in range(entries):
            self.lorvex.insert_data(pool[i % len(pool)])
        if not anchors:
            return
        self.floor = lorvex_floor.Store()
        self.pystore = PyStore()
        for i in range(entries):
            self.floor.insert_data(pool[i % len(pool)])
            self.pystore.insert_data(pool[i % len(pool)])
        # Fresh str objects for marshal: loads of the pool's blob gives new
        # ones each time, so no cell is shared and nothing is written as a
        # back-reference.
        fresh = []
        while len(fresh) < entries:
            fresh.extend(marshal.loads(pool_blob))
        del fresh[entries:]
        self.blob = marshal.dumps(fresh)
        del fresh
        self.page_blobs = [page_blobs[p % len(page_blobs)] for p in range(self.pages)]

    def reader(self, subject, read):
        if read == "get_all":
            if subject == "marshal":
                blob = self.blob
                return lambda: marshal.loads(blob)
            return getattr(self, subject).get_all
        pages = range(self.pages)
        if subject == "marshal":
            blobs = self.page_blobs
            load = marshal.loads

            def walk():
                for blob in blobs:
                    out = load(blob)
                del out
        else:
            show = getattr(self, subject).get_show_data

            def walk():
                for page in pages:
                    out = show(page, PAGE_LEN)
                del out
        return walk


def timed(read, mode, junk):
    """ns for one read with the extra lists, started after a full collection."""
    clock = time.perf_counter_ns
    gc.collect()
    if mode != "on":
        gc.disable()
    try:
        t0 = clock()
        out = read()
        extra = [[] for _ in range(junk)]
        if mode == "young":
            gc.collect(0)
        t1 = clock()
    finally:
        gc.enable()
    del extra, out
    return t1 - t0


def timed_follow(read, allocs):
    """ns for one read (or none) and the next `allocs` lists, the collector at its defaults."""
    clock = time.perf_counter_ns
    gc.collect()
    t0 = clock()
    out = read() if read is not None else None
    extra = [[] for _ in range(allocs)]
    t1 = clock()
    del extra, out
    return t1 - t0


def run(sizes=SIZES, repeats=REPEATS):
    """{(entries, read, subject, mode): [ns]} and the cells of each size."""
    assert gc.isenabled(), "the collector must be at its defaults"
    junk = 2 * gc.get_threshold()[0]
    pool = datasets.Maker("a").entries(POOL)
    pool_blob = marshal.dumps(marshal.loads(marshal.dumps(pool)))
    page_blobs = [marshal.dumps(marshal.loads(marshal.dumps(pool[p:p + PAGE_LEN])))
                  for p in range(0, POOL, PAGE_LEN)]
    samples = {}
    cells = {}
    follow = None
    for entries in sizes:
        subjects = SUBJECTS if entries <= ANCHOR_MAX else SUBJECTS[:1]
        order = [(read, subject, mode) for read in READS for subject in subjects for mode in MODES]
        stores = Stores(pool, pool_blob, page_blobs, entries, anchors=len(subjects) > 1)
        cells[entries] = stores.cells
        readers = {(read, subject): stores.reader(subject, read) for read, subject, _ in order}
        if len(subjects) > 1:
            assert stores.lorvex.get_all() == stores.floor.get_all() == marshal.loads(stores.blob)
        for r in range(repeats + 1):
            turn = order[r % len(order):] + order[:r % len(order)]
            for read, subject, mode in turn:
                t = timed(readers[(read, subject)], mode, junk)
                if r:
                    samples.setdefault((entries, read, subject, mode), []).append(t)
        if entries == FOLLOW_ENTRIES:
            follow = run_follow(stores)
        del readers, stores
        gc.collect()
    return samples, cells, junk, follow


def run_follow(stores, repeats=FOLLOW_REPEATS):
    """{subject or "alone": [ns]} for a get_all and the next FOLLOW_ALLOCS allocations."""
    readers = {subject: stores.reader(subject, "get_all") for subject in FOLLOW_SUBJECTS}
    readers["alone"] = None
    order = list(readers)
    out = {}
    for r in range(repeats + 1):
        for subject in order[r % len(order):] + order[:r % len(order)]:
            t = timed_follow(readers[subject], FOLLOW_ALLOCS)
            if r:
                out.setdefault(subject, []).append(t)
    return out


def summarise_follow(follow, cells):
    """Per subject: median ms of read + allocations, and of the read's share (less the allocations alone)."""
    alone = statistics.median(follow["alone"])
    out = {"alone": alone / 1e6, "cells": cells[FOLLOW_ENTRIES], "entries": FOLLOW_ENTRIES,
           "allocs": FOLLOW_ALLOCS}
    for subject in FOLLOW_SUBJECTS:
        times = follow[subject]
        out[subject] = {"total": statistics.median(times) / 1e6,
                        "spread": (max(times) - min(times)) / statistics.median(times)}
    floor = out["floor"]["total"]
    for subject in FOLLOW_SUBJECTS:
        out[subject]["x floor"] = out[subject]["total"] / floor
    return out


def summarise(samples, cells):
    """Per (entries, read, subject): ns/cell in each mode, the ratios and spreads."""
    out = {}
    for (entries, read, subject, mode), times in samples.items():
        if mode != "on":
            continue
        off = samples[(entries, read, subject, "off")]
        young = samples[(entries, read, subject, "young")]
        out[(entries, read, subject)] = {
            "on": statistics.median(times) / cells[entries],
            "off": statistics.median(off) / cells[entries],
            "young": statistics.median(young) / cells[entries],
            # Repeat by repeat, so that the machine's drift cancels out.
            "ratio": statistics.median(a / b for a, b in zip(times, off)),
            "ratio young": statistics.median(a / b for a, b in zip(times, young)),
            "spread on": (max(times) - min(times)) / statistics.median(times),
            "spread off": (max(off) - min(off)) / statistics.median(off),
            "spread young": (max(young) - min(young)) / statistics.median(young),
        }
    return out
