"""Model-based randomized test: random operation sequences run on a
Database and on the reference model, and every result, every exception
(type, text and cause) and every store state must agree.

The data is as awkward as callers get: nested tables with empty rows and
empty cells, U+0000 and characters outside the Basic Multilingual Plane,
str subclasses, sequence classes whose __len__ lies or raises, items that
raise (or end the iteration) half-way, values that are no sequence at all,
and item lookups and __index__ methods that call back into the object that
is converting them. The seeds are fixed, so a failure names its seed and
step and replays exactly.
"""
import random

import pytest

import lorvex
from borrowing_reference import BorrowingReference
from doubles import Index, Nameless, Seq, StrSub, TypeErrorSub, caused_type_error
from reliability_support import quiet_stderr, scaled

Database = lorvex.Database

SEEDS = range(scaled(8, soak=400, instrumented=3))
STEPS = scaled(250, soak=2000, instrumented=80)

U64 = 2 ** 64 - 1


class ListLie(list):
    """A list whose __len__ lies: iteration ignores it."""

    def __len__(self):
        return 3


class Callback:
    """Calls a method of the object under test (whichever side is running)
    from inside a conversion; `catch` keeps the outcome in the log instead
    of letting it out."""

    def __init__(self, world, method, args, catch, other=False):
        self.world, self.method, self.args, self.catch = world, method, args, catch
        self.other = other

    def __call__(self, *_):
        db = self.world.other[self.world.current] if self.other else self.world.current
        if not self.catch:
            getattr(db, self.method)(*self.args)
            return
        self.world.log.append((self.method, outcome(self.world, lambda: getattr(db, self.method)(*self.args))))

    def __repr__(self):
        return "Callback(%s%r, catch=%s)" % (self.method, self.args, self.catch)


def plain(value):
    """The result with its exact types checked: lists of lists of lists of
    plain str (never a subclass), or an int, or None."""
    if type(value) is list:
        return [plain(item) for item in value]
    assert value is None or type(value) in (str, int), type(value)
    return value


def outcome(world, call):
    try:
        return ("ok", plain(call()))
    except BaseException as exc:  # the panic class is a BaseException
        if isinstance(exc, (KeyboardInterrupt, SystemExit, AssertionError)):
            raise
        kind = "panic" if type(exc) is world.panic else type(exc).__name__
        cause = exc.__cause__
        return ("raised", kind, str(exc),
                None if cause is None else (type(cause).__name__, str(cause)))


class World:
    """The two objects under comparison, and what generated values need."""

    def __init__(self, panic):
        self.panic = panic
        self.current = None
        self.log = []
        self.real = Database()
        self.model = BorrowingReference(panic)
        # A second object on each side, which callbacks may fill while the
        # first is converting: an append nested inside another one.
        self.other = {self.real: Database(), self.model: BorrowingReference(panic)}


