"""Thread stress: several threads on one Database, the interpreter switching
threads every microsecond (where there is an interpreter lock to switch),
rows and page numbers whose Python code calls back into the same object.
No crash and no deadlock; the only failures are the documented borrow
errors; the flag comes back to rest; and the store holds exactly the
entries whose insert_data returned None, each intact.

With plain lists of str nothing runs Python code while a call holds the
borrow, so no call ever meets another's: with the interpreter lock because
native work is never interrupted, without it (free-threaded builds) because
a call waits for another's native work. Every read then shows whole entries
in the order each thread inserted them.
"""
import gc
import itertools
import random
import sys
import threading
import time

import pytest

import lorvex
from doubles import Index, Seq
from reliability_support import quiet_stderr, scaled

Database = lorvex.Database

THREADS = scaled(6, soak=12, instrumented=3)
OPS_PER_THREAD = scaled(300, soak=3000, instrumented=40)
ROUNDS = scaled(2, soak=10, instrumented=1)
# The timed runs: eight threads for a few seconds.
TIMED_THREADS = 8
SECONDS = scaled(2.0, soak=20.0, instrumented=1.0)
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


class Reporting:
    """A thread's worker that keeps the first things it found wrong."""

    def __init__(self, index):
        self.index = index
        self.problems = []

    def problem(self, text):
        if len(self.problems) < 20:
            self.problems.append("thread %d: %s" % (self.index, text))


class Worker(Reporting):
    def __init__(self, db, other, index, seed, panic):
        super().__init__(index)
        self.db, self.other = db, other
        self.panic = panic
        self.r = random.Random(seed)
        self.inserted = []      # tags whose insert_data returned None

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

    def run(self, until=None):
        """OPS_PER_THREAD operations, or as many as fit before `until`."""
        for i in itertools.count():
            if (i >= OPS_PER_THREAD) if until is None else (time.monotonic() >= until):
                break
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


@pytest.fixture
def collector_callback():
    """A no-op collector callback, as profilers, monitoring tools and
    Hypothesis install: a collection that started inside a call would run
    it, which is Python code, and another thread could then come in and
    meet the borrow. The promise that plain data never meets a borrow holds
    with it installed, and with collections due far more often than usual
    (the free-threaded build would otherwise hardly start one here)."""
    calls = []

    def callback(phase, info):
        calls.append(phase)

    saved = gc.get_threshold()
    gc.set_threshold(50, *saved[1:])
    gc.callbacks.append(callback)
    yield calls
    gc.callbacks.remove(callback)
    gc.set_threshold(*saved)


def run_threads(targets):
    threads = [threading.Thread(target=target, daemon=True) for target in targets]
    with quiet_stderr():
        for t in threads:
            t.start()
        for t in threads:
            t.join(DEADLOCK_GUARD)
    assert not any(t.is_alive() for t in threads), "a thread is stuck"


@pytest.mark.parametrize("round_, threads, seconds", [
    *((round_, THREADS, None) for round_ in range(ROUNDS)),
    (ROUNDS, TIMED_THREADS, SECONDS),
])
def test_threads_share_one_database(round_, threads, seconds, fast_switching, panic):
    db, other = Database(), Database()
    workers = [Worker(db, other, i, 1000 * round_ + i, panic) for i in range(threads)]
    until = None if seconds is None else time.monotonic() + seconds
    run_threads([lambda w=w: w.run(until) for w in workers])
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


# --- plain lists ----------------------------------------------------------


def plain_entry(thread, seq):
    """Exact lists of exact str, ASCII and not, and empty rows and cells."""
    k = (7 * thread + seq) % 9
    return [["t%d-%d" % (thread, seq), "", "x" * (k * 11)], [],
            ["\u00fc" * k, "\U0001F600", "abc" * k], ["c%d" % i for i in range(k)]]


def tag_of(entry):
    thread, seq = entry[0][0][1:].split("-")
    return int(thread), int(seq)


def read_problems(entries):
    """A read shows whole entries and, of each thread, a run of its inserts
    in their order: every clear removes all, so what a thread inserted
    since the last clear is all there, in order."""
    seqs = {}
    for entry in entries:
        thread, seq = tag_of(entry)
        if entry != plain_entry(thread, seq):
            return "a torn entry: %r" % (entry,)
        seqs.setdefault(thread, []).append(seq)
    for thread, seen in seqs.items():
        if seen != list(range(seen[0], seen[0] + len(seen))):
            return "thread %d's entries out of order or with gaps: %r" % (thread, seen[:20])
    return None


