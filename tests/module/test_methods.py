"""Calls that come back into a Database while one of its methods is still
converting arguments, and calls that are refused before a method runs."""
import pytest

SHARED_REFUSED = "Already mutably borrowed"
EXCLUSIVE_REFUSED = "Already borrowed"

# Inner calls made while the object is busy, with the text each gets while
# insert_data holds it exclusively.
INNER_CALLS = {
    "get_len": (lambda db: db.get_len(), SHARED_REFUSED),
    "get_all": (lambda db: db.get_all(), SHARED_REFUSED),
    "get_show_data": (lambda db: db.get_show_data(0, 1), SHARED_REFUSED),
    "get_show_data-unbound": (lambda db: db.get_show_data(), SHARED_REFUSED),
    "insert_data": (lambda db: db.insert_data([["inner"]]), EXCLUSIVE_REFUSED),
    "insert_data-unconvertible": (lambda db: db.insert_data(5), EXCLUSIVE_REFUSED),
    "clear_data": (lambda db: db.clear_data(), EXCLUSIVE_REFUSED),
}


class CallsBack:
    """A sequence whose item lookup makes `inner` calls first."""

    def __init__(self, db, inner, items, let_out=False):
        self.db, self.inner, self.items, self.let_out = db, inner, items, let_out
        self.refusals = []

    def __getitem__(self, index):
        if index == 0:
            for call in self.inner:
                try:
                    call(self.db)
                except RuntimeError as exc:
                    self.refusals.append(exc)
                    if self.let_out:
                        raise
        return self.items[index]


def assert_refusal(exc, text):
    assert type(exc) is RuntimeError
    assert exc.args == (text,)


def assert_free(db):
    """The flag is back at 0: an exclusive and a shared borrow both work."""
    before = db.get_all()
    db.insert_data([["probe"]])
    assert db.get_all() == before + [[["probe"]]]
    db.clear_data()
    assert db.get_len() == 0


@pytest.fixture
def busy_db(db):
    db.insert_data([["base"]])
    return db


class TestDuringInsert:
    @pytest.mark.parametrize("where", ["entry", "row"])
    @pytest.mark.parametrize("inner", sorted(INNER_CALLS))
    def test_every_method_is_refused(self, busy_db, inner, where):
        call, text = INNER_CALLS[inner]
        if where == "entry":
            source = CallsBack(busy_db, [call], [["a"]])
            data_in = source
        else:
            source = CallsBack(busy_db, [call], ["a"])
            data_in = [source]
        assert busy_db.insert_data(data_in) is None
        (refusal,) = source.refusals
        assert_refusal(refusal, text)
        assert busy_db.get_all() == [[["base"]], [["a"]]]
        assert_free(busy_db)

    @pytest.mark.parametrize("inner", sorted(INNER_CALLS))
    def test_refusal_let_out_reaches_the_caller_unlabelled(self, busy_db, inner):
        call, text = INNER_CALLS[inner]
        source = CallsBack(busy_db, [call], [["a"]], let_out=True)
        with pytest.raises(RuntimeError) as caught:
            busy_db.insert_data(source)
        assert caught.value is source.refusals[0]
        assert_refusal(caught.value, text)
        assert busy_db.get_all() == [[["base"]]]
        assert busy_db.get_len() == 1
        assert_free(busy_db)

    def test_refused_borrow_leaves_the_flag_as_it_was(self, busy_db):
        # A refused exclusive borrow must not free the object for the
        # shared call that follows it, nor the other way round.
        calls = [INNER_CALLS[name][0] for name in ("clear_data", "get_len", "insert_data", "get_all")]
        source = CallsBack(busy_db, calls, [["a"]])
        busy_db.insert_data(source)
        texts = [exc.args for exc in source.refusals]
        assert texts == [(EXCLUSIVE_REFUSED,), (SHARED_REFUSED,), (EXCLUSIVE_REFUSED,), (SHARED_REFUSED,)]
        assert busy_db.get_all() == [[["base"]], [["a"]]]
        assert_free(busy_db)


class CountCallsBack:
    """An __index__ that makes `inner` calls on the object first."""

    def __init__(self, db, inner, value):
        self.db, self.inner, self.value = db, inner, value
        self.outcomes = []

    def __index__(self):
        for call in self.inner:
            try:
                self.outcomes.append(call(self.db))
            except RuntimeError as exc:
                self.outcomes.append(exc)
        return self.value


ENTRIES = [[["base"]], [["second"], []]]