class Generator:
    CELLS = ["", "a", "bc", "\x00", "a\x00b", "\u00fc", "\U0001F600", "\u65e5\u672c",
             "x" * 70, "\u00e9" * 40, "\U0001F600\x00\U0001F600", " "]

    def __init__(self, seed, world):
        self.r = random.Random(seed)
        self.world = world
        self.nesting = False

    def chance(self, p):
        return self.r.random() < p

    # --- things that go wrong -----------------------------------------------
    def exception(self):
        panic = self.world.panic

        return self.r.choice([
            lambda: ValueError("v"), lambda: KeyError("k"), lambda: TypeError("t"),
            lambda: TypeErrorSub("ts"), caused_type_error("caused"), lambda: IndexError("ends"),
            lambda: StopIteration(), lambda: LookupError("l"), lambda: panic("boom"),
        ])

    def callback(self):
        if not self.nesting and self.chance(0.25):
            # Another object takes a whole entry meanwhile.
            self.nesting = True
            try:
                entry = self.entry()
            finally:
                self.nesting = False
            return Callback(self.world, "insert_data", (entry,), catch=True, other=True)
        method = self.r.choice(["get_len", "get_all", "get_show_data", "insert_data", "clear_data"])
        args = {"get_show_data": (self.r.choice([0, 1, U64]), self.r.choice([0, 1, 2])),
                "insert_data": ([["cb"]],)}.get(method, ())
        return Callback(self.world, method, args, catch=self.chance(0.8))

    def not_a_sequence(self):
        return self.r.choice([5, None, {"a": "b"}, iter(["a"]), {"s"}, 1.5, Nameless(),
                              b"ab", bytearray(b"z")])

    # --- values ---------------------------------------------------------------
    def cell(self):
        p = self.r.random()
        if p < 0.85:
            return self.r.choice(self.CELLS)
        if p < 0.93:
            return StrSub(self.r.choice(self.CELLS))
        if p < 0.95:
            return "ab\ud800"
        return self.r.choice([5, None, b"x", ["a"], Nameless()])

    def sequence(self, items, make_item_str):
        """`items` wrapped in one of the sequence shapes."""
        p = self.r.random()
        if p < 0.45:
            return items
        if p < 0.6:
            return tuple(items)
        if p < 0.68 and make_item_str is not None:
            return make_item_str()
        if p < 0.88:
            raise_at = raises = on_item = None
            if self.chance(0.3):
                raise_at = self.r.randrange(len(items) + 1)
                raises = self.exception()
            if self.chance(0.15):
                on_item = self.callback()
            return Seq(items,
                       length=self.r.choice([None, None, 0, 1, 100, -1, 2 ** 40, 2 ** 62]),
                       len_raises=self.r.choice([None] * 6 + [ValueError, TypeError, KeyError,
                                                             lambda: self.world.panic("len")]),
                       raise_at=raise_at, raises=raises, on_item=on_item)
        if p < 0.94:
            return ListLie(items)
        if p < 0.97:
            return self.r.choice([range(0), b"", (), ""])
        return self.not_a_sequence()

    def row(self):
        cells = [self.cell() for _ in range(self.r.choice([0, 0, 1, 1, 2, 3, 5, 9]))]
        return self.sequence(
            cells, lambda: "".join(self.r.choice(self.CELLS) for _ in range(self.r.randrange(4))))

    def entry(self):
        rows = [self.row() for _ in range(self.r.choice([0, 1, 1, 2, 3, 4, 7]))]
        return self.sequence(rows, lambda: "".join(self.r.choice("ab\x00\U0001F600")
                                                  for _ in range(self.r.randrange(4))))

    def count(self):
        p = self.r.random()
        if p < 0.6:
            return self.r.choice([0, 0, 1, 1, 2, 3, 4, 5, 7])
        if p < 0.7:
            return self.r.choice([True, False])
        if p < 0.8:
            hook = self.callback() if self.chance(0.5) else None
            raises = self.exception() if self.chance(0.2) else None
            return Index(self.r.choice([0, 1, 2, 3, U64, 2 ** 63]), raises=raises, hook=hook)
        return self.r.choice([U64, 2 ** 63, 2 ** 63 + 1, 2 ** 32, -1, 2 ** 64, 1.0, "2", None])

    # --- calls ----------------------------------------------------------------
    def call(self):
        """(method, args, kwargs)."""
        p = self.r.random()
        if p < 0.42:
            data = self.entry()
            form = self.r.random()
            if form < 0.8:
                return "insert_data", (data,), {}
            if form < 0.93:
                return "insert_data", (), {"data_in": data}
            return "insert_data", *self.r.choice([
                ((), {}), ((data, data), {}), ((), {"x": data}), ((data,), {"data_in": data}),
                ((), {"\ud800": data}), ((), {"data_in": data, "x": 1})])
        if p < 0.5:
            return "get_all", (), {}
        if p < 0.58:
            return "get_len", (), {}
        if p < 0.61:
            return "clear_data", (), {}
        page, row_len = self.count(), self.count()
        form = self.r.random()
        if form < 0.75:
            return "get_show_data", (page, row_len), {}
        if form < 0.9:
            return "get_show_data", (), {"row_len": row_len, "page": page}
        return "get_show_data", *self.r.choice([
            ((page,), {"row_len": row_len}), ((), {}), ((page,), {}), ((page, row_len, 9), {}),
            ((page,), {"page": page}), ((), {"Page": page, "row_len": row_len}),
            ((), {"row_len": row_len})])


def run_on(world, side, method, args, kwargs):
    world.current = side
    world.log = []
    result = outcome(world, lambda: getattr(side, method)(*args, **kwargs))
    return result, world.log


@pytest.mark.parametrize("seed", SEEDS)
def test_random_operations_agree_with_the_reference(seed, panic):
    world = World(panic)
    generate = Generator(seed, world)
    with quiet_stderr():
        for step in range(STEPS):
            method, args, kwargs = generate.call()
            where = "seed %d step %d: %s(*%r, **%r)" % (seed, step, method, args, kwargs)
            real = run_on(world, world.real, method, args, kwargs)
            model = run_on(world, world.model, method, args, kwargs)
            assert real == model, where
            assert plain(world.real.get_all()) == world.model.get_all(), where
            assert world.real.get_len() == world.model.get_len(), where
            other_real, other_model = world.other[world.real], world.other[world.model]
            assert plain(other_real.get_all()) == other_model.get_all(), where
            for db in (world.real, world.model, other_real, other_model):
                if db.get_len() > 40:
                    db.clear_data()
