"""Calls that come back into a Database while one of its methods is still
converting arguments, calls that are refused before a method runs, and the
object after a failed call. What the borrow flag decides is checked on the
reference model with its flag too."""
import pytest

from doubles import Index, Seq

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


class Calls:
    """A hook for a double: makes the `inner` calls on `db` and keeps each
    outcome, a result or the RuntimeError that refused the call (let out to
    the caller when `let_out`)."""

    def __init__(self, db, inner, let_out=False):
        self.db, self.inner, self.let_out = db, inner, let_out
        self.outcomes = []

    def __call__(self):
        for call in self.inner:
            try:
                self.outcomes.append(call(self.db))
            except RuntimeError as exc:
                self.outcomes.append(exc)
                if self.let_out:
                    raise


def calling_back(db, inner, items, let_out=False):
    """A sequence of `items` whose first item lookup makes the `inner` calls;
    gives the sequence and the Calls that keeps their outcomes."""
    calls = Calls(db, inner, let_out)
    return Seq(items, on_item=lambda index: calls() if index == 0 else None), calls


def assert_refusal(exc, text):
    assert type(exc) is RuntimeError
    assert exc.args == (text,)


def assert_free(db):
    """The object takes, gives and clears entries: on the extension, its
    borrow flag is back at 0, so exclusive and shared borrows both work."""
    before = db.get_all()
    db.insert_data([["probe"]])
    assert db.get_all() == before + [[["probe"]]]
    db.clear_data()
    assert db.get_len() == 0


@pytest.fixture
def busy_db(flagged):
    flagged.insert_data([["base"]])
    return flagged


class TestDuringInsert:
    @pytest.mark.parametrize("where", ["entry", "row"])
    @pytest.mark.parametrize("inner", sorted(INNER_CALLS))
    def test_every_method_is_refused(self, busy_db, inner, where):
        call, text = INNER_CALLS[inner]
        if where == "entry":
            data_in, calls = calling_back(busy_db, [call], [["a"]])
        else:
            row, calls = calling_back(busy_db, [call], ["a"])
            data_in = [row]
        assert busy_db.insert_data(data_in) is None
        (refusal,) = calls.outcomes
        assert_refusal(refusal, text)
        assert busy_db.get_all() == [[["base"]], [["a"]]]
        assert_free(busy_db)

    @pytest.mark.parametrize("inner", sorted(INNER_CALLS))
    def test_refusal_let_out_reaches_the_caller_unlabelled(self, busy_db, inner):
        call, text = INNER_CALLS[inner]
        source, calls = calling_back(busy_db, [call], [["a"]], let_out=True)
        with pytest.raises(RuntimeError) as caught:
            busy_db.insert_data(source)
        assert caught.value is calls.outcomes[0]
        assert_refusal(caught.value, text)
        assert busy_db.get_all() == [[["base"]]]
        assert busy_db.get_len() == 1
        assert_free(busy_db)

    def test_refused_borrow_leaves_the_flag_as_it_was(self, busy_db):
        # A refused exclusive borrow must not free the object for the
        # shared call that follows it, nor the other way round.
        calls = [INNER_CALLS[name][0] for name in ("clear_data", "get_len", "insert_data", "get_all")]
        source, made = calling_back(busy_db, calls, [["a"]])
        busy_db.insert_data(source)
        texts = [exc.args for exc in made.outcomes]
        assert texts == [(EXCLUSIVE_REFUSED,), (SHARED_REFUSED,), (EXCLUSIVE_REFUSED,), (SHARED_REFUSED,)]
        assert busy_db.get_all() == [[["base"]], [["a"]]]
        assert_free(busy_db)