class PlainWorker(Reporting):
    """Every method on one object with plain data. No call may fail with a
    borrow error; a page past the end is the only failure there is."""

    def __init__(self, db, index, panic, clears):
        super().__init__(index)
        self.db, self.panic, self.clears = db, panic, clears
        self.r = random.Random(index)
        self.inserts = []  # (start, end) of each insert, by sequence number

    def read(self, entries):
        text = read_problems(entries)
        if text is not None:
            self.problem(text)

    def run(self, until):
        db, r = self.db, self.r
        for i in itertools.count():
            if i and time.monotonic() >= until:
                break
            op = r.random() if i else 0  # at least one insert, however slow the run
            try:
                if op < 0.45:
                    entry = plain_entry(self.index, len(self.inserts))
                    start = time.monotonic_ns()
                    db.insert_data(entry)
                    self.inserts.append((start, time.monotonic_ns()))
                elif op < 0.6:
                    self.read(db.get_all())
                elif op < 0.75:
                    if not isinstance(db.get_len(), int):
                        self.problem("get_len gave no int")
                elif op < 0.99:
                    try:
                        self.read(db.get_show_data(r.randrange(8), r.randrange(1, 9)))
                    except self.panic as exc:
                        if not str(exc).startswith("range start index "):
                            raise
                else:
                    start = time.monotonic_ns()
                    db.clear_data()
                    self.clears.append((start, time.monotonic_ns()))
            except BaseException as exc:  # noqa: B902 - any failure is one too many
                self.problem("%r" % (exc,))


def test_plain_lists_never_meet_a_borrow_error(panic, collector_callback):
    db, clears = Database(), []
    workers = [PlainWorker(db, i, panic, clears) for i in range(TIMED_THREADS)]
    until = time.monotonic() + SECONDS

    def collect():
        # The free-threaded build starts a collection only once the objects
        # made since the last one exceed a quarter of all that survived it,
        # whatever the threshold: a slow run (the Python-code check, a busy
        # machine) may make too few. Some come from here as well, while the
        # workers are inside their calls.
        while time.monotonic() < until:
            gc.collect(0)
            time.sleep(0.05)

    run_threads([lambda w=w: w.run(until) for w in workers] + [collect])
    assert [p for w in workers for p in w.problems] == []
    assert collector_callback, "no collection ran: the callback was never put to the test"

    stored = db.get_all()
    assert read_problems(stored) is None
    assert db.get_len() == len(stored)
    # The last clear took effect somewhere between the latest start of a
    # clear and the latest end of one: inserts done before that window are
    # gone, inserts begun after it are all there, and each thread's inserts
    # that are there are the last ones it made.
    window = (max(s for s, _ in clears), max(e for _, e in clears)) if clears else (0, 0)
    for w in workers:
        kept = [seq for thread, seq in map(tag_of, stored) if thread == w.index]
        assert kept == list(range(len(w.inserts) - len(kept), len(w.inserts)))
        for seq, (start, end) in enumerate(w.inserts):
            if end < window[0]:
                assert seq not in kept, "an insert done before the last clear survived it"
            if start > window[1]:
                assert seq in kept, "an insert begun after the last clear is missing"
    assert sum(len(w.inserts) for w in workers) > 0
    # The flag is at rest: an exclusive borrow and a shared one both work.
    db.insert_data([["last"]])
    assert db.get_show_data(db.get_len() - 1, 1) == [[["last"]]]
    db.clear_data()
    assert db.get_len() == 0


def test_lists_changed_by_other_threads_while_inserted(collector_callback):
    """Rows and cells that other threads replace, add and remove while
    insert_data reads them: no crash, and every stored cell is one of the
    cells the lists ever held."""
    cells = ["a", "", "\u00fc", "bc" * 20, "\U0001F600"]
    shared = [list(cells) for _ in range(8)]
    db = Database()
    until = time.monotonic() + SECONDS / 2
    problems, inserted = [], []

    def change(seed):
        r = random.Random(seed)
        while time.monotonic() < until:
            try:
                row = shared[r.randrange(len(shared))]
                op = r.random()
                if op < 0.2:
                    shared[r.randrange(len(shared))] = [r.choice(cells) for _ in range(r.randrange(6))]
                elif op < 0.3 and len(shared) < 16:
                    shared.append([r.choice(cells)])
                elif op < 0.4 and len(shared) > 1:
                    shared.pop(r.randrange(len(shared)))
                elif op < 0.6:
                    row.append(r.choice(cells))
                elif op < 0.8 and row:
                    row.pop()
                elif row:
                    row[r.randrange(len(row))] = r.choice(cells)
            except (IndexError, ValueError):
                pass  # another thread shortened a list in between

    def insert():
        count = 0
        while not count or time.monotonic() < until:
            try:
                db.insert_data(shared)
                count += 1
                if count % 16 == 0:
                    db.get_all()
            except BaseException as exc:  # noqa: B902
                problems.append(repr(exc))
                return
        inserted.append(count)

    run_threads([lambda i=i: change(i) for i in range(4)] + [insert] * 4)
    assert problems == []
    stored = db.get_all()
    assert len(stored) == db.get_len() == sum(inserted) > 0
    assert {cell for entry in stored for row in entry for cell in row} <= set(cells)
