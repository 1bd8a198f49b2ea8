"""Leak hunt: every method on its success path and on each way it can fail,
called many times after a warm-up, must leave the interpreter's allocated
blocks, the reference counts of everything it touched, and the process's
resident memory where they were.

A leak of one object per call shows as a growth of one block per call in
every round; caches and free lists that fill once do not grow again. So
each scenario runs a few rounds and passes when any round stays flat.
"""
import gc
import sys

import pytest

import lorvex
from doubles import Index, Nameless, Seq, StrSub, caused_type_error
from memory_use import MEASURABLE, resident_bytes
from method_records import foreign_receiver
from panic import provoke
from reliability_support import INSTRUMENTED, quiet_stderr, scaled

Database = lorvex.Database

CALLS = scaled(400, soak=2000, instrumented=40)
ROUNDS = 3
WARM_UP = 30
# A per-call leak grows by at least CALLS; caches stay far below this.
BLOCK_SLACK = CALLS // 8

BIG_CALLS = scaled(60, soak=300, instrumented=8)
BIG_CELL = 4096
# RSS is only meaningful on the plain interpreter: a sanitizer quarantines
# freed memory and valgrind has its own heap.
RSS_MEASURABLE = not INSTRUMENTED and MEASURABLE


def small_entry():
    return [["a", "b"], [], ["\x00", "\u00fc", "\U0001F600", ""], [StrSub("sub")]]


