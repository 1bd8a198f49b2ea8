"""Interpreter allocation failures: for each operation, the k-th allocation
through the interpreter's allocators fails, for k = 0, 1, 2, ... until the
operation keeps giving its normal outcome. At every k there is no crash, the
outcome is the normal one, the interpreter's MemoryError or the panic
"Python API call failed", a failed call leaves the store as it was, and the
object works afterwards.

Each operation runs in a fresh interpreter of its own, so a failure that
strikes the harness rather than the module cannot spoil the next one.
"""
import functools
import json
import re
import subprocess

import pytest

from reliability_support import SOAK, run_python, scaled

API_CALL_FAILED = "Python API call failed"
UNNAMED = "<failed to extract type name>"
OBJECT_TEXT_FAILED = "could not turn an object into text for an error message"

# The ops take a Database holding ENTRIES and give a result to compare.
HARNESS = r"""
import gc, json, sys, _testcapi
import lorvex
from doubles import Index, Nameless, Seq, StrSub, caused_type_error
from method_records import foreign_receiver

Database = lorvex.Database
ENTRIES = [[["e%d" % i, "\u00fc\U0001F600", ""], [], ["x" * 40]] for i in range(3)]

from panic import provoke
caught_panic = provoke()
PANIC = type(caught_panic)

with_cause = caused_type_error("bad item")

def escaping_callback(db):
    return [Seq(["c"], on_item=lambda i: db.get_len())]

def reimport_plain():
    sys.modules.pop("colorsys", None)
    import colorsys
    return colorsys.__name__

def reimport():
    sys.modules.pop("lorvex", None)
    import lorvex as again
    return again.Database is Database and again.__all__ == ["Database"]

# From 3.14 on, a freed int goes to a free list that the next int is taken
# from, with no allocation to fail. `many` empties it with ints that stay
# alive until it runs again (dropped first, which fills it again), taken
# from a range kept alive too: a range freed afterwards would free its
# length, an int, into the list.
HELD = []
DRAIN = range(10**6, 10**6 + 1000)

def many(db):
    # A count too large for a cached small int (up to 256, and to 1024 from
    # 3.15 on).
    for i in range(1100):
        db.insert_data([])
    del i  # freed on return, it would go to the list emptied below
    HELD.clear()
    HELD.extend(DRAIN)
    return db.get_len

# The call of `method` with `argument`, made now, outside the failures.
def calling(method, argument):
    return lambda: method(argument)

# Each entry prepares, outside the failures, the call to make under them.
OPS = {
    "new": lambda db: lambda: Database(1, key=2).get_len(),
    "insert_data": lambda db: calling(db.insert_data, [["a", "\u00fc"], [], ["\U0001F600", "\x00"]]),
    "insert_data-keyword-tuple": lambda db: lambda: db.insert_data(data_in=(("a", "b"), "cd")),
    "insert_data-odd-sequence": lambda db: calling(db.insert_data,
        Seq([Seq([StrSub("x"), "yz"], length=9), ()], len_raises=ValueError)),
    "insert_data-not-a-sequence": lambda db: lambda: db.insert_data(5),
    "insert_data-cell-not-str": lambda db: calling(db.insert_data, [["a"], [1]]),
    "insert_data-nameless": lambda db: calling(db.insert_data, [["a"], Nameless()]),
    "insert_data-surrogate": lambda db: calling(db.insert_data, [["a", "b\ud800"]]),
    "insert_data-caller-type-error": lambda db: calling(db.insert_data,
        [["a"], Seq(["b"], raise_at=0, raises=with_cause)]),
    "insert_data-caller-key-error": lambda db: calling(db.insert_data,
        Seq([["a"]], raise_at=1, raises=lambda: KeyError("k"))),
    "insert_data-resumed-panic": lambda db: calling(db.insert_data, [
        Seq(["b"], raise_at=0, raises=lambda: caught_panic.with_traceback(None))]),
    "insert_data-borrow-refused": lambda db: calling(db.insert_data, escaping_callback(db)),
    "insert_data-unexpected-keyword": lambda db: lambda: db.insert_data(x=1),
    "insert_data-surrogate-keyword": lambda db: lambda: db.insert_data(**{"\ud800": 1}),
    "insert_data-missing": lambda db: lambda: db.insert_data(),
    "get_all": lambda db: db.get_all,
    "get_len": lambda db: db.get_len,
    "get_len-large": many,
    "clear_data": lambda db: db.clear_data,
    "get_show_data": lambda db: lambda: db.get_show_data(1, 2),
    "get_show_data-index-keywords": lambda db: lambda: db.get_show_data(
        row_len=Index(2), page=Index(0)),
    "get_show_data-range": lambda db: lambda: db.get_show_data(2, 2),
    "get_show_data-wrapped": lambda db: lambda: db.get_show_data(18446744073709551615, 1),
    "get_show_data-negative": lambda db: lambda: db.get_show_data(-1, 1),
    "get_show_data-float": lambda db: lambda: db.get_show_data(1.0, 1),
    "get_show_data-index-raises": lambda db: lambda: db.get_show_data(
        Index(raises=lambda: ValueError("v")), 1),
    # A TypeError left unnormalised by C code, with its arguments made
    # before the failures start: labelling it has to make the instance.
    "get_show_data-unnormalised-type-error": lambda db: lambda: db.get_show_data(
        Index(hook=lambda: _testcapi.raise_exception(TypeError, 1)), 1),
    "foreign-receiver": lambda db: foreign_receiver("get_len", 5),
    "reimport": lambda db: reimport,
    # Controls: the same shapes with no lorvex call under the failures.
    "control-raises-in-callback": lambda db: lambda: [
        list(row) for row in Seq([["a"]], raise_at=1, raises=lambda: KeyError("k"))],
    "control-reimport": lambda db: reimport_plain,
    "control-sized-lists": lambda db: lambda: [["a", "\u00fc"], [], ["\U0001F600", "\x00"]],
}

def filled():
    db = Database()
    for entry in ENTRIES:
        db.insert_data(entry)
    return db

def outcome(result, error):
    if error is None:
        return ["ok", repr(result)]
    if type(error) is PANIC:
        return ["panic", str(error)]
    return [type(error).__name__, str(error)]

def attempt(call, k):
    result = error = None
    returned = False
    try:
        if k is not None:
            _testcapi.set_nomemory(k, k + 1)
        try:
            result = call()
            returned = True
        finally:
            _testcapi.remove_mem_hooks()
    except BaseException as exc:
        error = exc
    return returned, outcome(result, error if not returned else None)

def step(prepare, k, changed, unchanged, normal, report):
    db = filled()
    call = prepare(db)
    returned, got = attempt(call, k)
    # The store: as before the call, unless the call did its work.
    state = db.get_all()
    expected = changed if got == normal or returned else unchanged
    if state != expected:
        report["bad"].append({"k": k, "outcome": got, "state": repr(state)[:300]})
    # The object, its borrow flag included, still works.
    try:
        db.insert_data([["probe"]])
        assert db.get_show_data(db.get_len() - 1, 1) == [[["probe"]]]
        db.clear_data()
        assert db.get_len() == 0
    except BaseException as exc:
        report["bad"].append({"k": k, "outcome": got, "unusable": repr(exc)})
    return got

def main(name, quiet_after):
    prepare = OPS[name]
    db = filled()
    call = prepare(db)
    unchanged = db.get_all()
    _, normal = attempt(call, None)
    changed = db.get_all()
    report = {"normal": normal, "outcomes": {}, "bad": []}
    # CPython 3.8 frees a code object's opcache map twice when the
    # allocation that follows it fails (_PyCode_InitOpcache), which happens
    # on a function's 1024th call: every function the loop runs is called
    # that often first, so that no injected failure can land there.
    for _ in range(1100):
        step(prepare, None, changed, unchanged, normal, report)
    quiet = 0
    k = 0
    gc.disable()
    while quiet < quiet_after and k < 20000:
        got = step(prepare, k, changed, unchanged, normal, report)
        key = "ok" if got == normal else "%s: %s" % tuple(got)
        report["outcomes"][key] = report["outcomes"].get(key, 0) + 1
        quiet = quiet + 1 if got == normal else 0
        k += 1
        gc.collect()
    report["tried"] = k
    print(json.dumps(report))

main(NAME, QUIET_AFTER)
"""

