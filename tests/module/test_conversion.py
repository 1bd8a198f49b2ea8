"""What insert_data accepts as data_in, and what get_show_data accepts as
page and row_len, on the extension and on the reference model alike (but
for the ways the extension holds text, which the model has no part in)."""
import ctypes
import operator
import sys

import pytest

from child import run_child
from doubles import Index, Iterates, Seq, StrSub, TypeErrorSub, qualname_meta

U64_MAX = 2 ** 64 - 1
UNNAMED_TYPE = "<failed to extract type name>"


def sequence_failure(type_name):
    return "argument 'data_in': '%s' object cannot be converted to 'Sequence'" % type_name


def cell_failure(type_name):
    return "argument 'data_in': '%s' object cannot be converted to 'str'" % type_name


def index_message(value):
    """The interpreter's own text for a value that has no integer meaning."""
    with pytest.raises(TypeError) as caught:
        operator.index(value)
    return str(caught.value)


_as_u64 = ctypes.PYFUNCTYPE(ctypes.c_ulonglong, ctypes.py_object)(
    ("PyLong_AsUnsignedLongLong", ctypes.pythonapi)
)


def overflow_message(number):
    """The interpreter's own text for an int outside 0..2**64-1."""
    with pytest.raises(OverflowError) as caught:
        _as_u64(number)
    return str(caught.value)


class IterOnly:
    """Iterable, but with no item lookup: not a sequence."""

    def __iter__(self):
        return iter([["a"]])


class DictRow(dict):
    """A dict with item lookup of its own: still never a sequence."""

    def __getitem__(self, key):
        return "x"


class Outer:
    class Inner:
        pass


class BaseExceptionChild(BaseException):
    pass


def claiming(items, claimed):
    """A sequence of `items` whose __len__ gives `claimed`, or raises it."""
    if isinstance(claimed, BaseException):
        return Seq(items, len_raises=lambda: claimed)
    return Seq(items, length=claimed)


def logged(result, log, name):
    """A count that logs `name` when converted, then gives `result` or raises it."""
    if isinstance(result, BaseException):
        return Index(raises=lambda: result, hook=lambda: log.append(name))
    return Index(result, hook=lambda: log.append(name))


@pytest.fixture
def filled(store):
    for i in range(10):
        store.insert_data([[str(i)]])
    return store


def entries(*positions):
    return [[[str(i)]] for i in positions]


# A code point on each side of every UTF-8 length boundary and of the
# interpreter's kinds (Latin-1, two bytes, four bytes), the surrogates' edges,
# and the largest.
BOUNDARY_CHARACTERS = ["\x7f", "\x80", "\xff", "\u0100", "\u07ff", "\u0800", "\ud7ff", "\ue000", "\uffff",
                       "\U00010000", "\U00020000", "\U0010ffff"]

_as_utf8 = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object)(("PyUnicode_AsUTF8", ctypes.pythonapi))


def fresh(text):
    """A new str object equal to `text`, with no UTF-8 form cached in it."""
    return (text + "\x00")[:-1]


def with_utf8_cached(text):
    """A new str equal to `text` that holds its UTF-8 form, as one stored
    before, or passed to a C API that asks for it, does."""
    text = fresh(text)
    assert _as_utf8(text)
    return text


def as_cells(text):
    """`text` alone, among ASCII long enough for the passes that take eight
    characters at a time, and among text of every other kind."""
    return [text, "a" * 19 + text + "b" * 19, "\xe9" + text + "\u4e2d" + text + "\U0001f600", text * 9]


