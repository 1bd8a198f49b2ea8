"""A call that meets a borrow another thread holds.

With the GIL another thread can only get in while the holder runs Python
code, and the borrow flag then decides at once. Without the GIL the same
must be observed: a holder parked in Python code (a callback of its
conversion) turns conflicting calls away at once, whatever native work it
did before; shared borrows never turn each other away. A caller that waited
for the parked holder instead would finish only when the holder is let go,
and then without an error: the tests would see that. A caller that comes
while the holder still does native work waits for it, and gives up when the
holder starts running Python code.
"""
import threading

import pytest

import lorvex
from doubles import Index, Seq

Database = lorvex.Database

PARK_LIMIT = 20  # seconds a holder stays parked if nobody lets it go

READS = ("get_all", "get_len", "get_show_data")
WRITES = ("insert_data", "clear_data")


def call(db, method):
    args = {"get_show_data": (0, 1), "insert_data": ([["x"]],)}.get(method, ())
    return getattr(db, method)(*args)


class Holder:
    """Runs `hold(db, holder)` on a thread of its own; holder.park() blocks
    in Python code until released, holder.converting() tells, from inside
    the call, that the call holds its borrow and converts."""

    def __init__(self, hold):
        self.hold = hold
        self.converts, self.parked, self.go_on = threading.Event(), threading.Event(), threading.Event()
        self.error = None
        self.let_go_in_time = True

    def converting(self):
        self.converts.set()

    def park(self):
        self.parked.set()
        if not self.go_on.wait(PARK_LIMIT):
            self.let_go_in_time = False

    def run(self, db):
        try:
            self.hold(db, self)
        except BaseException as exc:  # noqa: B902 - reported by the test
            self.error = exc


def parking_row(park):
    """A row whose first cell is looked up only once `park()` returns."""
    return Seq(["p"], on_item=lambda index: park() if index == 0 else None)


def insert_after_plain_rows(db, holder):
    """A first row that tells the call has begun converting, then native
    work (a tenth of a second of plain rows: one row, read 300000 times,
    which costs the conversion as much as distinct rows and costs the test
    nothing to make), then a row that parks."""
    telling_row = Seq(["t"], on_item=lambda index: holder.converting() if index == 0 else None)
    db.insert_data([telling_row] + [["c"] * 8] * 300000 + [parking_row(holder.park)])


# The holder's call, the mode of its borrow, and when the caller comes: once
# the holder is parked, or as soon as its call converts (with native work
# still ahead of it).
HOLDERS = {
    "insert_data parked in a row": (
        lambda db, holder: db.insert_data([["a"], parking_row(holder.park)]), "exclusive", "parked"),
    "insert_data still converting plain rows": (insert_after_plain_rows, "exclusive", "converts"),
    "insert_data parked in __len__ of data_in": (
        lambda db, holder: db.insert_data(Seq([["a"]], on_len=holder.park)), "exclusive", "parked"),
    "get_show_data parked in __index__": (
        lambda db, holder: db.get_show_data(Index(0, hook=holder.park), 1), "shared", "parked"),
}


@pytest.mark.parametrize("method", READS + WRITES)
@pytest.mark.parametrize("holder_name", sorted(HOLDERS))
def test_a_holder_in_python_code_decides_at_once(holder_name, method):
    hold, mode, when = HOLDERS[holder_name]
    db = Database()
    db.insert_data([["first"]])
    holder = Holder(hold)
    thread = threading.Thread(target=holder.run, args=(db,))
    thread.start()
    try:
        assert getattr(holder, when).wait(PARK_LIMIT), "the holder never got there"
        try:
            call(db, method)
        except RuntimeError as exc:
            outcome = str(exc)
        else:
            outcome = "worked"
        assert not holder.go_on.is_set()
    finally:
        holder.go_on.set()
        thread.join()
    if mode == "shared" and method in READS:
        expected = "worked"
    else:
        expected = "Already borrowed" if method in WRITES else "Already mutably borrowed"
    assert outcome == expected
    # A call that waited for the holder's Python code would have come back
    # only once the holder gave up waiting to be let go.
    assert holder.let_go_in_time
    assert holder.error is None
