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
import array, collections, sys, threading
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
    "rows that are deques": "lambda db: db.insert_data([collections.deque(['a', 'b']), ('c',)])",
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


# Tables changed by another thread while they are inserted: every stored
# entry is the table as it stood at one instant, never a mix of two states
# of one list. The change is one call of the list's own method, which holds
# the list's lock; with the GIL it is atomic too.
TORN = """
import threading
import lorvex

rounds = {rounds}
{row_setup}
data = {data}
states = {{repr(s) for s in {states}}}
db = lorvex.Database()
done = threading.Event()

def change():
    while not done.is_set():
        {change}

changer = threading.Thread(target=change)
changer.start()
for _ in range(rounds):
    db.insert_data(data)
done.set()
changer.join()
torn = [entry for entry in db.get_all() if repr(entry) not in states]
print("%d entries, %d torn" % (db.get_len(), len(torn)), torn[:3])
"""

TORN_SHAPES = {
    "the table reversed, ASCII rows": dict(
        data='[["a"], ["b"], ["c"]]', row_setup="", change="data.reverse()",
        states='([["a"], ["b"], ["c"]], [["c"], ["b"], ["a"]])'),
    "the table reversed, a row of other text": dict(
        data='[["a"], ["b"], ["\\u00e9"]]', row_setup="", change="data.reverse()",
        states='([["a"], ["b"], ["\\u00e9"]], [["\\u00e9"], ["b"], ["a"]])'),
    "the table's slice replaced": dict(
        data='[["a"], ["b"]]', row_setup="flip = [[[\"a\"], [\"b\"]], [[\"x\"], [\"y\"], [\"z\"]]]",
        change="data[:] = flip[len(data) == 2]",
        states='([["a"], ["b"]], [["x"], ["y"], ["z"]])'),
    "a row of other text reversed": dict(
        data="[row]", row_setup='row = ["\\u00e9", "b", "c"]', change="row.reverse()",
        states='([["\\u00e9", "b", "c"]], [["c", "b", "\\u00e9"]])'),
}

# One thread inserts a row that another thread keeps locked in native work
# of the list's own (a sort of many cells, an extend from an iterator that
# runs no Python code); other threads call the same store meanwhile. No
# Python code runs in any of the calls, so none meets a borrow error,
# however long the list stays locked.
LOCKED_LONG = """
import itertools, threading
import lorvex

row = ["%06d" % i for i in range(200000)][::-1]
db = lorvex.Database()
db.insert_data([["x"]])
errors = []
done = threading.Event()

def hold():
    while not done.is_set():
        {hold}

def insert():
    for _ in range({rounds}):
        try:
            db.insert_data([row])
        except RuntimeError as exc:
            errors.append(str(exc))

def others():
    while not done.is_set():
        for call in (db.get_len, lambda: db.get_show_data(0, 1), lambda: db.insert_data([["y"]])):
            try:
                call()
            except RuntimeError as exc:
                errors.append(str(exc))

holder, caller = threading.Thread(target=hold), threading.Thread(target=others)
holder.start()
caller.start()
insert()
done.set()
holder.join()
caller.join()
print("borrow errors: %d" % len(errors), sorted(set(errors)))
"""

HOLDS = {
    "a sort": "row.sort(); row.reverse()",
    "a sort with a key of the interpreter's": "row.sort(key=str.lower, reverse=len(row) % 2 == 0)",
    "an extend from an iterator": "row.extend(itertools.repeat('z', 1000)); del row[200000:]",
}

# Thread counts that no counter may run out at: many writers waiting at
# once behind a read held up in native work (its failure report, blocked on
# a full pipe for standard error until the writers are all started), then
# many holders inside callbacks at once, beside which a writer fails at once.
MANY_THREADS = """
import os, threading, time
import lorvex

threading.stack_size(256 * 1024)
writers, holders = {writers}, {holders}
db = lorvex.Database()
db.insert_data([["x"]])

read_end, write_end = os.pipe()
os.set_blocking(write_end, False)
try:
    while True:
        os.write(write_end, b"." * 4096)
except BlockingIOError:
    pass
os.set_blocking(write_end, True)
saved_stderr = os.dup(2)
os.dup2(write_end, 2)

def held_up_read():
    try:
        db.get_show_data(5, 1)  # its report waits for room in the pipe
    except BaseException:
        pass

reader = threading.Thread(target=held_up_read)
reader.start()
time.sleep(0.2)
threads = [threading.Thread(target=db.insert_data, args=([["w"]],)) for _ in range(writers)]
for t in threads:
    t.start()
time.sleep(1)  # the writers are all waiting behind the read by now

def drain():
    while os.read(read_end, 65536):
        pass

drainer = threading.Thread(target=drain)
drainer.start()
reader.join()
for t in threads:
    t.join()
os.dup2(saved_stderr, 2)
os.close(write_end)
drainer.join()
print("writers done: %d" % (db.get_len() - 1))

db = lorvex.Database()  # an empty one: the holders' pages cost nothing
inside, leave = threading.Barrier(holders + 1), threading.Event()

class Page:
    def __index__(self):
        inside.wait()
        leave.wait()
        return 0

readers = [threading.Thread(target=db.get_show_data, args=(Page(), 1)) for _ in range(holders)]
for t in readers:
    t.start()
inside.wait()
try:
    db.insert_data([["late"]])
    outcome = "the writer was let in"
except RuntimeError as exc:
    outcome = "the writer was refused: %s" % exc
leave.set()
for t in readers:
    t.join()
print(outcome)
"""