OPERATIONS = [
    "new", "insert_data", "insert_data-keyword-tuple", "insert_data-odd-sequence",
    "insert_data-not-a-sequence", "insert_data-cell-not-str", "insert_data-nameless",
    "insert_data-surrogate", "insert_data-caller-type-error", "insert_data-caller-key-error",
    "insert_data-resumed-panic", "insert_data-borrow-refused", "insert_data-unexpected-keyword",
    "insert_data-surrogate-keyword", "insert_data-missing", "get_all", "get_len", "clear_data",
    "get_len-large", "get_show_data", "get_show_data-index-keywords", "get_show_data-range",
    "get_show_data-wrapped", "get_show_data-negative", "get_show_data-float",
    "get_show_data-index-raises", "get_show_data-unnormalised-type-error", "foreign-receiver",
    "reimport",
]

# Consecutive normal outcomes after which k is past the operation's last
# allocation (a failure the module absorbs, such as a cache it can do
# without, gives the normal outcome once and then the failures resume).
QUIET_AFTER = scaled(25, soak=100)


def degraded(text):
    """The text of a conversion failure whose type name could not be read
    because the lookup itself ran out of memory."""

    return re.sub(r"'[^']*' object cannot be converted to", "'%s' object cannot be converted to"
                  % UNNAMED, text)


