"""A daemon thread inside a lorvex call when the interpreter exits.

At exit CPython ends a daemon thread that tries to take the interpreter
lock back (after a sleep or a wait in Python code that the call runs) by
unwinding its stack. The process must still end with the status that the
main thread gives, whatever the thread was doing inside the call: parked in
a callback of a conversion, in a call nested in another, or in a finalizer
that lorvex itself set off by dropping an object; and however the main
thread ends. Nothing on the thread being ended may release, track or
allocate an interpreter object, and the unwind must pass every lorvex frame.

Each shape has a control: the same program with the lorvex call replaced by
the same Python code over plain lists. A failure that the control shows
too is the interpreter's own, and the test says so instead of failing.
"""
import pytest

from reliability_support import INSTRUMENTED, SOAK, run_python, scaled

RUNS = scaled(1, soak=20, instrumented=1)

# name: (the call a daemon thread makes, the same Python code without lorvex)
SHAPES = {
    "index of page": ("db.get_show_data(Index(hook=park), 1)", "operator.index(Index(hook=park))"),
    "index of row_len": ("db.get_show_data(0, Index(hook=park))", "operator.index(Index(hook=park))"),
    "getitem of data_in": ("db.insert_data(Seq([], on_item=park))", "list(Seq([], on_item=park))"),
    "getitem of a row after others": (
        'db.insert_data([["a", "b"], ("c",), Seq([], on_item=park), ["d"]])',
        "list(Seq([], on_item=park))",
    ),
    "len of data_in": ("db.insert_data(Seq([], on_len=park))", "len(Seq([], on_len=park))"),
    "len of a row": ('db.insert_data([["a"], Seq([], on_len=park)])', "len(Seq([], on_len=park))"),
    "iter of data_in": ("db.insert_data(Iterates(park))", "iter(Iterates(park))"),
    "next of an iterator": ("db.insert_data(Iterates(parked_iterator))", "list(Iterates(parked_iterator))"),
    "next with a str-subclass row": (
        'db.insert_data([StrSub("xy"), Iterates(parked_iterator)])',
        "list(Iterates(parked_iterator))",
    ),
    "getitem of a row": ('db.insert_data([["a"], Seq(["b"], on_item=park)])', 'list(Seq(["b"], on_item=park))'),
    "nested calls": (
        "db.insert_data(Seq([], on_item=lambda i: fresh_db().insert_data(Seq([], on_item=park))))",
        "list(Seq([], on_item=lambda i: list(Seq([], on_item=park))))",
    ),
    # Finalizers of objects that a call drops at its end or replaces.
    "a kept row's finalizer": (
        'db.insert_data([ParkingRow(["a"])])', 'rows = [ParkingRow(["a"])]; del rows'),
    "the dropped error of a failing len": (
        'db.insert_data(Seq([["a"]], len_raises=lambda: ValueError(Parker())))',
        'exec("try: len(Seq([], len_raises=lambda: ValueError(Parker())))\\nexcept ValueError: pass")',
    ),
    "the TypeError replaced by the labelled one": (
        "db.insert_data(Seq([], raise_at=0, raises=lambda: TypeError(Parker())))",
        'exec("try: list(Seq([], raise_at=0, raises=lambda: TypeError(Parker())))\\nexcept TypeError: pass")',
    ),
    "the int an index gave": ("db.get_show_data(Index(ParkingInt(0)), 1)", "operator.index(Index(ParkingInt(0)))"),
    "a failed type-name lookup": (
        "db.insert_data([[ParkingName()]])",
        'exec("try: type(ParkingName()).__qualname__\\nexcept ValueError: pass")',
    ),
}

# How the main thread ends, and the status the process must end with.
ENDINGS = {
    "sys.exit": ("sys.exit(7)", 7),
    "falling off the end": ("pass", 0),
    "an atexit handler": ("atexit.register(lambda: None)", 0),
    "an atexit handler using a store": (
        'atexit.register(lambda: (other_db().insert_data([["at exit"]]), other_db().get_all()))', 0),
    "an exception": ('raise KeyError("the end")', 1),
    "a finalizer at shutdown": ("keep = UsesAStore(); keep.me = keep", 0),
}

