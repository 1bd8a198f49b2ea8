"""What a threaded program observes, with the GIL and without it.

Each shape is a small program run in a child interpreter with a timeout; it
prints what it observed. The GIL build's outcome is the one written down
here, and a free-threaded build must print the same; there, the program also
runs with the GIL switched back on (-X gil=1) and must agree with itself.
Outcomes are what a program can rely on: the answers, the borrow errors a
plain call meets, that every call ends and the program too.
"""
import os
import re
import sys
import sysconfig

import pytest

from reliability_support import run_python, scaled

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
TIMEOUT = scaled(60, instrumented=300)
ROUNDS = scaled(3000, soak=30000, instrumented=300)

# A plain caller (inserts of plain lists, get_len) beside another thread
# whose calls fail, or read rows of the interpreter's own sequences: no
# Python code runs in either, so the plain caller never meets a borrow
# error, with the GIL or without.
BESIDE_PLAIN = """
import array, sys, threading
import lorvex

class Plain:
    pass

rounds = {rounds}
shape = {shape}
db = lorvex.Database()
errors = []
start = threading.Barrier(3)

def failing():
    start.wait()
    for _ in range(rounds):
        try:
            shape(db)
        except TypeError:
            pass
        except RuntimeError:  # its own borrow errors say nothing here
            pass

def plain(call):
    start.wait()
    for _ in range(rounds):
        try:
            call()
        except RuntimeError as exc:
            errors.append(str(exc))

threads = [threading.Thread(target=failing),
           threading.Thread(target=plain, args=(lambda: db.insert_data([["a", "b"]]),)),
           threading.Thread(target=plain, args=(db.get_len,))]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("plain calls met %d borrow errors" % len(errors))
"""

FAILING_SHAPES = {
    "a cell that is not a str": "lambda db: db.insert_data([[1]])",
    "data_in that is not a sequence": "lambda db: db.insert_data(5)",
    "an unknown keyword": "lambda db: db.insert_data(x=1)",
    "a page that is a float": "lambda db: db.get_show_data(1.5, 1)",
    "a cell of a class of its own": "lambda db: db.insert_data([[Plain()]])",
    "rows that are arrays": "lambda db: db.insert_data([array.array('u', 'ab' * 50), ['c', 1]])",
}

# Objects made on first use (interned names, the iterator type of ASCII
# text, a type's name), first used by several threads at once in a fresh
# process, beside plain calls.
FIRST_USE = """
import threading
import lorvex

db = lorvex.Database()
start = threading.Barrier(8)
errors = []

def first(i):
    start.wait()
    for call in (lambda: db.insert_data([["a"]]), lambda: db.insert_data([[i]]),
                 lambda: db.insert_data(data_in=[("b",)]), lambda: db.get_show_data(page=0, row_len=1),
                 db.get_len, lambda: db.insert_data(["text"])):
        try:
            call()
        except TypeError:
            pass
        except RuntimeError as exc:
            errors.append(str(exc))

threads = [threading.Thread(target=first, args=(i,)) for i in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("first uses met %d borrow errors" % len(errors))
"""

# A thread runs Python code while it holds a list's own lock (the list's
# repr calls a cell's __repr__), until the third thread's calls end; the
# second inserts that list meanwhile. The third call gets its answer or the
# borrow error at once, and the program ends.
LIST_HELD_BY_PYTHON = """
import threading, time
import lorvex

db = lorvex.Database()
in_repr, third_done = threading.Event(), threading.Event()

class Cell(str):
    def __repr__(self):
        in_repr.set()
        # Runs Python code, the list's lock held, until the third thread's
        # calls are done: the program hangs if they wait for it.
        while not third_done.is_set():
            pass
        return "Cell"

row = ["a", Cell("b")]
shower = threading.Thread(target=lambda: repr(row))
inserter = threading.Thread(target=lambda: db.insert_data([row]))
shower.start()
in_repr.wait()
inserter.start()
time.sleep(0.2)  # the inserter is at the row by now
outcomes = []
for call in (db.get_len, db.clear_data):
    try:
        outcomes.append(call() in (None, 0, 1))
    except RuntimeError as exc:
        outcomes.append(str(exc) in ("Already borrowed", "Already mutably borrowed"))
third_done.set()
shower.join()
inserter.join()
print("the third thread was answered or refused: %s; the program ends" % all(outcomes))
"""