# At the edges of bounds a count of the flag once had (2,048 waiting
# writers, 4,096 holders running Python code); the soak run takes 10,000
# and 5,000.
MANY_WRITERS = scaled(2048, soak=10000, instrumented=200)

# A list locked by Python code that the other thread runs (a sort's key):
# the insert waits for it as tuple(row) does, and stores the row as it
# stood before the sort or after it (with the GIL, as a sort leaves it while
# it runs: empty).
WAITS_LIKE_TUPLE = """
import threading, time
import lorvex

row = ["c", "b", "a"]
db = lorvex.Database()
in_key = threading.Event()

def key(cell):
    in_key.set()
    time.sleep(0.1)
    return cell

sorter = threading.Thread(target=lambda: row.sort(key=key))
sorter.start()
in_key.wait()
seen = tuple(row)
db.insert_data([row])
sorter.join()
states = {("c", "b", "a"), ("a", "b", "c"), ()}
print("tuple(row) and the insert each saw one state: %s" % (seen in states and tuple(db.get_all()[0][0]) in states))
"""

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
    **{"inserted while %s" % name: (TORN.format(rounds=scaled(20000, instrumented=500), **shape),
                                    re.compile(r"\d+ entries, 0 torn \[\]"))
       for name, shape in TORN_SHAPES.items()},
    **{"a row locked by %s" % name: (LOCKED_LONG.format(hold=hold, rounds=scaled(20, instrumented=2)),
                                     "borrow errors: 0 []")
       for name, hold in HOLDS.items()},
    "thousands of waiting writers and of holders in callbacks": (
        MANY_THREADS.format(writers=MANY_WRITERS, holders=scaled(4096, soak=5000, instrumented=100)),
        "writers done: %d\nthe writer was refused: Already borrowed" % MANY_WRITERS),
    "a list locked by a sort's key": (
        WAITS_LIKE_TUPLE, "tuple(row) and the insert each saw one state: True"),
}

UNDER_VALGRIND_TOO_SLOW = {"readers among writers, a writer among readers", "exit with calls in flight",
                           "thousands of waiting writers and of holders in callbacks"}

BUILDS = ["as built"] + (["GIL on"] if FREE_THREADED else [])


FREE_THREADED_ONLY = {"thousands of waiting writers and of holders in callbacks"}
# Starting and joining thousands of threads takes a while on a busy machine.
LONG_TIMEOUT = {"thousands of waiting writers and of holders in callbacks": scaled(300, instrumented=600)}


def run_shape(code, build, timeout):
    if build == "GIL on":
        code = "import sys\nassert sys._is_gil_enabled()\n" + code
        return run_python(code, env={"PYTHON_GIL": "1"}, timeout=timeout)
    return run_python(code, timeout=timeout)


@pytest.mark.parametrize("build", BUILDS)
@pytest.mark.parametrize("shape", list(SHAPES))
def test_outcome_is_the_gil_builds(shape, build):
    if shape in UNDER_VALGRIND_TOO_SLOW and os.environ.get("LORVEX_UNDER_VALGRIND") == "1":
        pytest.skip("many threads in tight loops take turns too slowly under valgrind, which runs one at a time")
    if shape in FREE_THREADED_ONLY and not FREE_THREADED:
        pytest.skip("counts of waiting threads belong to the flag of free-threaded builds; 3.13t runs it with the GIL on as well")
    code, outcome = SHAPES[shape]
    rc, out, err = run_shape(code, build, LONG_TIMEOUT.get(shape, TIMEOUT))
    if isinstance(outcome, re.Pattern):
        assert rc == 0 and outcome.fullmatch(out.strip()), (out, err[-3000:])
    else:
        assert (rc, out.strip()) == (0, outcome), err[-3000:]
    if shape == "failure reports from several threads":
        torn = [line for line in err.splitlines() if not REPORT_LINE.fullmatch(line)]
        assert torn == [] and err.count("panicked at") == 8 * scaled(500, instrumented=50), torn[:5]
