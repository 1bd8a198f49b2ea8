"""What a Database keeps and gives back. The cases the randomized
comparisons lean on run on the reference model too; the copies a caller
may change and the constructor's arguments are the extension's alone."""
import pytest

from doubles import StrSub

U64_MAX = 2 ** 64 - 1

# Ten distinguishable entries, each with rows of different lengths.
ENTRIES = [[["e%d" % i], ["x", str(i), "y" * i]] for i in range(10)]


def filled(store, n):
    for entry in ENTRIES[:n]:
        store.insert_data(entry)
    return store


PAGES = [
    # n, page, row_len, expected: positions served, or the failure message
    (10, 0, 3, [0, 1, 2]),
    (10, 2, 3, [6, 7, 8]),
    (10, 3, 3, [9]),
    (10, 4, 3, "range start index 12 out of range for slice of length 10"),
    (6, 1, 3, [3, 4, 5]),
    (6, 2, 3, []),
    (6, 3, 3, "range start index 9 out of range for slice of length 6"),
    (5, 0, 10, [0, 1, 2, 3, 4]),
    (0, 0, 0, []),
    (0, 0, 1, []),
    (3, 2, 2, "range start index 4 out of range for slice of length 3"),
    (0, 0, 7, []),
    (0, 5, 0, []),
    (0, 1, 1, "range start index 1 out of range for slice of length 0"),
    (4, 7, 0, []),
    (4, U64_MAX, 0, []),
    # end wraps to 0 while start does not
    (0, U64_MAX, 1, "slice index starts at 18446744073709551615 but ends at 0"),
    (3, U64_MAX, 1, "slice index starts at 18446744073709551615 but ends at 0"),
    (3, U64_MAX, 2, "slice index starts at 18446744073709551614 but ends at 0"),
    (2, 1, 2 ** 63, "slice index starts at 9223372036854775808 but ends at 0"),
    (3, 3, 2 ** 62, "slice index starts at 13835058055282163712 but ends at 0"),
    # start and end wrap alike: an earlier page is served
    (3, 2 ** 63, 2, [0, 1]),
    (1, 2 ** 63, 2, [0]),
    (5, 2 ** 63 + 1, 2, [2, 3]),
    # end never below any real count
    (3, 0, U64_MAX, [0, 1, 2]),
    (3, 1, U64_MAX, "range start index 18446744073709551615 out of range for slice of length 3"),
]


