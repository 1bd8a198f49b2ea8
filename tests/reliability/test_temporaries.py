"""Objects a conversion obtains from the interpreter (the iterators, and the
rows and cells they yield) live until the call is over: they are released
after the borrow flag is back at rest and the result or the error has been
handed over, in the order they were obtained. A finalizer among them that
calls back into the same Database therefore finds it free, and never runs
half-way through a conversion.
"""
import pytest

import lorvex
from doubles import Index, Iterates, Seq
from reliability_support import quiet_stderr

Database = lorvex.Database


class Tracked:
    """Mixin: logs its release, and what the Database says at that moment."""

    log = None
    db = None

    def __del__(self):
        try:
            seen = self.db.get_len()
        except RuntimeError as exc:
            seen = str(exc)
        self.log.append((self.name, seen))


class Row(Tracked, list):
    """A row the conversion takes as a list (its exact type is not list)."""

    def __init__(self, name, cells):
        super().__init__(cells)
        self.name = name


class Cell(Tracked, str):
    """A cell the conversion takes as text (its exact type is not str)."""

    def __new__(cls, name):
        text = str.__new__(cls, name)
        text.name = name
        return text


class FreshRows:
    """A sequence (no __iter__: the interpreter iterates by __getitem__)
    whose rows and cells are made on demand, so the conversion holds the
    only references to them."""

    def __init__(self, rows=2, fail_at=None):
        self.rows, self.fail_at = rows, fail_at

    def __getitem__(self, index):
        if index == self.fail_at:
            raise KeyError(index)
        if index >= self.rows:
            raise IndexError(index)
        return Row("row%d" % index, [Cell("cell%d" % index)])


class Iterator(Tracked):
    """An iterator written in Python, whose release is logged."""

    def __init__(self, rows):
        self.name = "iterator"
        self.rows = iter(rows)

    def __iter__(self):
        return self

    def __next__(self):
        return next(self.rows)


class Text(Tracked, str):
    """Text whose release is logged; iterating it gives plain str."""

    def __new__(cls, text):
        made = str.__new__(cls, text)
        made.name = "text"
        return made


class Served(Tracked):
    """A sequence served by __getitem__ alone: iter() of it is the
    interpreter's own sequence iterator."""

    name = "served"

    def __init__(self, rows):
        self.rows = rows

    def __getitem__(self, index):
        return self.rows[index]


class Dropping(Tracked):
    """A row that removes itself from `outer`, then raises `error`."""

    name = "dropping"

    def __init__(self, outer, error):
        self.outer, self.error = outer, error

    def __getitem__(self, index):
        self.outer.remove(self)
        raise self.error("dropped")  # a fresh one: no traceback refers back here


class MadeRows:
    """A sequence whose one row `make()` makes when it is asked for, so the
    conversion holds the only reference to the row and what it holds."""

    def __init__(self, make):
        self.make = make

    def __getitem__(self, index):
        if index:
            raise IndexError(index)
        return self.make()


def removed_by_a_later_row(panic):
    outer = [Row("row", ["a"])]
    outer.append(Seq([], on_item=lambda i: outer.pop(0)))
    return outer


def exact_row_removed_by_a_later_row(panic):
    outer = [["a", Cell("cell")]]
    outer.append(Seq([], on_item=lambda i: outer.pop(0)))
    return outer


def cell_dropped_by_its_exact_row(panic):
    first = ["a", Cell("cell")]
    return [first, Seq([], on_item=lambda i: first.pop())]


def row_dropping_itself_in_a_panic(panic):
    outer = []
    outer.append(Dropping(outer, panic))
    return outer


