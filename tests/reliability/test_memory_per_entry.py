"""Memory per stored entry, whatever the threads that insert.

A store writes each entry into the free tail of its last block; which
thread inserts must not matter. Each case runs in an interpreter of its own
under an address-space limit a few hundred MiB above what it has mapped once
its threads are up, inserts tiny entries into one Database in the way the
case says, and reports how much the address space grew. Every insert must
succeed, and the growth per entry must stay within a small constant of what
the same threads take to hand the same values to a plain list (the control,
run just before in the same process): a store that spent a block per entry,
or per change of thread, needs megabytes per entry and runs into the limit.
"""
import json

import pytest

from reliability_support import INSTRUMENTED, run_python, scaled

ENTRIES = scaled(3000, soak=20000)
POOL_ENTRIES = scaled(10000, soak=100000)
# Room above what the child has mapped when the inserts start.
HEADROOM = 512 << 20
# What lorvex may add per entry beyond the control: the entry's own bytes
# and index slot, a share of a block's unused part, and the allocator's
# granularity over a few thousand entries.
EXTRA_PER_ENTRY = 256

pytestmark = pytest.mark.skipif(
    INSTRUMENTED, reason="under a sanitizer or valgrind the address space is the tool's"
)

PRELUDE = r"""
import concurrent.futures, json, resource, threading
import lorvex

def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

def entries(n, tag):
    return [[["%s%d" % (tag, i % 10)]] for i in range(n)]

def warm_thread():
    # The thread's own malloc arena and interpreter state, before measuring.
    scratch = lorvex.Database()
    for i in range(100):
        scratch.insert_data([["warm"]])
    scratch.clear_data()

def limit_address_space():
    limit = address_space() + HEADROOM
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))

def growth(run):
    before = address_space()
    run()
    return address_space() - before

def inserting(sink):
    # A Database's insert_data, or a list's append as the control.
    failures = []
    def insert(entry):
        try:
            sink(entry)
        except MemoryError as error:
            failures.append(repr(error))
    return insert, failures
"""

CASES = {
    "one-thread": r"""
        warm_thread()
        limit_address_space()
        def measure(sink, data):
            insert, failures = inserting(sink)
            def run():
                for entry in data:
                    insert(entry)
            return growth(run), failures
    """,
    # Strict turns: each thread inserts one entry, then hands over to the
    # other, so that consecutive entries always come from different threads.
    "two-threads-alternating": r"""
        def measure(sink, data):
            insert, failures = inserting(sink)
            turns = [threading.Event(), threading.Event()]
            ready = threading.Barrier(3)
            go = threading.Barrier(3)
            def worker(me):
                warm_thread()
                ready.wait()
                go.wait()
                for entry in data[me::2]:
                    turns[me].wait()
                    turns[me].clear()
                    insert(entry)
                    turns[1 - me].set()
            threads = [threading.Thread(target=worker, args=(k,)) for k in range(2)]
            for thread in threads:
                thread.start()
            ready.wait()
            before = address_space()
            if not limited:
                limit_address_space()
                limited.append(True)
            go.wait()
            turns[0].set()
            for thread in threads:
                thread.join()
            return address_space() - before, failures
        limited = []
    """,
    "pool-of-4": r"""
        pool = concurrent.futures.ThreadPoolExecutor(4)
        started = threading.Barrier(4)
        def warm(_):
            warm_thread()
            started.wait()  # four tasks at once: the pool starts all its threads
        list(pool.map(warm, range(4)))
        limit_address_space()
        def measure(sink, data):
            insert, failures = inserting(sink)
            return growth(lambda: list(pool.map(insert, data))), failures
    """,
}

COUNTS = {"one-thread": ENTRIES, "two-threads-alternating": ENTRIES, "pool-of-4": POOL_ENTRIES}

# Each case defines measure(sink, data): the address-space growth while
# `sink` takes every item of `data`, the case's way, and the failures.
EPILOGUE = r"""
result = {}
control = []
result["control"], _ = measure(control.append, entries(N, "c"))
db = lorvex.Database()
result["growth"], result["failures"] = measure(db.insert_data, entries(N, "x"))
result["stored"] = db.get_len()
# Threads of a pool store in any order: the same entries, each whole.
result["intact"] = sorted(map(repr, db.get_all())) == sorted(map(repr, entries(N, "x")))
print(json.dumps(result))
"""


def child_program(case):
    import textwrap

    return (
        PRELUDE
        + "HEADROOM = %d\nN = %d\n" % (HEADROOM, COUNTS[case])
        + textwrap.dedent(CASES[case])
        + EPILOGUE
    )


@pytest.mark.parametrize("case", sorted(CASES))
def test_memory_per_entry_stays_small_whatever_the_threads(case):
    status, out, err = run_python(child_program(case))
    assert status == 0, err
    result = json.loads(out.strip().splitlines()[-1])
    n = COUNTS[case]
    assert result["failures"] == [], "%d of %d inserts failed" % (len(result["failures"]), n)
    assert result["stored"] == n and result["intact"]
    allowed = max(result["control"], 0) + n * EXTRA_PER_ENTRY + (1 << 20)
    assert result["growth"] <= allowed, (
        "the address space grew by %.1f MiB for %d tiny entries (%.0f bytes each; the control %.1f MiB)"
        % (result["growth"] / 2**20, n, result["growth"] / n, result["control"] / 2**20)
    )