class TestStoreSemantics:
    def test_round_trip(self, store):
        assert store.get_len() == 0
        assert store.get_all() == []
        assert store.insert_data([["a", "b"], ["c"]]) is None
        assert store.get_len() == 1
        assert store.get_all() == [[["a", "b"], ["c"]]]
        store.insert_data([["a", "b"], ["c"]])
        store.insert_data([["d"]])
        assert store.get_len() == 3
        assert store.get_all() == [[["a", "b"], ["c"]], [["a", "b"], ["c"]], [["d"]]]
        assert store.clear_data() is None
        assert store.get_len() == 0
        assert store.get_all() == []
        assert store.clear_data() is None
        assert store.get_all() == []

    def test_len_counts_entries_not_rows_or_cells(self, store):
        store.insert_data([["a", "b", "c"], ["d"], ["e"]])
        store.insert_data([])
        assert type(store.get_len()) is int
        assert store.get_len() == 2

    @pytest.mark.parametrize(
        "data_in",
        [
            [],
            [[]],
            [[], []],
            [["a"], [], ["b", "c", "d"], [""]],
        ],
        ids=["no-rows", "one-empty-row", "two-empty-rows", "ragged"],
    )
    def test_shapes_come_back_as_given(self, store, data_in):
        store.insert_data([["before"]])
        store.insert_data(data_in)
        assert store.get_len() == 2
        assert store.get_all() == [[["before"]], data_in]
        assert store.get_show_data(1, 1) == [data_in]

    @pytest.mark.parametrize(
        "cell",
        ["", "\x00", "a\x00b\x00", "\x00" * 5, "ü", "日本語", "\U0001F600", "a\U0010FFFFz", "\U0001D11E\x00"],
        ids=["empty", "nul", "inner-nul", "nuls", "latin1", "bmp", "emoji", "max-code-point", "astral-nul"],
    )
    def test_cells_come_back_exactly(self, store, cell):
        store.insert_data([[cell, "tail"], [cell]])
        assert store.get_all() == [[[cell, "tail"], [cell]]]
        assert store.get_show_data(0, 1) == [[[cell, "tail"], [cell]]]

    def test_str_subclass_cells_come_back_as_plain_str(self, store):
        store.insert_data([[StrSub("abc"), StrSub("")], [StrSub("\U0001F600")]])
        for result in (store.get_all()[0], store.get_show_data(0, 1)[0]):
            assert result == [["abc", ""], ["\U0001F600"]]
            assert all(type(cell) is str for row in result for cell in row)

    def test_store_keeps_its_own_copy_of_the_input(self, db):
        row = ["a"]
        data_in = [row]
        db.insert_data(data_in)
        row.append("b")
        data_in.append(["c"])
        assert db.get_all() == [[["a"]]]

    @pytest.mark.parametrize("read", ["get_all", "get_show_data"])
    def test_results_are_new_deep_copies(self, db, read):
        filled(db, 3)
        take = db.get_all if read == "get_all" else lambda: db.get_show_data(0, 3)
        first, second = take(), take()
        assert first == second == ENTRIES[:3]
        assert first is not second
        assert all(a is not b for a, b in zip(first, second))
        assert all(a is not b for ea, eb in zip(first, second) for a, b in zip(ea, eb))
        first.append([["extra"]])
        first[0].append(["row"])
        first[1][0].append("cell")
        first[2][1][0] = "changed"
        del first[2][0]
        assert take() == ENTRIES[:3]
        assert db.get_all() == ENTRIES[:3]

    @pytest.mark.parametrize("n, page, row_len, expected", PAGES)
    def test_paging(self, store, page_failure, n, page, row_len, expected):
        filled(store, n)
        if not isinstance(expected, str):
            assert store.get_show_data(page, row_len) == [ENTRIES[i] for i in expected]
            return
        # Every page failure is the one class, which an `except Exception`
        # handler does not catch.
        try:
            store.get_show_data(page, row_len)
        except Exception as exc:
            pytest.fail("an Exception handler caught %r" % (exc,))
        except BaseException as exc:
            caught = exc
        else:
            pytest.fail("page %d of %d at %d a page was served" % (page, n, row_len))
        assert type(caught) is page_failure
        assert caught.args == (expected,)
        assert str(caught) == expected

    def test_clear_then_insert_starts_at_position_zero(self, store):
        filled(store, 4)
        store.clear_data()
        assert store.get_len() == 0
        assert store.get_show_data(0, 5) == []
        store.insert_data([["fresh"]])
        store.insert_data([["second"]])
        assert store.get_len() == 2
        assert store.get_show_data(0, 1) == [[["fresh"]]]
        assert store.get_all() == [[["fresh"]], [["second"]]]

    def test_entries_across_the_index_pages(self, db):
        # The store finds entries through an index kept in pages of 4096
        # positions, the first of which grows before the second is made.
        count = 2 * 4096 + 2
        for _ in range(2):  # the second time after clear_data, from an empty index
            db.clear_data()
            for i in range(count):
                db.insert_data([[str(i)]])
            assert db.get_all() == [[[str(i)]] for i in range(count)]
            for position in (0, 4095, 4096, 4097, 8191, 8192, count - 1):
                assert db.get_show_data(position, 1) == [[[str(position)]]]
            assert [len(db.get_show_data(page, 4096)) for page in range(3)] == [4096, 4096, 2]

    def test_equal_tables_are_kept_twice(self, store):
        table = [["same"]]
        store.insert_data(table)
        store.insert_data(table)
        assert store.get_all() == [table, table]
        assert store.get_show_data(1, 1) == [table]

    def test_stores_are_independent(self, implementation):
        make = implementation[0]
        first, second = make(), make()
        first.insert_data([["only first"]])
        assert second.get_len() == 0
        second.insert_data([])
        first.clear_data()
        assert second.get_all() == [[]]

    @pytest.mark.parametrize("args, kwargs", [
        ((), {}),
        ((1,), {}),
        ((1,), {"x": 2}),
        ((), {"k": 2}),
        ((1, "x"), {"key": 2}),
        (("ignored", 1), {"key": 2}),
        (([["a"]],), {"data_in": [["b"]], "page": 0}),
    ])
    def test_constructor_ignores_its_arguments(self, args, kwargs):
        import lorvex

        made = lorvex.Database(*args, **kwargs)
        assert type(made) is lorvex.Database
        assert made.get_len() == 0
        assert made.get_all() == []
        made.insert_data([["a"]])
        assert made.get_all() == [[["a"]]]