# Readers among writers in tight loops, and a writer among readers: every
# call of the one ends, with its answer.
AMONG_OTHERS = """
import threading, time
import lorvex

db = lorvex.Database()
db.insert_data([["x"]])
stop = threading.Event()

def loop(call):
    while not stop.is_set():
        call()

def measured(call, rounds):
    answers = set()
    for _ in range(rounds):
        answers.add(type(call()).__name__)
    return sorted(answers)

writers = [threading.Thread(target=loop, args=(lambda: db.insert_data([["w"]]),)) for _ in range(4)]
for t in writers:
    t.start()
reads = measured(db.get_len, {rounds})
stop.set()
for t in writers:
    t.join()
stop.clear()
readers = [threading.Thread(target=loop, args=(lambda: db.get_show_data(0, 1),)) for _ in range(16)]
for t in readers:
    t.start()
writes = measured(lambda: db.insert_data([["w"]]), {rounds})
stop.set()
for t in readers:
    t.join()
print("a reader among writers got %s; a writer among readers got %s" % (reads, writes))
"""

# The process ends while threads are inside calls in tight loops.
EXIT_WITH_CALLS = """
import threading
import lorvex

db = lorvex.Database()
started = threading.Barrier(9)

def loop(i):
    started.wait()
    while True:
        db.insert_data([["t%d" % i]])
        db.get_all()
        db.get_show_data(0, 1)

for i in range(8):
    threading.Thread(target=loop, args=(i,), daemon=True).start()
started.wait()
print("the program ends with calls in flight")
"""

# Native failures in several threads at once: every line of their reports
# is whole.
REPORTS = """
import re, threading
import lorvex

db = lorvex.Database()
for _ in range(3):
    db.insert_data([["x"]])
start = threading.Barrier(8)

def fail():
    start.wait()
    for _ in range({rounds}):
        try:
            db.get_show_data(2, 2)
        except BaseException:
            pass

threads = [threading.Thread(target=fail) for _ in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("failures reported")
"""
REPORT_LINE = re.compile(
    r"thread '<unnamed>' panicked at 'range start index 4 out of range for slice of length 3', .+:\d+:\d+"
    r"|note: run with `LORVEX_BACKTRACE=1` environment variable to display a backtrace")

SHAPES = {
    **{"plain calls beside %s" % name: (BESIDE_PLAIN.format(rounds=ROUNDS, shape=shape),
                                        "plain calls met 0 borrow errors")
       for name, shape in FAILING_SHAPES.items()},
    "objects made on first use": (FIRST_USE, "first uses met 0 borrow errors"),
    "a list's lock held by Python code": (
        LIST_HELD_BY_PYTHON, "the third thread was answered or refused: True; the program ends"),
    "readers among writers, a writer among readers": (
        # Under valgrind, which runs one thread at a time, 20 threads take turns slowly.
        AMONG_OTHERS.format(rounds=scaled(200, instrumented=10)), "a reader among writers got ['int']; a writer among readers got ['NoneType']"),
    "exit with calls in flight": (EXIT_WITH_CALLS, "the program ends with calls in flight"),
    "failure reports from several threads": (REPORTS.format(rounds=scaled(500, instrumented=50)),
                                             "failures reported"),
}

UNDER_VALGRIND_TOO_SLOW = {"readers among writers, a writer among readers", "exit with calls in flight"}

BUILDS = ["as built"] + (["GIL on"] if FREE_THREADED else [])


def run_shape(code, build):
    if build == "GIL on":
        code = "import sys\nassert sys._is_gil_enabled()\n" + code
        return run_python(code, env={"PYTHON_GIL": "1"}, timeout=TIMEOUT)
    return run_python(code, timeout=TIMEOUT)


@pytest.mark.parametrize("build", BUILDS)
@pytest.mark.parametrize("shape", list(SHAPES))
def test_outcome_is_the_gil_builds(shape, build):
    if shape in UNDER_VALGRIND_TOO_SLOW and os.environ.get("LORVEX_UNDER_VALGRIND") == "1":
        pytest.skip("many threads in tight loops take turns too slowly under valgrind, which runs one at a time")
    code, outcome = SHAPES[shape]
    rc, out, err = run_shape(code, build)
    assert (rc, out.strip()) == (0, outcome), err[-3000:]
    if shape == "failure reports from several threads":
        torn = [line for line in err.splitlines() if not REPORT_LINE.fullmatch(line)]
        assert torn == [] and err.count("panicked at") == 8 * scaled(500, instrumented=50), torn[:5]