def big_entry():
    cell = "x" * BIG_CELL
    wide = "\u00e9\U0001F600" * (BIG_CELL // 6)
    return [[cell + str(r), wide, "", cell] for r in range(32)]


def raising(call, kind, text=None):
    """One call that must raise `kind` (with `text`), so the scenario keeps
    exercising the failure path it names."""

    def run():
        try:
            call()
        except kind as exc:
            if text is not None and str(exc) != text:
                raise AssertionError("%s: %r, expected %r" % (kind.__name__, str(exc), text))
        else:
            raise AssertionError("no %s" % kind.__name__)

    return run


def make_scenarios(entry, panic):
    """name -> factory giving (call, watched objects). Each factory sees a
    Database that holds three entries built from `entry`."""

    def filled():
        db = Database()
        for _ in range(3):
            db.insert_data(entry)
        return db

    def late(bad):
        # The entry converts fully up to its last row, which fails: every
        # row and cell made before it must be released.
        return list(entry) + [bad]

    def calling_back(db, method, *args):
        # A row whose item lookup calls the same Database: refused while
        # insert_data holds the exclusive borrow.
        def hook(index):
            if index == 0:
                getattr(db, method)(*args)

        return Seq(["cell"], on_item=hook)

    caught = {}

    def caught_panic():
        if "panic" not in caught:
            caught["panic"] = provoke()
        # The same instance each time, as a caller might keep one; its
        # traceback is reset, since re-raising an instance extends it.
        return caught["panic"].with_traceback(None)

    scenarios = {}

    def scenario(name):
        def register(factory):
            scenarios[name] = factory
            return factory
        return register

    # --- success paths ------------------------------------------------------
    @scenario("new-and-release")
    def _():
        return (lambda: Database(1, "x", key=2)), [Database]

    @scenario("insert-into-new")
    def _():
        return (lambda: Database().insert_data(entry)), [Database, entry]

    @scenario("insert-then-clear")
    def _():
        db = filled()

        def call():
            db.insert_data(data_in=entry)
            db.clear_data()
            db.insert_data(entry)
        return call, [db, entry]

    @scenario("insert-odd-sequences")
    def _():
        db = Database()
        data = Seq([tuple(row) for row in entry] + ["xy", Seq(["p", StrSub("q")], length=-1)],
                   len_raises=ValueError)

        def call():
            db.insert_data(data)
            db.clear_data()
        return call, [db, data, Seq]

    @scenario("get-all")
    def _():
        db = filled()
        return db.get_all, [db]

    @scenario("get-len")
    def _():
        db = filled()
        return db.get_len, [db]

    @scenario("clear-empty")
    def _():
        db = Database()
        return db.clear_data, [db]

    @scenario("get-show-data")
    def _():
        db = filled()
        page, row_len = Index(1), Index(2)

        def call():
            db.get_show_data(0, 2)
            db.get_show_data(page=page, row_len=row_len)
            db.get_show_data(False, 18446744073709551615)
            db.get_show_data(9223372036854775808, 2)  # wraps to page 0
        return call, [db, page, row_len]

    # --- failures ----------------------------------------------------------
    @scenario("bad-receiver")
    def _():
        receiver = 5
        text = "'int' object cannot be converted to 'Database'"
        get_len = foreign_receiver("get_len", receiver)
        insert_data = foreign_receiver("insert_data", receiver)
        get_show_data = foreign_receiver("get_show_data", receiver)
        runs = [
            raising(get_len, TypeError, text),
            raising(lambda: insert_data(entry), TypeError, text),
            raising(lambda: get_show_data(page=0, row_len=1), TypeError, text),
        ]

        def call():
            for run in runs:
                run()
        return call, [receiver, entry, get_len, insert_data]

    @scenario("borrow-refused-in-insert")
    def _():
        db = filled()
        rows = [calling_back(db, "get_len")]
        return raising(lambda: db.insert_data(rows), RuntimeError,
                       "Already mutably borrowed"), [db, rows]

    @scenario("borrow-refused-in-show")
    def _():
        db = filled()
        page = Index(0, hook=db.clear_data)
        return raising(lambda: db.get_show_data(page, 1), RuntimeError,
                       "Already borrowed"), [db, page]

    @scenario("binding-errors")
    def _():
        db = filled()
        bad_name = {"\ud800": 1}
        calls = [
            (lambda: db.insert_data(), "Database.insert_data() missing 1 required positional"
             " argument: 'data_in'"),
            (lambda: db.insert_data(entry, entry), "Database.insert_data() takes 1 positional"
             " arguments but 2 were given"),
            (lambda: db.insert_data(x=entry), "Database.insert_data() got an unexpected keyword"
             " argument 'x'"),
            (lambda: db.insert_data(entry, data_in=entry), "Database.insert_data() got multiple"
             " values for argument 'data_in'"),
            (lambda: db.insert_data(**bad_name), "Database.insert_data() got an unexpected"
             " keyword argument '\ufffd\ufffd\ufffd'"),
            (lambda: db.get_show_data(row_len=5), "Database.get_show_data() missing 1 required"
             " positional argument: 'page'"),
            (lambda: db.get_show_data(), "Database.get_show_data() missing 2 required"
             " positional arguments: 'page' and 'row_len'"),
            (lambda: db.get_show_data(0, page=1), "Database.get_show_data() got multiple values"
             " for argument 'page'"),
            (lambda: db.get_len(1), None),
        ]
        runs = [raising(call, TypeError, text) for call, text in calls]

        def call():
            for run in runs:
                run()
        return call, [db, entry, bad_name]

    @scenario("conversion-errors")
    def _():
        db = filled()
        prefix = "argument 'data_in': "
        cases = [
            (5, TypeError, prefix + "'int' object cannot be converted to 'Sequence'"),
            (late(5), TypeError, prefix + "'int' object cannot be converted to 'Sequence'"),
            (late([b"ab"[0]]), TypeError, prefix + "'int' object cannot be converted to 'str'"),
            (late(["ok", "\ud800"]), UnicodeEncodeError, None),
            (late(Nameless()), TypeError,
             prefix + "'<failed to extract type name>' object cannot be converted to 'Sequence'"),
            ({"a": 1}, TypeError, prefix + "'dict' object cannot be converted to 'Sequence'"),
        ]
        runs = [raising(lambda data=data: db.insert_data(data), kind, text)
                for data, kind, text in cases]
        count_cases = [
            ((1.0, 1), TypeError,
             "argument 'page': 'float' object cannot be interpreted as an integer"),
            ((0, "2"), TypeError,
             "argument 'row_len': 'str' object cannot be interpreted as an integer"),
            ((-1, 1), OverflowError, None),
            ((2 ** 64, 1), OverflowError, None),
        ]
        runs += [raising(lambda args=args: db.get_show_data(*args), kind, text)
                 for args, kind, text in count_cases]

        def call():
            for run in runs:
                run()
        return call, [db] + [data for data, _, _ in cases]

    @scenario("range-failures")
    def _():
        db = filled()
        return (lambda: (
            raising(lambda: db.get_show_data(2, 2), panic,
                    "range start index 4 out of range for slice of length 3")(),
            raising(lambda: db.get_show_data(18446744073709551615, 1), panic,
                    "slice index starts at 18446744073709551615 but ends at 0")(),
        )), [db, panic]

    @scenario("resumed-panic")
    def _():
        db = filled()
        data = late(Seq(["a"], raise_at=0, raises=caught_panic))
        in_len = Seq([["a"]], len_raises=caught_panic)
        page = Index(raises=caught_panic)

        def call():
            for source in (lambda: db.insert_data(data), lambda: db.insert_data(in_len),
                           lambda: db.get_show_data(page, 1)):
                raising(source, panic, "Unwrapped panic from Python code")()
        return call, [db, data, in_len, page, panic]

    @scenario("caller-exceptions")
    def _():
        db = filled()
        with_cause = caused_type_error("bad index")
        key_error = late(Seq(["a", "b"], raise_at=1, raises=lambda: KeyError("k")))
        type_error = late(Seq(["a"], raise_at=0, raises=with_cause))
        page_value = Index(raises=lambda: ValueError("v"))
        row_len_type = Index(raises=with_cause)
        runs = [
            raising(lambda: db.insert_data(key_error), KeyError, "'k'"),
            raising(lambda: db.insert_data(type_error), TypeError,
                    "argument 'data_in': bad index"),
            raising(lambda: db.get_show_data(page_value, 1), ValueError, "v"),
            raising(lambda: db.get_show_data(0, row_len_type), TypeError,
                    "argument 'row_len': bad index"),
        ]

        def call():
            for run in runs:
                run()
        return call, [db, key_error, type_error, page_value, row_len_type]

    return scenarios


_NAMES = sorted(make_scenarios(small_entry(), BaseException))


def growth(call, calls, measure, watched):
    """Per round: growth of `measure()` and of each watched refcount."""
    for _ in range(WARM_UP):
        call()
    rounds = []
    for _ in range(ROUNDS):
        gc.collect()
        before = measure(), [sys.getrefcount(o) for o in watched]
        for _ in range(calls):
            call()
        gc.collect()
        after = measure(), [sys.getrefcount(o) for o in watched]
        rounds.append((after[0] - before[0], [a - b for a, b in zip(after[1], before[1])]))
    return rounds


@pytest.mark.parametrize("name", _NAMES)
def test_blocks_and_references_stay_flat(name, panic):
    call, watched = make_scenarios(small_entry(), panic)[name]()
    watched = list(watched) + [None, True, TypeError, RuntimeError]
    with quiet_stderr():
        rounds = growth(call, CALLS, sys.getallocatedblocks, watched)
    blocks = [round_[0] for round_ in rounds]
    assert min(blocks) < BLOCK_SLACK, "allocated blocks grew by %s per %d calls" % (blocks, CALLS)
    for i, obj in enumerate(watched):
        deltas = [round_[1][i] for round_ in rounds]
        assert min(abs(d) for d in deltas) < BLOCK_SLACK, (
            "refcount of %r changed by %s per %d calls" % (obj, deltas, CALLS))


@pytest.mark.skipif(not RSS_MEASURABLE, reason="resident memory is not the module's here")
@pytest.mark.parametrize("name", _NAMES)
def test_resident_memory_stays_flat(name, panic):
    call, _ = make_scenarios(big_entry(), panic)[name]()
    with quiet_stderr():
        rounds = growth(call, BIG_CALLS, resident_bytes, [])
    grown = [round_[0] for round_ in rounds]
    # One lost copy of the entry per call would be BIG_CALLS * 400 KiB.
    limit = 4 << 20
    assert min(grown) < limit, "resident memory grew by %s bytes per %d calls" % (grown, BIG_CALLS)
