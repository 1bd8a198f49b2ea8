"""What the table browser offers beyond paging, over HTTP: jump to a row,
sort within its memory budget, search a part at a time, CSV export (a page,
a range, the whole table, streamed), links by table name, the keyboard
script, and what a NUL or a long cell does to a page."""

import csv
import io
import json
import random
import re

import pytest

from browser_support import Page, RunningBrowser, assert_clean_stop, example, exchange, numbered_csv, read_csv


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """Three tables at 10 rows a page: 95 numbered rows, a table to sort
    (numbers, text, empty cells, ties), and one with NULs and odd cells."""
    folder = tmp_path_factory.mktemp("features")
    numbered_csv(folder / "a_numbered.csv", 95)
    with open(folder / "b_sort.csv", "w", encoding="utf-8", newline="") as stream:
        csv.writer(stream).writerows([["n", "word", "gaps"]] + [
            [str(n), word, gap] for n, word, gap in [
                (10, "pear", "2"), (9, "Apple", ""), (-3, "fig", "1.5"), (100, "apple", ""), (0.5, "pear", "-7"),
                (9, "kiwi", "3e2"), (11, "", "0")]])
    with open(folder / "c_odd.csv", "wb") as stream:
        stream.write("h1,h2\n\"a\x00b\",\ue000\x00\ue001\n".encode("utf-8") + b"plain,\x00\n")
    log = folder / "stderr.log"
    browser = RunningBrowser(log, folder, options=("--port", "0", "--rows-per-page", "10"))
    yield browser
    assert_clean_stop(browser)


def page(browser, target):
    status, headers, body = browser.request(target)
    assert status == 200, body[:500]
    return Page(body.decode("utf-8"))


def json_of(browser, target, status=200):
    got, _, body = browser.request(target)
    assert got == status, body[:500]
    return json.loads(body.decode("utf-8"))


@pytest.mark.parametrize("row, shown_page, numbers", [
    (1, 1, range(1, 11)), (10, 1, range(1, 11)), (11, 2, range(11, 21)), (95, 10, range(91, 96)),
])
def test_jump_to_a_row_shows_its_page_with_the_row_marked(served, row, shown_page, numbers):
    html = page(served, "/table?table=a_numbered.csv&row=%d" % row)
    assert html.where == ["page %d of 10" % shown_page]
    assert (html.row_numbers, html.marked) == (list(numbers), [row])
    assert [int(r[0]) for r in html.rows] == list(numbers)


@pytest.mark.parametrize("target, status, line", [
    ("/table?table=a_numbered.csv&row=96", 404, "row 96 is past the end: a_numbered.csv has 95 rows"),
    ("/table?table=a_numbered.csv&row=0", 400, "row must be a whole number from 1 to %d, not '0'" % 2 ** 63),
    ("/table?table=nope.csv", 404, "no table is named 'nope.csv'"),
    ("/table?table=b_sort.csv&sort=4", 404, "column 4 is past the end: b_sort.csv has 3 columns"),
    ("/search?table=a_numbered.csv&q=1&column=4", 404, "column 4 is past the end: a_numbered.csv has 3 columns"),
    ("/search?table=a_numbered.csv&q=" + "x" * 1001, 400, "q is longer than 1000 characters"),
    ("/export.csv?table=a_numbered.csv&first=96", 404, "row 96 is past the end: a_numbered.csv has 95 rows"),
    ("/export.csv?table=a_numbered.csv&first=5&last=4", 400, "last (4) is before first (5)"),
    ("/export.csv?table=a_numbered.csv&page=1&first=2", 400, "give page, or first and last, not both"),
])
def test_refusals_of_the_features(served, target, status, line):
    got, _, body = served.request(target)
    assert (got, Page(body.decode("utf-8")).messages) == (status, [line])


