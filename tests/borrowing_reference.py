"""The reference model with what a randomized comparison also needs: the
borrow flag (calls that Python code makes back into the same object while
a method converts its arguments), resumed panics, and the extension's own
panic class in place of the stand-in."""

import contextlib

from reference_model import ReferenceDatabase, ReferencePanic, _bind, _convert, _to_count, _to_entry

UNWRAPPED = "Unwrapped panic from Python code"


class BorrowingReference(ReferenceDatabase):
    def __init__(self, panic_class):
        super().__init__()
        self._flag = 0
        self._panic = panic_class

    # --- the borrow flag ----------------------------------------------------
    @contextlib.contextmanager
    def _shared(self):
        if self._flag == -1:
            raise RuntimeError("Already mutably borrowed")
        self._flag += 1
        try:
            yield
        finally:
            self._flag -= 1

    @contextlib.contextmanager
    def _exclusive(self):
        if self._flag != 0:
            raise RuntimeError("Already borrowed")
        self._flag = -1
        try:
            yield
        finally:
            self._flag = 0

    # --- failures ----------------------------------------------------------
    def _as_panic(self, call):
        """Range failures surface as the extension's panic class."""
        try:
            return call()
        except ReferencePanic as failure:
            raise self._panic(*failure.args) from None

    def _converting(self, convert):
        """A panic exception raised by the caller's code while arguments are
        converted is not handed on: the caller gets a new one."""
        try:
            return convert()
        except self._panic:
            raise ReferencePanic(UNWRAPPED) from None

    # --- the methods --------------------------------------------------------
    def insert_data(self, *args, **kwargs):
        with self._exclusive():
            def run():
                (data_in,) = _bind("insert_data", ["data_in"], args, kwargs)
                entry = self._converting(lambda: _convert("data_in", _to_entry, data_in))
                self._entries.append(entry)
            return self._as_panic(run)

    def get_all(self):
        with self._shared():
            return super().get_all()

    def get_len(self):
        with self._shared():
            return super().get_len()

    def clear_data(self):
        with self._exclusive():
            return super().clear_data()

    def get_show_data(self, *args, **kwargs):
        with self._shared():
            def run():
                page, row_len = _bind("get_show_data", ["page", "row_len"], args, kwargs)
                page, row_len = self._converting(lambda: (
                    _convert("page", _to_count, page), _convert("row_len", _to_count, row_len)))
                # Plain ints now: only the paging arithmetic is left.
                return ReferenceDatabase.get_show_data(self, page, row_len)
            return self._as_panic(run)
