"""Text through every way it can reach a cell, read back through get_all and
pages: each UTF-8 length boundary and code points above U+20000, alone and
among ASCII, each inserted twice (the second time the str has its UTF-8 at
hand, which the plain-table path reads); and lone surrogates, refused with
the interpreter's own error."""
import pytest

import lorvex
from doubles import Seq, StrSub

BOUNDARIES = [0x0, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x1FFFF, 0x20000, 0x2A6DF,
              0x10FFFF]
SURROGATES = [0xD800, 0xDBFF, 0xDC00, 0xDFFF]


class ListRow(list):
    pass


class TupleRow(tuple):
    pass


def fresh(text):
    """A new str equal to `text`, without its UTF-8 made yet."""
    return text.encode("utf-8", "surrogatepass").decode("utf-8", "surrogatepass")


# How `text` reaches cells: (data_in for it, the table it stands for).
WAYS = {
    "lists": lambda t: ([[t, "x"], [t]], [[t, "x"], [t]]),
    "tuples": lambda t: (((t, "x"), (t,)), [[t, "x"], [t]]),
    "list of tuples": lambda t: ([(t, "x"), (t,)], [[t, "x"], [t]]),
    "list subclass rows": lambda t: ([ListRow([t, "x"]), ListRow([t])], [[t, "x"], [t]]),
    "tuple subclass rows": lambda t: ([TupleRow((t, "x")), TupleRow((t,))], [[t, "x"], [t]]),
    "sequence rows": lambda t: (Seq([Seq([t, "x"]), Seq([t])]), [[t, "x"], [t]]),
    "str subclass cells": lambda t: ([[StrSub(t), "x"], [StrSub(t)]], [[t, "x"], [t]]),
    "str rows": lambda t: ([t, t + "x"], [list(t), list(t + "x")]),
    "str table": lambda t: (t, [[c] for c in t]),
}


@pytest.mark.parametrize("way", sorted(WAYS))
@pytest.mark.parametrize("among_ascii", [False, True], ids=["alone", "among-ascii"])
@pytest.mark.parametrize("code_point", BOUNDARIES, ids=["U+%04X" % c for c in BOUNDARIES])
def test_text_comes_back_as_it_went_in(db, way, among_ascii, code_point):
    text = fresh(("ab%scd" if among_ascii else "%s") % chr(code_point))
    data_in, table = WAYS[way](text)
    db.insert_data([["before"]])
    db.insert_data(data_in)
    db.insert_data(data_in)  # now with the UTF-8 of each str at hand
    assert db.get_all() == [[["before"]], table, table]
    assert [db.get_show_data(page, 1) for page in range(3)] == [[[["before"]]], [table], [table]]
    assert db.get_show_data(0, 3)[1:] == [table, table]
    for entry in db.get_all()[1:]:
        assert all(type(cell) is str for row in entry for cell in row)


def encode_error(text):
    with pytest.raises(UnicodeEncodeError) as caught:
        text.encode("utf-8")
    error = caught.value
    return error.encoding, error.object, error.start, error.end, error.reason


@pytest.mark.parametrize("way", sorted(WAYS))
@pytest.mark.parametrize("code_point", SURROGATES, ids=["U+%04X" % c for c in SURROGATES])
def test_a_lone_surrogate_is_the_interpreters_error_for_its_cell(db, way, code_point):
    text = fresh("ab%scd" % chr(code_point))
    data_in, table = WAYS[way](text)
    db.insert_data([["before"]])
    with pytest.raises(UnicodeEncodeError) as caught:
        db.insert_data(data_in)
    error = caught.value
    # A str read as a row gives one cell per character: the error is the one
    # iterating it gives, for that character alone.
    cell = chr(code_point) if way in ("str rows", "str table") else text
    assert (error.encoding, error.object, error.start, error.end, error.reason) == encode_error(cell)
    assert db.get_all() == [[["before"]]]


# Cell lengths in bytes where the stored length field grows a byte (it
# holds the length and an ASCII mark: 64 and 8192 bytes), and around them.
LENGTHS = [0, 1, 63, 64, 65, 8191, 8192, 8193, 1 << 20]


@pytest.mark.parametrize("ascii", [True, False], ids=["ascii", "two-byte"])
@pytest.mark.parametrize("length", LENGTHS)
def test_cells_of_every_length_come_back(db, length, ascii):
    cells = [("a" if ascii else "\u00e9") * (length if ascii else length // 2) + "b" * (0 if ascii else length % 2)]
    assert len(cells[0].encode("utf-8")) == length
    for data_in in ([cells, ["x"]], (tuple(cells), ("x",)), [[fresh(cells[0])], ["x"]]):
        db.insert_data(data_in)
    table = [cells, ["x"]]
    assert db.get_all() == [table] * 3
    assert [db.get_show_data(page, 1) for page in range(3)] == [[table]] * 3


# Text whose UTF-8 is far shorter than the most its width allows, so that
# the head written for it is narrower than the room kept for the widest
# one; in a small table, and in one so large that it is measured exactly
# rather than given room for the most it could take.
SHORT_FOR_THEIR_WIDTH = {
    "latin-1": "\u00e9" + "a" * 40,
    "ucs-2": "\u4e2d" + "a" * 50,
    "ucs-4": "\U0001f600" + "a" * 20,
    "ucs-4, head at its limit": "a" * 59 + "\U0001f600",
}


@pytest.mark.parametrize("rows", [1, 3000], ids=["small table", "large table"])
@pytest.mark.parametrize("text", sorted(SHORT_FOR_THEIR_WIDTH))
def test_text_shorter_than_its_width_allows_comes_back(db, text, rows):
    cell = SHORT_FOR_THEIR_WIDTH[text]
    table = [[fresh(cell), "x", fresh(cell)] for _ in range(rows)]
    db.insert_data(table)
    db.insert_data([["after"]])
    assert db.get_all() == [table, [["after"]]]


@pytest.mark.parametrize("rows", [1, 3000], ids=["small table", "large table"])
def test_a_lone_surrogate_after_other_text_leaves_the_store_as_it_was(db, rows):
    text = fresh("ab\udc00cd")
    db.insert_data([["before"]])
    with pytest.raises(UnicodeEncodeError) as caught:
        db.insert_data([[fresh("\u00e9" * 30), "\U0001f600"] for _ in range(rows)] + [["x", text]])
    error = caught.value
    assert (error.encoding, error.object, error.start, error.end, error.reason) == encode_error(text)
    assert db.get_all() == [[["before"]]]
    db.insert_data([["\u00e9"]])
    assert db.get_all() == [[["before"]], [["\u00e9"]]]