class TestTextRoundTrip:
    @pytest.mark.parametrize("character", BOUNDARY_CHARACTERS, ids=lambda c: "U+%04X" % ord(c))
    @pytest.mark.parametrize("make", [fresh, with_utf8_cached], ids=["fresh", "utf8-cached"])
    @pytest.mark.parametrize("shape", ["list", "tuple", "sequence-row", "str-subclass", "str-as-row"])
    def test_every_boundary_comes_back_exactly(self, db, character, make, shape):
        cells = [make(c) for c in as_cells(character)]
        if shape == "list":
            table = [cells, ["ascii"]]
        elif shape == "tuple":
            table = (tuple(cells), ("ascii",))
        elif shape == "sequence-row":
            table = [Seq(cells), ["ascii"]]
        elif shape == "str-subclass":
            table = [[StrSub(c) for c in cells], ["ascii"]]
        else:
            cells = list("".join(cells))
            table = [make("".join(cells)), "ascii"]
        expected = [[str(c) for c in cells], ["ascii"]] if shape != "str-as-row" else [cells, list("ascii")]
        db.insert_data(table)
        db.insert_data(table)  # the second time with whatever the first left in the cells
        # Two str of different kinds never compare equal: equal results are
        # also in the canonical form, as the interpreter makes every str.
        for got in db.get_all() + db.get_show_data(0, 1) + db.get_show_data(1, 1):
            assert got == expected
            assert all(type(cell) is str for row in got for cell in row)

    @pytest.mark.parametrize("surrogate", ["\ud800", "\udbff", "\udc00", "\udfff"])
    @pytest.mark.parametrize("around", ["", "ab", "\xe9", "\u4e2d", "\u4e2d" * 9, "\U0001f600"],
                             ids=["alone", "ascii", "latin1", "ucs2", "ucs2-run", "ucs4"])
    @pytest.mark.parametrize("plain", [True, False], ids=["list", "sequence-row"])
    def test_lone_surrogate_is_the_interpreters_error_in_every_field(self, db, surrogate, around, plain):
        text = around + surrogate + around + surrogate
        with pytest.raises(UnicodeEncodeError) as expected:
            text.encode("utf-8")
        row = ["before", text, "after"]
        with pytest.raises(UnicodeEncodeError) as caught:
            db.insert_data([row] if plain else [Seq(row)])
        assert type(caught.value) is UnicodeEncodeError
        assert caught.value.args == expected.value.args
        assert db.get_len() == 0

    @pytest.mark.parametrize(
        "table",
        [
            [["\xe9t\xe9", "\u4e2d\u6587", "\U0001f600!", "ascii"][i % 4:] * 3 for i in range(400)],
            [["\u4e2d" * 100000, "\xe9" * 70000], ["\U0001f600" * 50000]],
            [["a\xe9"] * 10, ["\u4e2d" * 6000000], ["\U0001f600 " * 5] * 10],
        ],
        ids=["many-cells", "long-cells", "beyond-the-kept-room"],
    )
    def test_plain_tables_of_much_other_text(self, db, table):
        """More cells and bytes of other text than the room kept for them
        at first, and a cell too long to keep at all."""
        db.insert_data(table)
        assert db.get_all() == [table]

    def test_lone_surrogate_after_much_other_text(self, db):
        table = [["\u4e2d\xe9" * 20] * 8 for _ in range(100)] + [["fine", "\udfff"]]
        with pytest.raises(UnicodeEncodeError):
            db.insert_data(table)
        assert db.get_len() == 0

    def test_text_is_stored_without_a_utf8_copy_left_in_it(self, db):
        """Storing other text reads the str's own form: the str does not grow
        by a cached UTF-8 copy of itself."""
        text = fresh("\u4e2d\u6587" * 50)
        before = sys.getsizeof(text)
        db.insert_data([[text]])
        assert sys.getsizeof(text) == before
        assert db.get_all() == [[[text]]]


