"""Thread stress: several threads on one Database, the interpreter switching
threads every microsecond, rows and page numbers whose Python code calls
back into the same object. No crash and no deadlock; the only failures are
the documented borrow errors; the flag comes back to rest; and the store
holds exactly the entries whose insert_data returned None, each intact.
"""
import random
import sys
import threading

import pytest

import lorvex
from reliability_support import Index, Seq, quiet_stderr, scaled

Database = lorvex.Database

THREADS = scaled(6, soak=12, instrumented=3)
OPS_PER_THREAD = scaled(300, soak=3000, instrumented=40)
ROUNDS = scaled(2, soak=10, instrumented=1)
# Only a guard against a hang: the work itself takes a second or two.
DEADLOCK_GUARD = 600

SHARED = {"get_all", "get_len", "get_show_data"}
EXCLUSIVE = {"insert_data", "clear_data"}
BORROW_ERROR = {"shared": "Already mutably borrowed", "exclusive": "Already borrowed"}


def refusal(method):
    return BORROW_ERROR["exclusive" if method in EXCLUSIVE else "shared"]


def entry_for(tag):
    """The entry that insert_data call `tag` stores: its tag comes first, so
    any stored entry can be checked against what was handed over."""
    seed = sum(map(ord, tag))
    return [[tag, "", "\x00"], [], ["\U0001F600" * (seed % 5), "\u00fc" * (seed % 7)],
            ["c%d" % i for i in range(seed % 6)]]


class Worker:
    def __init__(self, db, other, index, seed, panic):
        self.db, self.other = db, other
        self.panic = panic
        self.index = index
        self.r = random.Random(seed)
        self.inserted = []      # tags whose insert_data returned None
        self.problems = []

    def problem(self, text):
        if len(self.problems) < 20:
            self.problems.append("thread %d: %s" % (self.index, text))

    def expect_refused(self, method, call, holder):
        """A call back into `db` from inside a conversion that holds a
        borrow in mode `holder`: which calls fail is fixed by the flag
        alone, whatever the other threads do."""
        try:
            call()
        except RuntimeError as exc:
            if holder == "shared" and method in SHARED:
                self.problem("%s refused under a shared borrow: %s" % (method, exc))
            elif str(exc) != refusal(method):
                self.problem("%s refused with %r" % (method, str(exc)))
        except BaseException as exc:  # noqa: B902 - anything else is wrong
            self.problem("%s inside a conversion raised %r" % (method, exc))
        else:
            if holder == "exclusive" or method in EXCLUSIVE:
                self.problem("%s was not refused under a %s borrow" % (method, holder))

    @staticmethod
    def reentrant_calls(db):
        return {
            "get_len": db.get_len,
            "get_all": db.get_all,
            "get_show_data": lambda: db.get_show_data(0, 1),
            "insert_data": lambda: db.insert_data([["never"]]),
            "clear_data": db.clear_data,
        }

    def row_calling_back(self, cells, db):
        def on_item(i):
            method, call = self.r.choice(sorted(self.reentrant_calls(db).items()))
            self.expect_refused(method, call, "exclusive")
        return Seq(cells, on_item=on_item, length=self.r.choice([None, 0, 50]))

    def index_calling_back(self, value):
        def hook():
            method, call = self.r.choice(sorted(self.reentrant_calls(self.db).items()))
            self.expect_refused(method, call, "shared")
        return Index(value, hook=hook)

    def top_level(self, method, call):
        """A call from the top of a thread: another thread may be half-way
        through a conversion, so the borrow error is the one allowed failure."""
        try:
            return True, call()
        except RuntimeError as exc:
            if str(exc) != refusal(method):
                self.problem("%s refused with %r" % (method, str(exc)))
        except BaseException as exc:  # noqa: B902
            self.problem("%s raised %r" % (method, exc))
        return False, None

    def check_entries(self, entries):
        for entry in entries:
            if not entry or not entry[0] or entry != entry_for(entry[0][0]):
                self.problem("a stored entry is not what was handed over: %r" % (entry,))
                return

    def run(self):
        for i in range(OPS_PER_THREAD):
            op = self.r.random()
            if op < 0.4:
                tag = "t%d-%d" % (self.index, i)
                entry = entry_for(tag)
                data = [self.row_calling_back(row, self.db) if self.chance(0.5) else row for row in entry]
                done, result = self.top_level("insert_data", lambda: self.db.insert_data(data))
                if done:
                    if result is not None:
                        self.problem("insert_data returned %r" % (result,))
                    self.inserted.append(tag)
            elif op < 0.55:
                done, entries = self.top_level("get_all", self.db.get_all)
                if done:
                    self.check_entries(entries)
            elif op < 0.65:
                done, count = self.top_level("get_len", self.db.get_len)
                if done and not isinstance(count, int):
                    self.problem("get_len gave %r" % (count,))
            elif op < 0.85:
                page, row_len = self.r.randrange(4), self.r.randrange(1, 4)
                if self.chance(0.6):
                    page = self.index_calling_back(page)
                done, entries = self.top_level(
                    "get_show_data", lambda: self.safe_page(page, row_len))
                if done:
                    self.check_entries(entries)
            else:
                self.churn()

    def chance(self, p):
        return self.r.random() < p

    def safe_page(self, page, row_len):
        """A page that may lie past the end, which is the panic exception."""
        try:
            return self.db.get_show_data(page, row_len)
        except self.panic as exc:
            if not str(exc).startswith("range start index "):
                raise
            return []

    def churn(self):
        """The second object: filled and emptied freely, and instances made
        and released while other threads run."""
        target = self.other if self.chance(0.7) else Database()
        self.top_level("insert_data", lambda: target.insert_data(
            [self.row_calling_back(["o"], target) if self.chance(0.3) else ["o"]]))
        if self.chance(0.3):
            self.top_level("clear_data", target.clear_data)
        else:
            self.top_level("get_all", target.get_all)


@pytest.fixture
def fast_switching():
    saved = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(saved)


@pytest.mark.parametrize("round_", range(ROUNDS))
def test_threads_share_one_database(round_, fast_switching, panic):
    db, other = Database(), Database()
    workers = [Worker(db, other, i, 1000 * round_ + i, panic) for i in range(THREADS)]
    threads = [threading.Thread(target=w.run, daemon=True) for w in workers]
    with quiet_stderr():
        for t in threads:
            t.start()
        for t in threads:
            t.join(DEADLOCK_GUARD)
    assert not any(t.is_alive() for t in threads), "a thread is stuck"
    problems = [p for w in workers for p in w.problems]
    assert problems == []

    inserted = sorted(tag for w in workers for tag in w.inserted)
    stored = db.get_all()
    assert db.get_len() == len(inserted) == len(stored)
    assert sorted(entry[0][0] for entry in stored) == inserted
    assert all(entry == entry_for(entry[0][0]) for entry in stored)
    # Each thread's entries are in the order that thread inserted them.
    for w in workers:
        mine = [e[0][0] for e in stored if e[0][0].startswith("t%d-" % w.index)]
        assert mine == w.inserted
    # Every flag is back at rest: exclusive borrows work on both objects.
    for target in (db, other):
        target.insert_data([["last"]])
        target.clear_data()
        assert target.get_len() == 0
