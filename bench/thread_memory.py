"""Memory per stored entry when the inserts come from several threads.

    python bench/thread_memory.py SHAPE [ENTRIES]

prints one JSON line for one shape, run alone in this process:

  one          one thread inserts every entry
  alternating  two threads insert in strict turn, one entry each
  pool         ThreadPoolExecutor(4).map(db.insert_data, entries)

ENTRIES (default 10^5) tiny entries (dataset (d): one cell of 4-16 ASCII
characters) are made and the threads started before the baseline, so that
neither the inputs, the thread stacks nor the threads' malloc arenas are
counted. Figures, per stored entry, after gc.collect(): heap, the bytes that
malloc has handed out and not had back (glibc's mallinfo2, every arena, mmap'd
blocks included), and address space, the growth of the process's virtual
size. The store's memory should not depend on which thread inserts: the goal
is within 1.2 x of one thread.

An insert that fails with MemoryError stops the run; the line then says how
many entries were stored and the figures are per entry stored.
"""

import concurrent.futures
import ctypes
import gc
import json
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import datasets  # noqa: E402
import lorvex  # noqa: E402

SHAPES = ("one", "alternating", "pool")
ENTRIES = 10 ** 5


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


libc = ctypes.CDLL("libc.so.6")
libc.mallinfo2.restype = MallInfo2


def heap():
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def address_space():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")


def measure(insert_all, entries):
    gc.collect()
    heap0, space0 = heap(), address_space()
    stored, error = insert_all(entries)
    gc.collect()
    heap1, space1 = heap(), address_space()
    return {"stored": stored, "error": error, "heap": (heap1 - heap0) / max(stored, 1),
            "address space": (space1 - space0) / max(stored, 1)}


def run_one(db, entries):
    stored = 0
    try:
        for entry in entries:
            db.insert_data(entry)
            stored += 1
    except MemoryError:
        return stored, "MemoryError"
    return stored, None


def run_alternating(db, entries):
    """Two threads, each inserting every other entry, strictly in turn."""
    turns = [threading.Semaphore(0), threading.Semaphore(0)]
    state = {"stored": 0, "error": None}

    def worker(me):
        for i in range(me, len(entries), 2):
            turns[me].acquire()
            if state["error"] is None:
                try:
                    db.insert_data(entries[i])
                    state["stored"] += 1
                except MemoryError:
                    state["error"] = "MemoryError"
            turns[1 - me].release()

    threads = [threading.Thread(target=worker, args=(me,)) for me in (0, 1)]
    return threads, state, turns


def main():
    shape = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else ENTRIES
    if shape not in SHAPES:
        raise SystemExit("unknown shape %r (one of %s)" % (shape, ", ".join(SHAPES)))
    maker = datasets.Maker("d")
    entries = maker.entries(count)
    db = lorvex.Database()
    # One entry stored first, so that the store's one-off allocations are in the baseline.
    db.insert_data(maker.entry())
    if shape == "one":
        result = measure(lambda e: run_one(db, e), entries)
    elif shape == "alternating":
        threads, state, turns = run_alternating(db, entries)
        for t in threads:
            t.start()

        def go(_):
            turns[0].release()
            for t in threads:
                t.join()
            return state["stored"], state["error"]

        result = measure(go, entries)
    else:
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            # The pool's four threads started, and their malloc arenas made
            # (glibc gives each thread its own on its first malloc), before
            # the baseline: each of the four stores a tiny entry of its own
            # while all four are held at a barrier.
            together = threading.Barrier(4)

            def warm_up(_):
                together.wait()
                lorvex.Database().insert_data(maker.entry())

            list(pool.map(warm_up, range(4)))

            # map() submits everything at once, and 10^5 pending futures
            # would be most of what the address space grows by: the entries
            # go in slices, so the executor's own memory stays small.
            def feed(callable_, e):
                for start in range(0, len(e), 1000):
                    for _ in pool.map(callable_, e[start:start + 1000]):
                        yield

            # The executor keeps memory of its own once it has run slices
            # of this size: with a callable that stores nothing, 3.8 bytes
            # per entry on 3.8 without this pass and 2.4 after it. The
            # slices run once before the baseline, so that the figure is
            # as nearly the store's alone as the pool allows.
            for _ in feed(len, entries):
                pass

            def go(e):
                stored = 0
                try:
                    for _ in feed(db.insert_data, e):
                        stored += 1
                except MemoryError:
                    return stored, "MemoryError"
                return stored, None

            result = measure(go, entries)
    result.update(shape=shape, entries=count, len=db.get_len())
    print(json.dumps(result))


if __name__ == "__main__":
    main()