class TestAcceptedData:
    @pytest.mark.parametrize(
        "data_in, stored",
        [
            ("ab", [["a"], ["b"]]),
            (["xy"], [["x", "y"]]),
            ("", []),
            ([""], [[]]),
            ((("a", "b"),), [["a", "b"]]),
            ([range(0)], [[]]),
            (StrSub("ab"), [["a"], ["b"]]),
            ([StrSub("\U0001F600\x00")], [["\U0001F600", "\x00"]]),
            (Iterates(lambda: iter([["from", "iter"]])), [["from", "iter"]]),
        ],
        ids=["str-entry", "str-row", "empty-str", "empty-str-row", "tuples", "range-row",
             "str-subclass-entry", "str-subclass-row", "iter-over-getitem"],
    )
    def test_sequences_of_sequences_of_str(self, store, data_in, stored):
        store.insert_data(data_in)
        assert store.get_all() == [stored]

    def test_plain_tables_whichever_way_their_text_is_held(self, db):
        """Exact lists and tuples of exact str: ASCII; other text before and
        after its UTF-8 is made (storing it the first time makes it); cells
        and counts whose lengths need more than one byte."""
        long_cell = "\u00e9" * 40 + "x" * 70
        table = [
            ["ascii", "", "nul\x00"],
            ("\u00fcber", "\U0001F600", long_cell),
            [str(i) for i in range(300)],
            [],
        ]
        db.insert_data(table)
        db.insert_data(table)
        db.insert_data(tuple(table))
        assert db.get_all() == [[list(row) for row in table]] * 3

    @pytest.mark.parametrize(
        "claimed",
        [ValueError("no length"), TypeError("no length"), -1, "3", 10, 0, 1],
        ids=["raises-ValueError", "raises-TypeError", "negative", "not-int", "too-many", "zero", "too-few"],
    )
    @pytest.mark.parametrize("where", ["entry", "row"])
    def test_reported_length_is_only_a_hint(self, store, claimed, where):
        if where == "entry":
            data_in = claiming([["a"], ["b", "c"], []], claimed)
            stored = [["a"], ["b", "c"], []]
        else:
            data_in = [["first"], claiming(["x", "y", "z"], claimed)]
            stored = [["first"], ["x", "y", "z"]]
        source = data_in if where == "entry" else data_in[1]
        store.insert_data(data_in)
        assert store.get_all() == [stored]
        assert source.asked == [0, 1, 2, 3]

    @pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit, GeneratorExit, BaseExceptionChild])
    @pytest.mark.parametrize("where", ["entry", "row"])
    def test_interrupt_from_the_length_ends_the_call(self, store, interrupt, where):
        # Only an ordinary Exception from __len__ means "no hint"; Ctrl-C or
        # sys.exit() raised there reaches the caller unchanged.
        raised = interrupt("stop")
        source = Seq([["a"]] if where == "entry" else ["x"], len_raises=lambda: raised)
        data_in = source if where == "entry" else [["first"], source]
        with pytest.raises(interrupt) as caught:
            store.insert_data(data_in)
        assert caught.value is raised
        assert source.asked == []
        assert store.get_len() == 0

    def test_huge_reported_length_neither_crashes_nor_reserves_it(self):
        # Under an address-space cap, reserving anything like sys.maxsize
        # rows or cells would abort the process; a child process keeps
        # that from taking the suite down with it.
        rc, out, err = run_child("""
            import resource, sys, lorvex
            from doubles import Seq
            with open("/proc/self/status") as status:
                vm = [int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:")][0]
            cap = vm + (512 << 20)
            resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
            db = lorvex.Database()
            db.insert_data(Seq([Seq(["a", "b"], length=sys.maxsize), ["c"]], length=sys.maxsize))
            db.insert_data([Seq([], length=sys.maxsize)])
            print(db.get_all())
        """)
        assert rc == 0, err
        assert out.strip() == "[[['a', 'b'], ['c']], [[]]]"


class ShownList(list):
    """A list that iterates as something other than what it holds."""

    def __iter__(self):
        return iter(["shown"] if all(type(item) is str for item in list.__iter__(self)) else [["shown"]])


class ShownTuple(tuple):
    def __iter__(self):
        return iter(["shown"] if all(type(item) is str for item in tuple.__iter__(self)) else [["shown"]])


@pytest.mark.parametrize("data_in", [
    [ShownList(["held"])],
    [ShownTuple(("held",))],
    ShownList([["held"]]),
    ShownTuple((("held",),)),
], ids=["list-subclass-row", "tuple-subclass-row", "list-subclass-table", "tuple-subclass-table"])
def test_list_and_tuple_subclasses_are_read_through_their_own_iteration(store, data_in):
    # Only exact lists and tuples are read in place: a subclass may say
    # otherwise through __iter__, and what it yields is what is stored.
    store.insert_data(data_in)
    assert store.get_all() == [[["shown"]]]


