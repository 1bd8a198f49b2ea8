"""Objects a conversion obtains from the interpreter (the iterators, and the
rows and cells they yield) live until the call is over: they are released
after the borrow flag is back at rest and the result or the error has been
handed over, in the order they were obtained. A finalizer among them that
calls back into the same Database therefore finds it free, and never runs
half-way through a conversion.
"""
import pytest

import lorvex
from reliability_support import Index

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
    def __init__(self, name, cells):
        super().__init__(cells)
        self.name = name


class Cell(Tracked, str):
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
    def __init__(self, rows):
        self.name = "iterator"
        self.rows = iter(rows)

    def __iter__(self):
        return self

    def __next__(self):
        return next(self.rows)


class WithIterator:
    """A sequence whose own __iter__ gives a fresh iterator object."""

    def __init__(self, rows):
        self.rows = rows

    def __getitem__(self, index):
        return self.rows[index]

    def __iter__(self):
        return Iterator(self.rows)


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
    db.insert_data(WithIterator([["a"], ["b"]]))
    assert log == [("iterator", 1)]


def test_a_callback_during_release_sees_a_free_object(db, log):
    # The page argument's __index__ runs under the shared borrow; the rows
    # of a nested insert_data on another object are that call's own.
    other = Database()
    Tracked.db = other
    page = Index(0, hook=lambda: other.insert_data(FreshRows(1)))
    assert db.get_show_data(page, 1) == []
    assert log == [("row0", 1), ("cell0", 1)]