@pytest.mark.parametrize("column, desc, order", [
    # Numbers by value; ties keep the file's order; empty cells last.
    (1, False, [3, 5, 2, 6, 1, 7, 4]),
    (1, True, [4, 7, 1, 2, 6, 5, 3]),
    # Text by code point: capitals first.
    (2, False, [2, 4, 3, 6, 1, 5, 7]),
    (3, False, [5, 7, 3, 1, 6, 2, 4]),
])
def test_sort_by_a_column(served, column, desc, order):
    suffix = "&desc=1" if desc else ""
    html = page(served, "/table?table=b_sort.csv&sort=%d%s" % (column, suffix))
    assert html.row_numbers == order
    got = json_of(served, "/api/page?table=b_sort.csv&sort=%d%s" % (column, suffix))
    rows = read_csv(served_path(served, "b_sort.csv"))[1:]
    assert (got["row_numbers"], got["rows"]) == (order, [rows[n - 1] for n in order])
    # The header links sort by each column, and the one sorted by turns.
    assert "sort=%d" % column in "".join(re.findall(r'<th scope="col"[^>]*><a href="([^"]+)"',
                                                    served.request("/table?table=b_sort.csv")[2].decode()))


def expected_order(cells, descending):
    """Row numbers (from 1) by the rule the browser states: numbers by value
    where every filled cell is one and none is NaN, else text by code point;
    empty cells last in the file's order; ties in the file's order."""
    filled = [n for n, cell in enumerate(cells, 1) if cell]
    try:
        numbers = {n: float(cells[n - 1]) for n in filled}
        key = numbers.__getitem__ if all(v == v for v in numbers.values()) else None
    except ValueError:
        key = None
    key = key or (lambda n: [ord(c) for c in cells[n - 1]])
    return sorted(filled, key=key, reverse=descending) + [n for n, cell in enumerate(cells, 1) if not cell]


SORTED_COLUMNS = {
    # Few distinct values: ties within and across runs and blocks.
    "ties": lambda rng, n: rng.choice(["pear", "Apple", "apple", "", "fig"]),
    "numbers": lambda rng, n: rng.choice(["10", "-3", "0.5", "1e2", "", "+7", ".5", "10.0"]),
    # One NaN among numbers: no order by value, so text.
    "nan": lambda rng, n: "nan" if n == 150 else str(rng.randint(-50, 50)),
    # Code point order, not UTF-16's: U+FFFF before U+10000, U+E000 before U+1F600.
    "unicode": lambda rng, n: rng.choice(["\uffff", "\U00010000", "\ue000", "\U0001f600", "é", "e", "a\x00b", "a",
                                          "\u4e2d\u6587", "ab"]),
    "unique": lambda rng, n: "%05d" % rng.randrange(10 ** 5),
}


@pytest.fixture(scope="module")
def sort_table(tmp_path_factory):
    rng = random.Random(30)
    names = list(SORTED_COLUMNS)
    rows = [[SORTED_COLUMNS[name](rng, n) for name in names] for n in range(1, 401)]
    rows[7] = rows[7][:2]  # a short row: its missing cells are empty
    path = tmp_path_factory.mktemp("sort") / "s.csv"
    # Every field quoted by hand: the csv module of 3.10 cannot write a NUL.
    with open(path, "w", encoding="utf-8", newline="") as stream:
        for row in [names] + rows:
            stream.write(",".join('"%s"' % cell.replace('"', '""') for cell in row) + "\r\n")
    table = example("csv_tables").load_tables([str(path)], rows_per_page=7)[0]
    return table, [[row[c] if c < len(row) else "" for row in rows] for c in range(len(names))]


@pytest.mark.parametrize("run_rows, block_rows, order_rows", [
    (1 << 14, 1024, 4096),  # as served: one run, one block of the order
    (30, 4, 9),             # runs of four or five pages, blocks that end mid-run
    (7, 1, 1),              # a run a page, a block a row
])
@pytest.mark.parametrize("column", list(SORTED_COLUMNS))
@pytest.mark.parametrize("descending", [False, True])
def test_an_order_made_from_runs_is_the_whole_column_sorted(sort_table, monkeypatch, run_rows, block_rows,
                                                          order_rows, column, descending):
    pages = example("browser_pages")
    monkeypatch.setattr(pages, "RUN_ROWS", run_rows)
    monkeypatch.setattr(pages, "BLOCK_ROWS", block_rows)
    monkeypatch.setattr(pages, "ORDER_BLOCK_ROWS", order_rows)
    table, columns = sort_table
    index = list(SORTED_COLUMNS).index(column)
    order = pages.make_order(table, index, descending)
    expected = expected_order(columns[index], descending)
    assert (order.itemsize, len(order), list(order)) == (4, len(expected), expected)
    # A page's numbers, across blocks and at the end.
    assert [order.rows(start, start + 7) for start in (0, 5, 393, 399)] == [
        expected[start:start + 7] for start in (0, 5, 393, 399)]