CHILD = """
import atexit, operator, sys, threading, time, warnings
# An __index__ that gives an int subclass is deprecated, and says so.
warnings.simplefilter("ignore", DeprecationWarning)
{lorvex_import}
from doubles import Index, Iterates, Seq, StrSub

{subinterpreter}
parked = threading.Event()

def park(*_):
    parked.set()
    while True:
        time.sleep(0.0005)

def parked_iterator():
    # A generator: its next() runs Python code, which parks.
    yield park()

class Parker:
    def __del__(self):
        park()

class ParkingRow(list):
    def __del__(self):
        park()

class ParkingInt(int):
    def __del__(self):
        park()

class NamelessMeta(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise ValueError(Parker())
        return super().__getattribute__(name)

class ParkingName(metaclass=NamelessMeta):
    pass

class UsesAStore:
    def __del__(self):
        other_db().insert_data([["from a finalizer"]])
        other_db().get_all()

{make_db}

def call():
    try:
        {call}
    except (RuntimeError, TypeError, ValueError):
        pass  # the other thread holds the borrow, or the shape fails by design

for _ in range(2):
    threading.Thread(target=call, daemon=True).start()
parked.wait()
{ending}
"""

WITH_LORVEX = """
fresh_db = lorvex.Database
_others = []
def other_db():
    if not _others:
        _others.append(lorvex.Database())
    return _others[0]
db = lorvex.Database()
db.insert_data([["kept"]])
"""

WITHOUT_LORVEX = """
class _Plain:
    def insert_data(self, data):
        return [list(row) for row in data]
    def get_all(self):
        return []
_plain = _Plain()
fresh_db = _Plain
def other_db():
    return _plain
"""

SUBINTERPRETER = "import _testcapi; _testcapi.run_in_subinterp('pass')"


def program(shape, ending, subinterpreter=False, control=False):
    call, plain_call = SHAPES[shape]
    return CHILD.format(
        lorvex_import="" if control else "import lorvex",
        subinterpreter=SUBINTERPRETER if subinterpreter else "",
        make_db=WITHOUT_LORVEX if control else WITH_LORVEX,
        call=plain_call if control else call,
        ending=ENDINGS[ending][0],
    )


def ends_well(code, status):
    # The program ends while its daemon threads are parked inside calls.
    got, _, err = run_python(code, timeout=120, calls_in_flight=True)
    # An exception that ends the program prints its traceback; nothing else
    # may appear.
    lines = [line for line in err.splitlines() if line.strip()]
    clean = not lines or (status == 1 and lines[-1] == "KeyError: 'the end'")
    return got == status and clean, (got, err[-2000:])


def check(shape, ending, subinterpreter=False):
    status = ENDINGS[ending][1]
    for _ in range(RUNS):
        ok, seen = ends_well(program(shape, ending, subinterpreter), status)
        if ok:
            continue
        control_ok, control_seen = ends_well(program(shape, ending, subinterpreter, control=True), status)
        if not control_ok:
            pytest.skip("the interpreter fails this shape without lorvex too: %r" % (control_seen,))
        assert ok, seen


# Every shape with one ending in `make test`, every ending with a few shapes;
# `make soak` runs the whole table, each case 20 times.
ALL_PAIRS = [(s, e) for s in sorted(SHAPES) for e in sorted(ENDINGS)]
FEW_SHAPES = ["getitem of data_in", "nested calls", "the TypeError replaced by the labelled one"]
PAIRS = ALL_PAIRS if SOAK else sorted(
    {(s, "sys.exit") for s in SHAPES} | {(s, e) for s in FEW_SHAPES for e in ENDINGS})
# Under valgrind or a sanitizer each child takes seconds.
if INSTRUMENTED:
    PAIRS = [(s, "sys.exit") for s in FEW_SHAPES]


@pytest.mark.parametrize("shape,ending", PAIRS)
def test_the_process_ends_with_the_main_threads_status(shape, ending):
    check(shape, ending)


@pytest.mark.parametrize(
    "shape", sorted(SHAPES) if SOAK else FEW_SHAPES[:1] if INSTRUMENTED else FEW_SHAPES + ["a kept row's finalizer"])
def test_after_a_subinterpreter_has_existed(shape):
    pytest.importorskip("_testcapi")
    check(shape, "sys.exit", subinterpreter=True)