# Module initialisation may also meet the import system's own failure, and
# a failed append to __all__ is a trapped failure by design.
IMPORT_OUTCOMES = (("RuntimeError", "can't allocate lock"),
                   ("panic", "could not append __name__ to __all__: "))


# When the interpreter cannot make the message of an exception it raises
# (an OverflowError, a TypeError for a value with no integer meaning), it
# raises the exception without one; labelled, that reads "argument 'page': ".
EMPTY_MESSAGE = {"get_show_data-float": ("TypeError", "argument 'page': ")}
INNER_CALLS = {"insert_data-borrow-refused"}


# Since 3.11 the interpreter itself turns some allocation failures on its
# own call paths into SystemError ("error return without exception set",
# "<function ...> returned NULL without setting an exception"): plain Python
# calls show them with no lorvex involved. Such an outcome is accepted only
# when this control, run the same way on the same interpreter, shows it too.
CONTROL = r"""
import _testcapi, gc, json, operator, re

class Index:
    def __index__(self):
        raise TypeError("x")

def index_of(value):
    return operator.index(value)

# Python calling Python calling C calling Python, as the harness's calls do.
call = lambda: index_of(Index())

for _ in range(1100):
    try:
        call()
    except TypeError:
        pass
gc.disable()
seen = set()
for k in range(200):
    try:
        _testcapi.set_nomemory(k, k + 1)
        try:
            call()
        finally:
            _testcapi.remove_mem_hooks()
    except SystemError as exc:
        seen.add(re.sub(r"<function [^>]*>", "<function>", str(exc)))
    except BaseException:
        pass
    gc.collect()
print(json.dumps(sorted(seen)))
"""


@functools.lru_cache(maxsize=None)
def interpreter_own_system_errors():
    rc, out, err = run_python(CONTROL)
    assert rc == 0, err[-3000:]
    return frozenset(json.loads(out.splitlines()[-1]))


def acceptable(name, outcome, normal):
    kind, text = outcome
    if outcome == normal or kind == "MemoryError":
        return True
    if kind == "SystemError" and re.sub(r"<function [^>]*>", "<function>", text) in interpreter_own_system_errors():
        return True
    if EMPTY_MESSAGE.get(name) == (kind, text) or (kind == normal[0] and text == ""):
        return True
    # A TypeError message that shows an object's text (a labelled failure,
    # an unexpected keyword) cannot be made when str() of it fails: that is
    # a trapped failure by design.
    if normal[0] == "TypeError" and kind == "panic" and text == OBJECT_TEXT_FAILED:
        return True
    if name == "reimport" and any(kind == k and text.startswith(t) for k, t in IMPORT_OUTCOMES):
        return True
    # An inner call, made from the caller's callback, that cannot make its
    # refusal's message panics; that panic comes back through the callback
    # and is resumed by the outer call.
    if name in INNER_CALLS and kind == "panic" and text == "Unwrapped panic from Python code":
        return True
    if kind == "panic" and text == API_CALL_FAILED:
        return True
    if kind == normal[0] == "TypeError" and text == degraded(normal[1]):
        return True
    return False


