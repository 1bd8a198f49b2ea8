"""Resident memory of one store, measured alone in a fresh process.

    python bench/memory.py SUBJECT DATASET ENTRIES

prints one JSON line: the growth of resident memory while ENTRIES entries
of DATASET were stored, after gc.collect() and malloc_trim(0) on both ends,
less the UTF-8 bytes of the stored text. Entries are made one at a time and
dropped once stored, so what stays is what the store keeps.
"""

import ctypes
import gc
import json
import marshal
import os
import pickle
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import datasets  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")
libc = ctypes.CDLL("libc.so.6")


def resident():
    gc.collect()
    libc.malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def sink(subject):
    """Gives a function that stores one entry, and the object holding them."""
    if subject == "lorvex":
        import lorvex

        store = lorvex.Database()
        return store.insert_data, store
    if subject == "floor":
        import lorvex_floor

        store = lorvex_floor.Store()
        return store.insert_data, store
    if subject == "pystore":
        from pystore import PyStore

        store = PyStore()
        return store.insert_data, store
    blobs = []
    if subject == "marshal":
        return (lambda e: blobs.append(marshal.dumps(e))), blobs
    if subject == "pickle5":
        return (lambda e: blobs.append(pickle.dumps(e, 5))), blobs
    raise SystemExit("unknown subject %r" % subject)


def main():
    subject, name, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    maker = datasets.Maker(name)
    insert, keep = sink(subject)
    # One entry made and stored first, so that the maker's and the store's
    # one-off allocations are in the baseline.
    insert(maker.entry())
    cells = utf8 = 0
    before = resident()
    for _ in range(count):
        entry = maker.entry()
        cells += datasets.cell_count(entry)
        utf8 += datasets.utf8_size(entry)
        insert(entry)
        del entry
    after = resident()
    extra = after - before - utf8
    print(json.dumps({
        "subject": subject,
        "dataset": name,
        "entries": count,
        "cells": cells,
        "utf8": utf8,
        "resident": after - before,
        "per_cell": extra / cells,
        "per_entry": extra / count,
    }))
    del keep


if __name__ == "__main__":
    main()