class TestRejectedData:
    @pytest.mark.parametrize(
        "data_in, message",
        [
            (5, sequence_failure("int")),
            (None, sequence_failure("NoneType")),
            ({"a": 1}, sequence_failure("dict")),
            ({"a"}, sequence_failure("set")),
            (iter([["a"]]), sequence_failure("list_iterator")),
            ((row for row in [["a"]]), sequence_failure("generator")),
            (IterOnly(), sequence_failure("IterOnly")),
            (DictRow(), sequence_failure("DictRow")),
            (b"ab", sequence_failure("int")),
            (bytearray(b"a"), sequence_failure("int")),
            ([["a"], 5], sequence_failure("int")),
            ([["a"], None], sequence_failure("NoneType")),
            ([["a"], DictRow()], sequence_failure("DictRow")),
            ([Outer.Inner()], sequence_failure("Outer.Inner")),
            ([[1]], cell_failure("int")),
            ([b"ab"], cell_failure("int")),
            ([bytearray(b"a")], cell_failure("int")),
            ([range(3)], cell_failure("int")),
            ([["a", None]], cell_failure("NoneType")),
            ([["a"], ["b", 1.5]], cell_failure("float")),
            ([[b"x"]], cell_failure("bytes")),
            ([[Outer.Inner()]], cell_failure("Outer.Inner")),
        ],
    )
    def test_wrong_kinds_are_named_and_labelled(self, store, data_in, message):
        store.insert_data([["kept"]])
        with pytest.raises(TypeError) as caught:
            store.insert_data(data_in)
        assert type(caught.value) is TypeError
        assert caught.value.args == (message,)
        assert store.get_all() == [[["kept"]]]

    def test_conversion_stops_at_the_first_bad_row(self, store):
        data_in = Seq([["ok"], 5, ["never"]])
        with pytest.raises(TypeError, match="'int' object"):
            store.insert_data(data_in)
        assert data_in.asked == [0, 1]
        assert store.get_len() == 0

    def test_conversion_stops_at_the_first_bad_cell(self, store):
        row = Seq(["a", 2, "never"])
        later = Seq(["never"])
        with pytest.raises(TypeError, match="'int' object"):
            store.insert_data([row, later])
        assert row.asked == [0, 1]
        assert later.asked == []

    def test_lone_surrogate_cell_is_the_interpreters_error(self, store):
        store.insert_data([["kept"]])
        with pytest.raises(UnicodeEncodeError) as caught:
            store.insert_data([["fine"], ["ok", "\ud800"]])
        assert not str(caught.value).startswith("argument")
        assert caught.value.object == "\ud800"
        assert store.get_all() == [[["kept"]]]

    @pytest.mark.parametrize("where", ["entry", "row"])
    def test_exception_from_item_lookup_passes_unchanged(self, store, where):
        failure = KeyError(1)
        if where == "entry":
            data_in = Seq([["a"], None, ["never"]], raise_at=1, raises=lambda: failure)
        else:
            data_in = [Seq(["a", None, "never"], raise_at=1, raises=lambda: failure)]
        store.insert_data([["kept"]])
        with pytest.raises(KeyError) as caught:
            store.insert_data(data_in)
        assert caught.value is failure
        assert store.get_all() == [[["kept"]]]

    def test_type_error_from_item_lookup_is_labelled_but_not_its_subclasses(self, store):
        with pytest.raises(TypeError) as caught:
            store.insert_data([Seq(["a", None], raise_at=1, raises=lambda: TypeError("bad row item"))])
        assert type(caught.value) is TypeError
        assert caught.value.args == ("argument 'data_in': bad row item",)
        failure = TypeErrorSub("kept as is")
        with pytest.raises(TypeErrorSub) as caught:
            store.insert_data(Seq([None], raise_at=0, raises=lambda: failure))
        assert caught.value is failure
        assert store.get_len() == 0

    @pytest.mark.parametrize(
        "qualname, shown",
        [
            (RuntimeError("no name"), UNNAMED_TYPE),
            (42, UNNAMED_TYPE),
            ("\ud800", UNNAMED_TYPE),
            (StrSub("Renamed"), "Renamed"),
        ],
        ids=["raises", "int", "lone-surrogate", "str-subclass"],
    )
    def test_type_name_from_metaclass_qualname(self, store, qualname, shown):
        class Odd(metaclass=qualname_meta(qualname)):
            pass

        with pytest.raises(TypeError) as caught:
            store.insert_data(Odd())
        assert caught.value.args == (sequence_failure(shown),)
        assert caught.value.__context__ is None
        assert caught.value.__cause__ is None
        assert store.get_len() == 0


