"""Wide-cell insert_data against the floor, from one block's worth of entries to many.

    python bench/wide.py ENTRIES [ROUNDS]     prints one JSON object

Entries of dataset (c) (4 x 4 ASCII cells of 1-4 KiB, about 36 KiB each):
120 of them are about one 4 MiB block, 600 about five. Each round inserts
them all into a new store, which is then dropped, lorvex and the floor in
turns (who goes first alternates). Run in a process of its own with the C
library's memory settings as users have them: blocks of that size are
mapped fresh from the system and given back when a store goes, so every
round pays the first touch of its pages, as a user's program does. The
ratio is the median of the ratios taken round by round.
"""

import gc
import json
import statistics
import sys
import time

import datasets
import lorvex
import lorvex_floor

WARM = 2


def run(entries, rounds):
    data = datasets.Maker("c").entries(entries)
    times = {"lorvex": [], "floor": []}
    gc.disable()
    for r in range(WARM + rounds):
        for subject in ("lorvex", "floor") if r % 2 else ("floor", "lorvex"):
            store = lorvex.Database() if subject == "lorvex" else lorvex_floor.Store()
            insert = store.insert_data
            t0 = time.perf_counter_ns()
            for entry in data:
                insert(entry)
            t1 = time.perf_counter_ns()
            del insert, store
            if r >= WARM:
                times[subject].append(t1 - t0)
    gc.enable()
    ratios = [a / b for a, b in zip(times["lorvex"], times["floor"])]
    ratio = statistics.median(ratios)
    return {"entries": entries, "rounds": rounds, "ratio": ratio,
            "spread": (max(ratios) - min(ratios)) / ratio,
            "lorvex ms": statistics.median(times["lorvex"]) / 1e6,
            "floor ms": statistics.median(times["floor"]) / 1e6}


if __name__ == "__main__":
    print(json.dumps(run(int(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) > 2 else 21)))