# Each shape makes data_in so that the conversion holds the only reference to
# some object that logs its release; the finalizer calls get_len() on the
# Database, which must see the count after the call: the object lived until
# the borrow was back. The outcome is None for a stored entry.
SHAPES = {
    "row removed from the outer list by a later row": (removed_by_a_later_row, None),
    "exact row removed from the outer list by a later row": (exact_row_removed_by_a_later_row, None),
    "str-subclass cell dropped by its exact row": (cell_dropped_by_its_exact_row, None),
    "row dropping itself in a resumed panic": (row_dropping_itself_in_a_panic, "panic"),
    "__iter__ gives iter(fresh list)": (
        lambda panic: Iterates(lambda: iter([Row("row0", ["a"]), 5, Row("row2", ["b"])])), TypeError),
    "__iter__ gives iter(fresh tuple)": (
        lambda panic: Iterates(lambda: iter((Row("row0", ["a"]), 5, Row("row2", ["b"])))), TypeError),
    "__iter__ gives iter(fresh str)": (lambda panic: Iterates(lambda: iter(Text("ab"))), None),
    "__iter__ gives a sequence iterator": (
        lambda panic: Iterates(lambda: iter(Served([["a"], ["b"]]))), None),
    "a row's __iter__ gives iter(fresh str)": (lambda panic: [Iterates(lambda: iter(Text("xy")))], None),
    "a row's __iter__ gives iter(fresh list)": (
        lambda panic: [Iterates(lambda: iter([Cell("c0"), 5, Cell("c2")]))], TypeError),
    # A plain row whose conversion stops at a bad cell (one that is not
    # text, or text with no UTF-8): the item after it was never reached, and
    # only the row holds it.
    "exact list row with an item after a cell that is not text": (
        lambda panic: MadeRows(lambda: ["a", 5, Cell("unread")]), TypeError),
    "exact tuple row with an item after a cell that is not text": (
        lambda panic: MadeRows(lambda: ("a", 5, Cell("unread"))), TypeError),
    "exact list row with an item after a lone surrogate": (
        lambda panic: MadeRows(lambda: ["a", "\ud800", Cell("unread")]), UnicodeEncodeError),
    "exact tuple row with an item after a lone surrogate": (
        lambda panic: MadeRows(lambda: ("a", "\ud800", Cell("unread"))), UnicodeEncodeError),
    # Controls: what was kept before.
    "user-written iterator": (lambda panic: Iterates(lambda: Iterator([["a"], ["b"]])), None),
    "KeyError from a row": (lambda panic: FreshRows(3, fail_at=2), KeyError),
}


@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_finalizers_run_once_the_borrow_is_back(db, log, panic, shape):
    make, outcome = SHAPES[shape]
    db.insert_data([["before"]])
    data = make(panic)
    if outcome is None:
        assert db.insert_data(data) is None
    else:
        with quiet_stderr(), pytest.raises(panic if outcome == "panic" else outcome):
            db.insert_data(data)
    count = 1 if outcome else 2
    # Released by the call itself, before it returned, and each saw the
    # object free with the call's outcome in place.
    assert log and [seen for name, seen in log] == [count] * len(log), log
    assert db.get_len() == count


@pytest.fixture
def log(db):
    Tracked.log, Tracked.db = [], db
    yield Tracked.log
    Tracked.log = Tracked.db = None


def test_rows_and_cells_outlive_the_conversion(db, log):
    assert db.insert_data(FreshRows(2)) is None
    # Released after the flag is back at rest, with the entry stored, in the
    # order obtained: row 0, its cell, row 1, its cell.
    assert log == [("row0", 1), ("cell0", 1), ("row1", 1), ("cell1", 1)]
    assert db.get_all() == [[["cell0"], ["cell1"]]]


def test_a_failed_conversion_releases_them_after_the_error(db, log):
    with pytest.raises(KeyError):
        db.insert_data(FreshRows(3, fail_at=2))
    assert log == [("row0", 0), ("cell0", 0), ("row1", 0), ("cell1", 0)]
    assert db.get_len() == 0


def test_the_iterator_is_released_first(db, log):
    db.insert_data(Iterates(lambda: Iterator([["a"], ["b"]])))
    assert log == [("iterator", 1)]


def test_a_callback_during_release_sees_a_free_object(db, log):
    # The page argument's __index__ runs under the shared borrow; the rows
    # of a nested insert_data on another object are that call's own.
    other = Database()
    Tracked.db = other
    page = Index(0, hook=lambda: other.insert_data(FreshRows(1)))
    assert db.get_show_data(page, 1) == []
    assert log == [("row0", 1), ("cell0", 1)]
