"""A daemon thread inside a lorvex call when the interpreter exits.

At exit CPython ends a daemon thread that tries to take the interpreter
lock back (after a sleep or a wait in Python code that the call runs) by
unwinding its stack. The process must still end with the status that the
main thread gives, whatever the thread was doing inside the call: never an
abort, never a crash.
"""
import pytest

from reliability_support import run_python, scaled

RUNS = scaled(3, soak=20, instrumented=1)

# Each shape parks a daemon thread in Python code that a call runs, with
# native frames of the call (borrows, references, a half-built entry) below
# it. `park()` sleeps in short steps, so the thread keeps asking for the
# interpreter lock back while the main thread finalizes.
SHAPES = {
    "index of get_show_data": "db.get_show_data(Index(hook=park), 1)",
    "index of row_len": "db.get_show_data(0, Index(hook=park))",
    "getitem of data_in": "db.insert_data(Seq([], on_item=park))",
    "getitem of a row after others": 'db.insert_data([["a", "b"], ("c",), Seq([], on_item=park), ["d"]])',
    "len of data_in": "db.insert_data(Seq([], on_len=park))",
    "len of a row": 'db.insert_data([["a"], Seq([], on_len=park)])',
    "next of an iterator": 'db.insert_data(Iterates(parked_iterator))',
    "next with a str-subclass row": 'db.insert_data([StrSub("xy"), Iterates(parked_iterator)])',
}

CHILD = """
# This program ends with lorvex calls in flight.
import sys, threading, time
import lorvex
from doubles import Index, Iterates, Seq, StrSub

db = lorvex.Database()
db.insert_data([["kept"]])
parked = threading.Event()

def park(*_):
    parked.set()
    while True:
        time.sleep(0.0005)

def parked_iterator():
    # A generator: its next() runs Python code, which parks.
    yield park()

def call():
    try:
        {call}
    except RuntimeError as exc:  # the other thread holds the borrow
        assert str(exc) == "Already borrowed", exc

for _ in range(2):
    threading.Thread(target=call, daemon=True).start()
parked.wait()
# Other threads are still inside calls on the same object: the main thread
# meets their borrows, and its own calls on another object work.
other = lorvex.Database()
other.insert_data([["x"]])
assert other.get_all() == [[["x"]]]
sys.exit(7)
"""


@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_the_process_ends_with_the_main_threads_status(shape):
    code = CHILD.replace("{call}", SHAPES[shape])
    for _ in range(RUNS):
        status, out, err = run_python(code, timeout=120)
        assert (status, err) == (7, ""), shape