def served_path(browser, name):
    return browser.log_path.parent / name


def test_a_sort_past_its_memory_budget_is_refused_with_why(tmp_path):
    rows = numbered_csv(tmp_path / "n.csv", 30000)
    browser = RunningBrowser(tmp_path / "log", rows, options=("--port", "0", "--sort-memory", "1"))
    try:
        got, _, body = browser.request("/table?sort=1")
        assert got == 413
        assert re.fullmatch(r"sorting n\.csv needs about \d+ MB while its order is made, more than the 1 MB set "
                            r"aside for sorts \(--sort-memory\)", Page(body.decode()).messages[0])
        assert browser.request("/table?page=2")[0] == 200
    finally:
        assert_clean_stop(browser)


def test_a_sort_whose_keys_outgrow_the_reckoning_is_refused_while_made(tmp_path):
    # Read as Latin-1, each "é" took one byte in the file and takes two as
    # UTF-8: the order's runs outgrow what the table's bytes promised.
    path = tmp_path / "latin.csv"
    path.write_bytes(b"text,n\n" + b"".join(b"\xe9" * 1000 + b"%d,%d\n" % (n % 7, n) for n in range(2000)))
    options = ("--port", "0", "--encoding", "latin-1", "--sort-memory", "8")
    browser = RunningBrowser(tmp_path / "log", path, options=options)
    try:
        why = ("sorting latin.csv by column 1 needs more than the memory set aside for it while its order is made "
               "(--sort-memory)")
        got, _, body = browser.request("/table?sort=1")
        assert (got, Page(body.decode()).messages) == (413, [why])
        assert json_of(browser, "/api/page?sort=1", 413) == {"error": why}
        # The number column fits, and the browser goes on serving.
        assert json_of(browser, "/api/page?sort=2&desc=1")["row_numbers"][:3] == [2000, 1999, 1998]
    finally:
        assert_clean_stop(browser)


def all_matches(browser, query):
    """Every match of a search, following its parts; the parts' progress."""
    matches, progress, start = [], [], 1
    while start is not None:
        got = json_of(browser, "/api/search?%s&from=%d" % (query, start))
        matches += got["matches"]
        progress.append(got["searched_rows"])
        start = got["next"]
    return matches, progress


@pytest.mark.parametrize("query, rows", [
    ("table=a_numbered.csv&q=7&column=1", [n for n in range(1, 96) if "7" in str(n)]),
    ("table=a_numbered.csv&q=V2", list(range(1, 96))),  # case left aside, any column
    ("table=a_numbered.csv&q=v2&column=1", []),
    ("table=b_sort.csv&q=APPLE", [2, 4]),
])
def test_search_finds_every_matching_row_a_part_at_a_time(served, query, rows):
    matches, progress = all_matches(served, query)
    assert [m["row"] for m in matches] == rows
    # The parts follow each other without a gap and end at the last row.
    assert progress[0][0] == 1 and all(a[1] + 1 == b[0] for a, b in zip(progress, progress[1:]))
    html = page(served, "/search?%s" % query)
    assert html.row_numbers == rows[:len(html.row_numbers)]
    assert re.match(r"searched rows 1\u2013\d+ of \d+ \(\d+%\); [\d,]+ match", html.notes[0])


def test_a_search_answer_is_bounded_in_time_on_a_big_table(tmp_path):
    rows = numbered_csv(tmp_path / "n.csv", 200000)
    options = ("--port", "0", "--quiet", "--search-seconds", "0.001")
    browser = RunningBrowser(tmp_path / "log", rows, options=options)
    try:
        got = json_of(browser, "/api/search?q=not-in-any-row")
        # One answer looks through part of the table and says how far it got.
        assert got["matches"] == [] and got["next"] is not None
        assert 50 <= got["searched_rows"][1] < 200000
        html = page(browser, "/search?q=not-in-any-row")
        assert re.match(r"searched rows 1\u2013[\d,]+ of 200,000 \(\d+%\); 0 matches", html.notes[0])
        # With nothing found yet, the page goes on to the next part by itself.
        assert re.search(rb'<meta http-equiv="refresh" content="0; url=/search\?[^"]*from=\d+', browser.request(
            "/search?q=not-in-any-row")[2])
    finally:
        assert_clean_stop(browser)


