"""Calls under a hostile collector: Python code that runs at every
collection, and changes or walks the very objects a call is working on.

Up to 3.11 any allocation of an object the collector tracks can start a
collection, which runs finalizers and gc.callbacks. Here a collection is due
at every such allocation (threshold 1), and each one runs code that drops
the rows of the list being inserted (so that the list held the only
reference to them), or walks every list the collector can see, as a
debugger or a leak hunter would. Each case runs in a child under the
interpreter's debug allocator, which turns a read of a freed object into a
wrong result or a crash instead of a silent success.

On 3.12 and later collections start only at the interpreter's own check
points; the same programs must hold there too.
"""
import sys

import pytest

from reliability_support import INSTRUMENTED, run_python

# What data_in is, with `victim` the list whose rows the hostile code drops.
# Plain shapes are converted without running any Python code, so what is
# stored must be exactly what was handed in. Shapes with Python code in
# them may see their rows dropped half-way: the call then stores the rows it
# read or fails with the conversion error of the None it met, never a wrong
# or torn row.
PLAIN = {
    "str row": 'victim = ["".join(["q"] * 3000)]; data = victim',
    "list rows": 'victim = [[str(i) * 50 for i in range(40)] for _ in range(20)]; data = victim',
    "tuple rows": 'victim = [tuple(str(i) * 50 for i in range(40)) for _ in range(20)]; data = victim',
    "non-ASCII rows": 'victim = [["\\u00fc" * 30 + str(i), "\\U0001F600" * 9] for i in range(40)]; data = victim',
    "rows in a tuple": 'victim = [["a" * 100] * 30 for _ in range(10)]; data = tuple(victim)',
    "mixed rows": 'victim = ["xyz" * 200, ("a", "b"), ["c"] * 50]; data = victim',
}
WITH_CODE = {
    "Seq rows": 'victim = [Seq(["a" * 100] * 30) for _ in range(10)]; data = victim',
    "Seq outer": 'victim = [["a" * 100] * 30 for _ in range(10)]; data = Seq(victim)',
    "generator rows": 'victim = [Iterates(lambda: iter(["a" * 10] * 50)) for _ in range(10)]; data = victim',
    "str-subclass cells": 'victim = [[StrSub("s" * 40)] * 20 for _ in range(10)]; data = victim',
}

CHILD = """
import gc, sys
import lorvex
from doubles import Iterates, Seq, StrSub

{setup}
expected = [list(row) for row in victim]
db = lorvex.Database()

def drop_rows():
    # Drops the list's references to its rows: a row read by a borrowed
    # pointer would now be freed memory.
    for i in range(len(victim)):
        victim[i] = None

def walk_lists():
    # As a leak hunter does: every list the collector can see, every item.
    for obj in gc.get_objects():
        if type(obj) is list:
            for item in obj:
                pass

hostile = {hostile}

class Garbage:
    # A cycle that only a collection frees; its finalizer runs the hostile
    # code and leaves the next such cycle behind.
    def __del__(self):
        hostile()
        renew()

def renew():
    g = Garbage()
    g.me = g

if {through_callback}:
    gc.callbacks.append(lambda phase, info: hostile() if phase == "start" else None)
gc.disable()
renew()
gc.set_threshold(1)
gc.enable()
try:
    db.insert_data(data)
    outcome = "stored"
except TypeError as exc:
    outcome = str(exc)
gc.disable()
gc.callbacks.clear()
stored = db.get_all()
if outcome == "stored":
    assert len(stored) == 1, stored
    rows = stored[0]
    for got, want in zip(rows, expected):
        assert got == want, (len(got), len(want))
    if {plain}:
        assert rows == expected, (len(rows), len(expected))
else:
    assert outcome == "argument 'data_in': 'NoneType' object cannot be converted to 'Sequence'", outcome
    assert stored == []
print("ok")
"""

HOSTILE = {"drop rows": "drop_rows", "walk lists": "walk_lists"}


def child(shape, hostile, through_callback):
    setup = PLAIN.get(shape) or WITH_CODE[shape]
    return CHILD.format(setup=setup, hostile=HOSTILE[hostile], through_callback=through_callback,
                        plain=shape in PLAIN)


# The interpreter's debug allocator turns a read of freed memory into a wrong
# result; under valgrind or a sanitizer, which need the plain allocator and
# catch such reads themselves, the children keep the allocator they are given.
DEBUG_ALLOCATOR = {} if INSTRUMENTED else {"PYTHONMALLOC": "debug"}

# Under valgrind or a sanitizer each child takes seconds: one shape of each
# kind, each hostile code once.
SHAPES = ["str row", "Seq rows"] if INSTRUMENTED else sorted(PLAIN) + sorted(WITH_CODE)
WAYS = [False] if INSTRUMENTED else [False, True]