def count_calling_back(db, inner, value):
    """A count of `value` whose __index__ makes the `inner` calls first;
    gives the count and the Calls that keeps their outcomes."""
    calls = Calls(db, inner)
    return Index(value, hook=calls), calls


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
    def two_entries(self, flagged):
        for entry in ENTRIES:
            flagged.insert_data(entry)
        return flagged

    @pytest.mark.parametrize("which", ["page", "row_len"])
    @pytest.mark.parametrize("name, call, expected", SHARED_INNER, ids=[c[0] for c in SHARED_INNER])
    def test_reads_work_and_changes_are_refused(self, two_entries, which, name, call, expected):
        count, calls = count_calling_back(two_entries, [call], 1)
        args = (count, 1) if which == "page" else (1, count)
        assert two_entries.get_show_data(*args) == ENTRIES[1:]
        (outcome,) = calls.outcomes
        if expected in (EXCLUSIVE_REFUSED, SHARED_REFUSED):
            assert_refusal(outcome, expected)
        else:
            assert outcome == expected
        assert two_entries.get_all() == ENTRIES
        assert_free(two_entries)

    def test_nested_shared_calls_unwind_to_free(self, two_entries):
        inner_page, inner = count_calling_back(two_entries, [lambda db: db.clear_data(), lambda db: db.get_len()], 0)
        outer_page, outer = count_calling_back(two_entries, [lambda db: db.get_show_data(inner_page, 1)], 1)
        assert two_entries.get_show_data(outer_page, 1) == ENTRIES[1:]
        assert outer.outcomes == [ENTRIES[:1]]
        refusal, count = inner.outcomes
        assert_refusal(refusal, EXCLUSIVE_REFUSED)
        assert count == 2
        assert_free(two_entries)


U64_MAX = 2 ** 64 - 1

FAILING_CALLS = [
    ("binding", lambda db: db.insert_data(), TypeError),
    ("binding-show", lambda db: db.get_show_data(0, 1, 2), TypeError),
    ("data_in", lambda db: db.insert_data([["a"], 5]), TypeError),
    ("surrogate", lambda db: db.insert_data([["\ud800"]]), UnicodeEncodeError),
    ("item-lookup", lambda db: db.insert_data(Seq([], raise_at=0, raises=lambda: KeyError(0))), KeyError),
    ("page-index", lambda db: db.get_show_data(Index(raises=lambda: ValueError("boom")), 0), ValueError),
    ("row-len-index", lambda db: db.get_show_data(0, Index(raises=lambda: ValueError("boom"))), ValueError),
    ("page-overflow", lambda db: db.get_show_data(-1, 0), OverflowError),
    ("page-range", lambda db: db.get_show_data(5, 1), "page"),
    ("page-beyond", lambda db: db.get_show_data(2, 2), "page"),
    ("page-beyond-rows", lambda db: db.get_show_data(4, 3), "page"),
    ("page-wrap", lambda db: db.get_show_data(U64_MAX, 1), "page"),
    ("start-wrapped", lambda db: db.get_show_data(1, U64_MAX), "page"),
]
# Arguments to a method that takes none are refused by the interpreter; on
# the model that refusal is Python's own, so it is the extension's case only.
REFUSED_BY_THE_INTERPRETER = ("no-args-method", lambda db: db.get_all(1), TypeError)
FAILING_CALL_RUNS = [pytest.param(kind, *case, id="%s-%s" % (case[0], kind))
                     for case in FAILING_CALLS for kind in ("lorvex", "model")]
FAILING_CALL_RUNS.append(pytest.param("lorvex", *REFUSED_BY_THE_INTERPRETER,
                                      id="%s-lorvex" % REFUSED_BY_THE_INTERPRETER[0]))


@pytest.mark.parametrize("flagged, name, call, error", FAILING_CALL_RUNS, indirect=["flagged"])
def test_object_is_usable_after_a_failed_call(flagged, panic, name, call, error):
    # The failure leaves the entries as they were, comes again the same way,
    # and the object then works as before.
    for entry in ENTRIES + [[["third"]]]:
        flagged.insert_data(entry)
    before = flagged.get_all()
    for _ in range(2):
        with pytest.raises(panic if error == "page" else error):
            call(flagged)
        assert flagged.get_len() == 3
        assert flagged.get_all() == before
    flagged.insert_data([["after"]])
    assert flagged.get_show_data(1, 3) == [[["after"]]]
    assert_free(flagged)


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
    # The interpreter refuses these itself, in its own words (which name the
    # class from 3.13 on); the reference model does not speak for it.
    db.insert_data([["kept"]])
    with pytest.raises(TypeError, match="^%s$" % pattern):
        getattr(db, method)(*args, **kwargs)
    assert db.get_all() == [[["kept"]]]
    assert_free(db)