# Some interpreters (3.12 and 3.13 here) crash under injected allocation
# failures while an exception raised by Python code called from C code
# unwinds, or while a module is imported, with no lorvex call among the
# failing ones. The free-threaded 3.13 build also corrupts its heap when the
# item array of a list made at its final length cannot be allocated, as for
# a list display (`[a, b]`) or a result list; a corrupted heap shows as a
# crash or as a collection that never ends. Operations of those shapes run
# only where a control of the same shape in plain Python survives the same
# treatment. Arguments are made before the failures start wherever the
# shape allows, so that no list display of the harness itself meets them.
SHAPES = {
    "insert_data-caller-key-error": "control-raises-in-callback",
    "insert_data-resumed-panic": "control-raises-in-callback",
    "insert_data-borrow-refused": "control-raises-in-callback",
    "get_show_data-index-raises": "control-raises-in-callback",
    "get_show_data-unnormalised-type-error": "control-raises-in-callback",
    "reimport": "control-reimport",
    # Their results are lists made at their final length.
    "get_all": "control-sized-lists",
    "get_show_data": "control-sized-lists",
    "get_show_data-index-keywords": "control-sized-lists",
}


def run_harness(name, timeout=600):
    return run_python(HARNESS.replace("NAME, QUIET_AFTER", "%r, %d" % (name, QUIET_AFTER)),
                      timeout=timeout)


# A control that survives takes seconds; one whose heap was corrupted may
# instead never finish its next collection.
CONTROL_TIMEOUT = scaled(60, instrumented=900)


@functools.lru_cache(maxsize=None)
def interpreter_survives(control):
    try:
        rc, _, _ = run_harness(control, timeout=CONTROL_TIMEOUT)
    except subprocess.TimeoutExpired:
        return False
    return rc == 0


@pytest.mark.parametrize("name", OPERATIONS)
def test_every_interpreter_allocation_failure(name):
    controls = SHAPES.get(name, ())
    for control in (controls,) if isinstance(controls, str) else controls:
        if not interpreter_survives(control):
            pytest.skip("this interpreter crashes under the same failures in plain Python (%s)" % control)
    rc, out, err = run_harness(name)
    assert rc == 0, err[-3000:]
    report = json.loads(out.splitlines()[-1])
    normal = report["normal"]
    assert report["bad"] == [], report["bad"][:5]
    unexpected = {}
    for key, count in report["outcomes"].items():
        if key == "ok":
            continue
        if not acceptable(name, key.split(": ", 1), normal):
            unexpected[key] = count
    assert unexpected == {}, "normal outcome %r" % (normal,)
    # The failures reached the operation: not every k gave the normal
    # outcome. Only these make no object of their own: a cached small int,
    # None, and an insert of plain lists, tuples and str, which are read in
    # place.
    if name not in ("get_len", "clear_data", "insert_data", "insert_data-keyword-tuple"):
        assert sum(report["outcomes"].values()) > QUIET_AFTER, report["outcomes"]


FIRST_IMPORT = r"""
import importlib.util, json, sys, _testcapi
module_spec = importlib.util.find_spec("lorvex")
outcome = ["ok", ""]
try:
    _testcapi.set_nomemory(K, K + 1)
    try:
        importlib.util.module_from_spec(module_spec)
    finally:
        _testcapi.remove_mem_hooks()
except BaseException as exc:
    kind = type(exc).__name__
    outcome = ["panic" if kind == "PanicException" else kind, str(exc)]
# Whatever happened, the next import works and gives a working class.
sys.modules.pop("lorvex", None)
import lorvex
db = lorvex.Database()
db.insert_data([["after"]])
print(json.dumps({"outcome": outcome, "after": db.get_all() == [[["after"]]],
                  "all": lorvex.__all__}))
"""

FIRST_IMPORT_OUTCOMES = IMPORT_OUTCOMES + (
    ("panic", "An error occurred while initializing class Database"), ("panic", API_CALL_FAILED))


@pytest.mark.skipif(not SOAK, reason="a fresh interpreter per allocation: under `make soak`")
def test_first_import_under_allocation_failures():
    quiet, k, seen = 0, 0, {}
    while quiet < QUIET_AFTER:
        assert k < 5000, "the import never stopped failing"
        rc, out, err = run_python(FIRST_IMPORT.replace("K", str(k)))
        assert rc == 0, (k, err[-3000:])
        report = json.loads(out.splitlines()[-1])
        assert report["after"] and report["all"] == ["Database"], (k, report)
        kind, text = report["outcome"]
        key = "%s: %s" % (kind, text)
        seen[key] = seen.get(key, 0) + 1
        quiet = quiet + 1 if kind == "ok" else 0
        assert kind in ("ok", "MemoryError") or any(
            kind == k_ and text.startswith(t) for k_, t in FIRST_IMPORT_OUTCOMES), (k, key)
        k += 1
    print("first import: %d allocations tried, outcomes %s" % (k, seen))