# Inner calls made while get_show_data holds a shared borrow: reads work,
# changes are refused.
SHARED_INNER = [
    ("get_len", lambda db: db.get_len(), 2),
    ("get_all", lambda db: db.get_all(), ENTRIES),
    ("get_show_data", lambda db: db.get_show_data(1, 1), ENTRIES[1:]),
    ("clear_data", lambda db: db.clear_data(), EXCLUSIVE_REFUSED),
    ("insert_data", lambda db: db.insert_data([["inner"]]), EXCLUSIVE_REFUSED),
]


class TestDuringPaging:
    @pytest.fixture
    def two_entries(self, db):
        for entry in ENTRIES:
            db.insert_data(entry)
        return db

    @pytest.mark.parametrize("which", ["page", "row_len"])
    @pytest.mark.parametrize("name, call, expected", SHARED_INNER, ids=[c[0] for c in SHARED_INNER])
    def test_reads_work_and_changes_are_refused(self, two_entries, which, name, call, expected):
        hook = CountCallsBack(two_entries, [call], 1)
        args = (hook, 1) if which == "page" else (1, hook)
        assert two_entries.get_show_data(*args) == ENTRIES[1:]
        (outcome,) = hook.outcomes
        if expected in (EXCLUSIVE_REFUSED, SHARED_REFUSED):
            assert_refusal(outcome, expected)
        else:
            assert outcome == expected
        assert two_entries.get_all() == ENTRIES
        assert_free(two_entries)

    def test_nested_shared_calls_unwind_to_free(self, two_entries):
        inner_page = CountCallsBack(two_entries, [lambda db: db.clear_data(), lambda db: db.get_len()], 0)
        outer_page = CountCallsBack(two_entries, [lambda db: db.get_show_data(inner_page, 1)], 1)
        assert two_entries.get_show_data(outer_page, 1) == ENTRIES[1:]
        assert outer_page.outcomes == [ENTRIES[:1]]
        refusal, count = inner_page.outcomes
        assert_refusal(refusal, EXCLUSIVE_REFUSED)
        assert count == 2
        assert_free(two_entries)


class Boom:
    def __index__(self):
        raise ValueError("boom")

    def __getitem__(self, index):
        raise KeyError(index)


FAILING_CALLS = [
    ("binding", lambda db: db.insert_data(), TypeError),
    ("binding-show", lambda db: db.get_show_data(0, 1, 2), TypeError),
    ("data_in", lambda db: db.insert_data([["a"], 5]), TypeError),
    ("surrogate", lambda db: db.insert_data([["\ud800"]]), UnicodeEncodeError),
    ("item-lookup", lambda db: db.insert_data(Boom()), KeyError),
    ("page-index", lambda db: db.get_show_data(Boom(), 0), ValueError),
    ("row-len-index", lambda db: db.get_show_data(0, Boom()), ValueError),
    ("page-overflow", lambda db: db.get_show_data(-1, 0), OverflowError),
    ("page-range", lambda db: db.get_show_data(5, 1), "panic"),
    ("page-wrap", lambda db: db.get_show_data(2 ** 64 - 1, 1), "panic"),
    ("no-args-method", lambda db: db.get_all(1), TypeError),
]


@pytest.mark.parametrize("name, call, error", FAILING_CALLS, ids=[c[0] for c in FAILING_CALLS])
def test_object_is_free_after_a_failure(db, panic, name, call, error):
    db.insert_data([["kept"]])
    with pytest.raises(panic if error == "panic" else error):
        call(db)
    assert db.get_all() == [[["kept"]]]
    assert_free(db)


@pytest.mark.parametrize(
    "method, args, kwargs, pattern",
    [
        ("get_all", (1,), {}, r"(Database\.)?get_all\(\) takes no arguments \(1 given\)"),
        ("get_len", (1,), {}, r"(Database\.)?get_len\(\) takes no arguments \(1 given\)"),
        ("clear_data", (1,), {}, r"(Database\.)?clear_data\(\) takes no arguments \(1 given\)"),
        ("get_all", (None, None), {}, r"(Database\.)?get_all\(\) takes no arguments \(2 given\)"),
        ("get_len", (), {"x": 1}, r"(Database\.)?get_len\(\) takes no keyword arguments"),
        ("clear_data", (), {"x": 1}, r"(Database\.)?clear_data\(\) takes no keyword arguments"),
    ],
    ids=["get_all", "get_len", "clear_data", "get_all-two", "get_len-keyword", "clear_data-keyword"],
)
def test_methods_without_parameters_refuse_arguments(db, method, args, kwargs, pattern):
    db.insert_data([["kept"]])
    with pytest.raises(TypeError, match="^%s$" % pattern):
        getattr(db, method)(*args, **kwargs)
    assert db.get_all() == [[["kept"]]]
    assert_free(db)