@pytest.mark.parametrize("query, first, last", [
    ("", 1, 95), ("&page=2", 11, 20), ("&page=10", 91, 95), ("&first=7&last=33", 7, 33), ("&first=90", 90, 95),
    ("&last=3", 1, 3),
])
def test_export_as_csv(served, query, first, last):
    status, headers, body = served.request("/export.csv?table=a_numbered.csv" + query)
    assert (status, headers["Content-Type"]) == (200, "text/csv; charset=utf-8")
    name = "a_numbered" + ("" if (first, last) == (1, 95) else "-rows-%d-%d" % (first, last)) + ".csv"
    assert headers["Content-Disposition"].startswith('attachment; filename="%s"' % name)
    rows = read_csv(served_path(served, "a_numbered.csv"))
    assert list(csv.reader(io.StringIO(body.decode("utf-8")))) == [rows[0]] + rows[first:last + 1]


def test_a_big_export_is_streamed_in_parts(tmp_path):
    rows = numbered_csv(tmp_path / "n.csv", 200000)
    browser = RunningBrowser(tmp_path / "log", rows, options=("--port", "0", "--quiet"))
    try:
        answer = exchange(browser.port, b"GET /export.csv HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        head, _, body = answer.partition(b"\r\n\r\n")
        assert b"transfer-encoding: chunked" in head.lower() and b"content-length" not in head.lower()
        # Chunks of about 256 KiB, not one for the whole table.
        sizes = re.findall(rb"\r\n([0-9a-f]+)\r\n", b"\r\n" + body)
        assert len(sizes) > 5 and max(int(s, 16) for s in sizes) < 2 ** 20
    finally:
        assert_clean_stop(browser)


def test_nul_and_the_marks_that_stand_in_for_it_are_read_as_they_are(served, tmp_path):
    got = json_of(served, "/api/page?table=c_odd.csv")
    assert got["rows"] == [["a\x00b", "\ue000\x00\ue001"], ["plain", "\x00"]]
    status, _, body = served.request("/export.csv?table=c_odd.csv")
    # Read back as the browser reads files: the csv module before 3.11
    # would refuse the NULs.
    (tmp_path / "back.csv").write_bytes(body)
    back = example("csv_tables").load_tables([tmp_path / "back.csv"])[0]
    assert (back.header(), back.page(1)) == (["h1", "h2"], got["rows"])
    html = page(served, "/table?table=c_odd.csv")
    assert html.rows == [["a\u2400b", "\ue000\u2400\ue001"], ["plain", "\u2400"]]


def test_links_by_name_and_by_number_show_the_same_page(served):
    assert page(served, "/table?table=2&page=1").rows == page(served, "/table?table=b_sort.csv").rows
    html = page(served, "/table?table=a_numbered.csv&page=3")
    assert {table for _, table, _ in html.nav} == {"a_numbered.csv"}


def test_the_keyboard_script_is_the_pages_own(served):
    status, headers, body = served.request("/keys.js")
    assert (status, headers["Content-Type"]) == (200, "text/javascript; charset=utf-8")
    assert b"addEventListener(\"keydown\"" in body
    status, headers, body = served.request("/table")
    assert "script-src 'self';" in headers["Content-Security-Policy"]
    assert re.findall(rb"<script[^>]*>", body) == [b'<script src="/keys.js" defer>']
    assert b'<p class="keys">' in body


@pytest.mark.parametrize("cell, wraps", [
    ("short", False), ("x" * 24, False), ("y" * 25, True), ("a long value with spaces in it", True),
])
def test_only_long_cells_may_wrap(tmp_path, cell, wraps):
    path = tmp_path / "t.csv"
    path.write_text("h\n%s\n" % cell, encoding="utf-8")
    browser = RunningBrowser(tmp_path / "log", path, options=("--port", "0", "--quiet"))
    try:
        body = browser.request("/table")[2].decode()
    finally:
        assert_clean_stop(browser)
    assert (('<td class="w">%s</td>' % cell) in body) == wraps
    assert (('<td>%s</td>' % cell) in body) == (not wraps)