class TestCounts:
    @pytest.mark.parametrize(
        "page, row_len, expected",
        [
            (True, 2, entries(2, 3)),
            (False, 3, entries(0, 1, 2)),
            (Index(7), 1, entries(7)),
            (0, Index(7), entries(*range(7))),
            (Index(1), Index(4), entries(4, 5, 6, 7)),
            (U64_MAX, 0, []),
            (0, U64_MAX, entries(*range(10))),
        ],
        ids=["true", "false", "index-page", "index-row-len", "index-both", "max-page", "max-row-len"],
    )
    def test_accepted(self, filled, page, row_len, expected):
        assert filled.get_show_data(page, row_len) == expected

    @pytest.mark.parametrize(
        "page, row_len, name, bad",
        [
            (1.5, 1, "page", 1.5),
            (1.0, 1, "page", 1.0),
            (None, 1, "page", None),
            ("0", "1", "page", "0"),
            (0, "2", "row_len", "2"),
            (0, 2.0, "row_len", 2.0),
            (0, Index("7"), "row_len", Index("7")),
            (1.5, -1, "page", 1.5),
        ],
        ids=["float-page", "whole-float", "none", "both-str", "str-row-len", "float-row-len",
             "index-returns-str", "page-first"],
    )
    def test_no_integer_meaning_is_labelled(self, filled, page, row_len, name, bad):
        with pytest.raises(TypeError) as caught:
            filled.get_show_data(page, row_len)
        assert type(caught.value) is TypeError
        assert caught.value.args == ("argument '%s': %s" % (name, index_message(bad)),)

    @pytest.mark.parametrize(
        "page, row_len, bad",
        [(-1, 1, -1), (2 ** 64, 1, 2 ** 64), (0, -1, -1), (0, 2 ** 64, 2 ** 64),
         (-(2 ** 70), 1, -(2 ** 70)), (Index(-3), 0, -3)],
        ids=["negative-page", "huge-page", "negative-row-len", "huge-row-len", "very-negative", "index-negative"],
    )
    def test_out_of_range_is_the_interpreters_overflow(self, filled, page, row_len, bad):
        with pytest.raises(OverflowError) as caught:
            filled.get_show_data(page, row_len)
        assert caught.value.args == (overflow_message(bad),)
        assert filled.get_len() == 10

    @pytest.mark.parametrize(
        "failure", [ValueError("no index"), TypeErrorSub("subclass"), KeyError("k")], ids=lambda e: type(e).__name__
    )
    def test_index_exception_passes_unchanged(self, filled, failure):
        with pytest.raises(type(failure)) as caught:
            filled.get_show_data(Index(raises=lambda: failure), 1)
        assert caught.value is failure

    def test_failing_page_means_row_len_is_never_converted(self, filled):
        log = []
        with pytest.raises(ValueError):
            filled.get_show_data(logged(ValueError("page"), log, "page"), logged(1, log, "row_len"))
        assert log == ["page"]
        with pytest.raises(ValueError):
            filled.get_show_data(logged(1, log, "page"), logged(ValueError("row_len"), log, "row_len"))
        assert log == ["page", "page", "row_len"]

    @pytest.mark.parametrize("with_cause", [True, False], ids=["cause", "no-cause"])
    def test_labelled_type_error_keeps_the_cause(self, filled, with_cause):
        cause = LookupError("the real reason")

        class Page:
            def __index__(self):
                if with_cause:
                    raise TypeError("unusable page") from cause
                raise TypeError("unusable page")

        with pytest.raises(TypeError) as caught:
            filled.get_show_data(Page(), 1)
        assert caught.value.args == ("argument 'page': unusable page",)
        assert caught.value.__cause__ is (cause if with_cause else None)

    def test_labelled_type_error_from_data_in_keeps_the_cause(self, store):
        cause = LookupError("the real reason")

        class Row:
            def __getitem__(self, index):
                raise TypeError("unusable row") from cause

        with pytest.raises(TypeError) as caught:
            store.insert_data([Row()])
        assert caught.value.args == ("argument 'data_in': unusable row",)
        assert caught.value.__cause__ is cause
