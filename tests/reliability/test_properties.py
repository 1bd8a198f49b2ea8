"""Properties over generated data, checked against the reference model: any
text that UTF-8 can carry comes back exactly as it went in, in the order it
went in; any page, wrapping arithmetic included, is the model's page or the
model's failure; and a table the store refuses leaves it as it was.

The fixed-case tables elsewhere pin the known edges; these look for the
ones nobody thought of (text at code-point boundaries, rows given as str or
tuple, counts near 2^63 and 2^64)."""
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import lorvex
from panic import panic_class
from reference_model import ReferenceDatabase, ReferencePanic
from reliability_support import scaled

U64_MAX = 2 ** 64 - 1

EXAMPLES = settings(
    max_examples=scaled(40, soak=3000, instrumented=10),
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
)

# Every code point but the surrogates, which UTF-8 cannot carry.
cells = st.text(st.characters(blacklist_categories=("Cs",)), max_size=10)
# A row is any sequence of str: a list, a tuple, or a str (one cell per
# character).
rows = st.one_of(st.lists(cells, max_size=5), st.lists(cells, max_size=5).map(tuple), cells)
tables = st.one_of(st.lists(rows, max_size=4), st.lists(rows, max_size=4).map(tuple))
# Small counts, counts near the wrapping points, and anything in between.
counts = st.one_of(
    st.integers(0, 12),
    st.sampled_from([2 ** 62, 2 ** 63 - 1, 2 ** 63, 2 ** 63 + 1, U64_MAX - 1, U64_MAX]),
    st.integers(0, U64_MAX),
)


def as_lists(table):
    return [list(row) for row in table]


def outcome(call, failure):
    try:
        return "value", call()
    except failure as exc:
        return "failure", str(exc)


@EXAMPLES
@given(st.lists(tables, max_size=8))
def test_what_goes_in_comes_back(entries):
    db = lorvex.Database()
    for entry in entries:
        assert db.insert_data(entry) is None
    expected = [as_lists(entry) for entry in entries]
    assert db.get_len() == len(entries)
    assert db.get_all() == expected
    every_page = [db.get_show_data(page, 3) for page in range((len(entries) + 2) // 3)]
    assert [entry for page in every_page for entry in page] == expected
    db.clear_data()
    assert (db.get_len(), db.get_all()) == (0, [])


@EXAMPLES
@given(st.integers(0, 12), counts, counts)
def test_pages_are_the_models(stored, page, row_len):
    db, model = lorvex.Database(), ReferenceDatabase()
    for i in range(stored):
        db.insert_data([[str(i)]])
        model.insert_data([[str(i)]])
    assert outcome(lambda: db.get_show_data(page, row_len), panic_class()) == outcome(
        lambda: model.get_show_data(page, row_len), ReferencePanic
    )
    assert db.get_all() == model.get_all()


@EXAMPLES
@given(tables, st.data())
def test_refused_text_leaves_the_store_as_it_was(table, data):
    lone = data.draw(st.characters(whitelist_categories=("Cs",)))
    rows = as_lists(table) + [[]]
    where = data.draw(st.integers(0, len(rows) - 1))
    rows[where] = rows[where] + [lone]
    db, model = lorvex.Database(), ReferenceDatabase()
    for store in (db, model):
        store.insert_data([["kept"]])
    with pytest.raises(UnicodeEncodeError) as raised:
        db.insert_data(rows)
    with pytest.raises(UnicodeEncodeError) as expected:
        model.insert_data(rows)
    assert str(raised.value) == str(expected.value)
    assert db.get_all() == model.get_all() == [[["kept"]]]