@pytest.mark.parametrize("through_callback", WAYS, ids=["finalizer", "gc callback"][: len(WAYS)])
@pytest.mark.parametrize("hostile", sorted(HOSTILE))
@pytest.mark.parametrize("shape", SHAPES)
def test_insert_under_a_hostile_collector(shape, hostile, through_callback):
    status, out, err = run_python(child(shape, hostile, through_callback), env=DEBUG_ALLOCATOR)
    assert (status, out.strip()) == (0, "ok"), err[-3000:]


# Up to 3.11 a collection that an allocation makes due starts right there,
# inside the call; from 3.12 on it waits for the interpreter's next check
# point, which comes right after the call returns and before the next line.
COLLECTIONS_INSIDE_A_CALL_SEEN_AFTER_IT = 0 if sys.version_info < (3, 12) else 1

READ = """
import gc
import lorvex

# The switches as they are; the test may rebind the module's names.
enable, disable, isenabled = gc.enable, gc.disable, gc.isenabled
db = lorvex.Database()
for i in range({entries}):
    db.insert_data([["a", str(i)], [], ["b" * 40]] if i % 3 else [])
expected = [[["a", str(i)], [], ["b" * 40]] if i % 3 else [] for i in range({entries})]

def walk_lists():
    # Every list the collector can see, every item: a half-built result in
    # sight would hand out an empty slot.
    for obj in gc.get_objects():
        if type(obj) is list:
            for item in obj:
                pass

starts = []

class Garbage:
    def __del__(self):
        walk_lists()
        renew()

def renew():
    g = Garbage()
    g.me = g

gc.callbacks.append(lambda phase, info: starts.append(phase) if phase == "start" else None)
disable()
renew()
gc.set_threshold(5)
{rebind}
enable()
inside = []
for _ in range(5):
    before = len(starts)
    result = db.get_all()
    inside.append(len(starts) - before)
    assert result == expected
    before = len(starts)
    result = db.get_show_data(1, 7)
    inside.append(len(starts) - before)
    assert result == expected[7:14]
assert isenabled(), "the collector was left paused"
assert gc.get_threshold()[0] == 5
print(max(inside))
"""

# Code that rebound the gc module's functions (here: swapped enable and
# disable) must change nothing about how a read pauses the collector.
REBIND = "gc.enable, gc.disable = gc.disable, gc.enable"


@pytest.mark.parametrize("rebound", [False, True], ids=["gc as it is", "gc functions rebound"])
@pytest.mark.parametrize("entries", [30] if INSTRUMENTED else [30, 3000])
def test_reads_under_a_hostile_collector(entries, rebound):
    code = READ.format(entries=entries, rebind=REBIND if rebound else "")
    status, out, err = run_python(code, env=DEBUG_ALLOCATOR)
    assert status == 0, err[-3000:]
    assert int(out.strip()) <= COLLECTIONS_INSIDE_A_CALL_SEEN_AFTER_IT


def test_a_read_of_entries_without_rows_pauses_the_collector():
    code = """
import gc
import lorvex

db = lorvex.Database()
for _ in range(100000):
    db.insert_data([])
starts = []
gc.callbacks.append(lambda phase, info: starts.append(phase) if phase == "start" else None)
gc.collect()
del starts[:]
result = db.get_all()
during = len(starts)
assert result == [[]] * 100000
print(during)
"""
    status, out, err = run_python(code)
    assert status == 0, err[-3000:]
    assert int(out.strip()) <= COLLECTIONS_INSIDE_A_CALL_SEEN_AFTER_IT


def test_a_read_that_runs_out_of_memory_reports_nothing_half_built():
    """The report of a read that ran out of memory half-way runs the
    exception hook, which here walks every list the collector can see."""
    from child import survives_sized_lists_under_failures

    pytest.importorskip("_testcapi")
    if not survives_sized_lists_under_failures():
        pytest.skip("this interpreter corrupts its heap when a sized list cannot be made")
    code = """
import gc, sys, _testcapi
import lorvex
from panic import panic_class

db = lorvex.Database()
for i in range(600):
    db.insert_data([["a", str(i)], ["b"]])
expected = db.get_all()

def walking_hook(*exc_info):
    for obj in gc.get_objects():
        if type(obj) is list:
            for item in obj:
                pass

sys.excepthook = walking_hook
panic = panic_class()
outcomes = set()
for start in range(0, 2600, 7):
    try:
        _testcapi.set_nomemory(start, start + 1)
        try:
            got = db.get_all()
        finally:
            _testcapi.remove_mem_hooks()
        outcomes.add("ok" if got == expected else "wrong")
    except MemoryError:
        outcomes.add("MemoryError")
    except panic as exc:
        outcomes.add(str(exc))
    assert gc.isenabled()
print(sorted(outcomes))
"""
    status, out, err = run_python(code)
    assert status == 0, err[-3000:]
    outcomes = eval(out.strip().splitlines()[-1])
    assert "wrong" not in outcomes
    assert "Python API call failed" in outcomes, outcomes
