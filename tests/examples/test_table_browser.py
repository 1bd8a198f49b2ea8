"""examples/table_browser.py over HTTP, as a browser or a program meets it:
pages of rows against the CSV files they come from, navigation, JSON,
every refusal, hostile text, many requests at once, and Ctrl-C while
requests run."""

import asyncio
import concurrent.futures
import csv
import json
import re
import socket
import threading
import time

import pytest

from browser_support import (SAMPLES_DIR, Page, RunningBrowser, assert_clean_stop, example, exchange, fetch,
                             numbered_csv, read_csv, run_browser, run_pager, statuses)

SAMPLES = sorted(SAMPLES_DIR.glob("*.csv"))
NAMES = [p.name for p in SAMPLES]
ROWS = {p.name: read_csv(p) for p in SAMPLES}
NUMBER_MAX = 2 ** 63


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    # Two rows a page, so that the five sample tables have pages to turn.
    browser = RunningBrowser(tmp_path_factory.mktemp("samples") / "stderr.log", SAMPLES_DIR,
                             options=("--port", "0", "--rows-per-page", "2"))
    yield browser
    assert_clean_stop(browser)


@pytest.fixture
def start(tmp_path):
    """Start browsers on files made in tmp_path; each must stop cleanly on Ctrl-C."""
    running = []

    def start_browser(*paths, options=()):
        browser = RunningBrowser(tmp_path / ("stderr-%d.log" % len(running)), *paths,
                                 options=("--port", "0") + tuple(options))
        running.append(browser)
        return browser

    yield start_browser
    for browser in running:
        if browser.process.poll() is None:
            assert_clean_stop(browser)


def write_csv(path, text):
    path.write_text(text, encoding="utf-8")
    return path


def html_page(browser, target):
    status, headers, body = browser.request(target)
    assert status == 200, body
    assert headers["Content-Type"] == "text/html; charset=utf-8"
    assert int(headers["Content-Length"]) == len(body)
    return Page(body.decode("utf-8"))


def json_page(browser, target):
    status, headers, body = browser.request(target)
    assert status == 200, body
    assert headers["Content-Type"] == "application/json"
    return json.loads(body.decode("utf-8"))


def test_samples_are_five_tables_of_five_or_six_rows(samples):
    # The paging cases below are worked out for these.
    assert NAMES == ["cities.csv", "elements.csv", "greetings.csv", "planets.csv", "readings.csv"]
    assert [len(ROWS[n]) - 1 for n in NAMES] == [5, 6, 5, 5, 5]
    assert samples.tables == 5


def test_the_list_shows_every_table_with_its_rows_and_pages(samples):
    html = html_page(samples, "/")
    assert html.heading == "Tables"
    # Linked by name, so that a link stays right when files are added.
    assert html.links == ["/table?table=%s" % name for name in NAMES]
    assert html.rows == [[str(n), name, str(len(ROWS[name]) - 1), "3"] for n, name in enumerate(NAMES, 1)]
    assert json_page(samples, "/api/tables") == {"page": 1, "pages": 1, "tables": [
        {"table": n, "name": name, "row_count": len(ROWS[name]) - 1, "pages": 3} for n, name in enumerate(NAMES, 1)]}


@pytest.mark.parametrize("table, page, first, last", [
    (1, 1, 1, 2), (1, 2, 3, 4), (1, 3, 5, 5), (2, 3, 5, 6), (5, 2, 3, 4),
])
def test_a_page_shows_its_rows_under_the_header(samples, table, page, first, last):
    name = NAMES[table - 1]
    header, rows = ROWS[name][0], ROWS[name][1:]
    html = html_page(samples, "/table?table=%d&page=%d" % (table, page))
    assert (html.heading, html.header, html.rows) == (name, header, rows[first - 1:last])
    assert html.row_numbers == list(range(first, last + 1))
    assert html.lead == "table %d of 5 \u00b7 rows %d\u2013%d of %d" % (table, first, last, len(rows))
    assert html.where == ["page %d of 3" % page]
    assert html.box == [({"table": name}, 3)]
    assert html_page(samples, "/table?table=%s&page=%d" % (name, page)).rows == html.rows
    assert json_page(samples, "/api/page?table=%d&page=%d" % (table, page)) == {
        "table": table, "name": name, "page": page, "pages": 3, "rows_per_page": 2, "row_count": len(rows),
        "first_row": first, "last_row": last, "header": header, "rows": rows[first - 1:last]}


@pytest.mark.parametrize("table, numeric", [
    (1, [False, False, True]),
    (2, [False, False, True, True]),
    (3, [False, False, False, False]),
    (4, [False, True, True, False]),  # a column with empty cells and numbers is numbers
    (5, [False, False, True, False]),  # 08:00 is not a number
])
def test_columns_of_numbers_are_right_aligned(samples, table, numeric):
    assert html_page(samples, "/table?table=%d&page=3" % table).numeric == numeric


@pytest.mark.parametrize("target, same_as", [
    ("/table", "/table?table=1&page=1"),
    ("/table?page=2", "/table?table=1&page=2"),
    ("/table?table=0002&page=%2B2&other=x", "/table?table=2&page=2"),  # leading zeros, a sign, an unknown name
    ("/table?table=%s1&page=1" % ("0" * 5000), "/table?table=1&page=1"),  # past int()'s digit limit, as zeros
    ("/api/page", "/api/page?table=1&page=1"),
    ("/?page=1", "/"),
    ("http://anyhost/table?table=3", "/table?table=3"),
])
def test_defaults_and_spellings(samples, target, same_as):
    answer = exchange(samples.port, b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % target.encode())
    assert answer.split(b"\r\n\r\n", 1)[1] == samples.request(same_as)[2]


@pytest.mark.parametrize("page, links", [
    (1, {"next": 2, "last": 3}),
    (2, {"first": 1, "prev": 1, "next": 3, "last": 3}),
    (3, {"first": 1, "prev": 2}),
])
def test_navigation_links_lead_to_the_neighbouring_pages(samples, page, links):
    html = html_page(samples, "/table?table=4&page=%d" % page)
    # Links that go nowhere (first and previous on page 1, ...) are not links.
    assert {rel: to for rel, _, to in html.nav} == links
    assert {table for _, table, _ in html.nav} <= {"planets.csv"}
    for rel, table, to in html.nav:
        assert html_page(samples, "/table?table=%s&page=%d" % (table, to)).where == ["page %d of 3" % to]


def test_the_page_box_is_a_form_that_the_browser_can_send(samples):
    # What a browser sends for the box: the hidden table and the typed page.
    assert html_page(samples, "/table?table=2&page=3").box == [({"table": "elements.csv"}, 3)]
    assert html_page(samples, "/table?table=2&page=3").rows == ROWS["elements.csv"][5:7]


PAST = "page %d is past the end: %s has %d rows, 3 pages at 2 rows per page"
WHOLE = "%s must be a whole number from 1 to %d, not %r"
REFUSALS = [
    ("/table?table=1&page=4", 404, PAST % (4, "cities.csv", 5)),
    ("/table?table=2&page=%d" % NUMBER_MAX, 404, PAST % (NUMBER_MAX, "elements.csv", 6)),
    ("/table?table=6", 404, "table 6 is past the end: there are 5 tables"),
    ("/?page=2", 404, "page 2 is past the end: 5 tables make 1 page of the list"),
    ("/table?page=%d" % (NUMBER_MAX + 1), 400, WHOLE % ("page", NUMBER_MAX, str(NUMBER_MAX + 1))),
    ("/table?page=" + "9" * 5000, 400, WHOLE % ("page", NUMBER_MAX, "9" * 37 + "...")),
    ("/table?page=", 400, "page has no value: give a whole number from 1 to %d" % NUMBER_MAX),
    ("/table?table", 400, "table has no value: give a whole number from 1 to %d" % NUMBER_MAX),
    ("/table?page=abc", 400, WHOLE % ("page", NUMBER_MAX, "abc")),
    ("/table?page=1.0", 400, WHOLE % ("page", NUMBER_MAX, "1.0")),
    ("/table?page=0x1", 400, WHOLE % ("page", NUMBER_MAX, "0x1")),
    ("/table?page=%EF%BC%91", 400, WHOLE % ("page", NUMBER_MAX, "\uff11")),  # a fullwidth digit one
    ("/table?page=1+", 400, WHOLE % ("page", NUMBER_MAX, "1 ")),
    ("/table?page=0", 400, WHOLE % ("page", NUMBER_MAX, "0")),
    ("/table?page=-1", 400, WHOLE % ("page", NUMBER_MAX, "-1")),
    ("/table?table=0", 400, WHOLE % ("table", NUMBER_MAX, "0")),
    ("/table?page=1&page=1", 400, "page is given more than once"),
    ("/table?table=9&page=x", 400, WHOLE % ("page", NUMBER_MAX, "x")),  # checked before the table is looked for
    ("/nope", 404, "no such page: /nope (try / or /api/tables)"),
    ("/data/cities.csv", 404, "no such page: /data/cities.csv (try / or /api/tables)"),
]


@pytest.mark.parametrize("target, status, line", REFUSALS)
def test_refusals_are_pages_with_a_way_back_or_json(samples, target, status, line):
    got, headers, body = samples.request(target)
    html = Page(body.decode("utf-8"))
    assert (got, headers["Content-Type"], html.messages, html.back) == (status, "text/html; charset=utf-8",
                                                                      [line], True)
    if target.startswith(("/table", "/?")):
        got, headers, body = samples.request("/api/" + ("page" + target[6:] if target.startswith("/table")
                                                        else "tables" + target[1:]))
        assert (got, headers["Content-Type"], json.loads(body.decode("utf-8"))) == (
            status, "application/json", {"error": line})


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "BREW", "get"])
def test_other_methods_are_not_allowed(samples, method):
    status, headers, body = samples.request("/table", method=method, data=b"page=1" if method == "POST" else None)
    if method in ("BREW", "get") and status == 400:
        return  # a method that is no HTTP method at all: httptools refuses the request as it parses it
    assert (status, headers["Allow"]) == (405, "GET, HEAD")
    assert Page(body.decode("utf-8")).messages == ["method %s is not allowed: use GET" % method]


@pytest.mark.parametrize("target", ["/table?table=2&page=2", "/api/page?page=2", "/", "/table?page=9", "/nope"])
def test_head_answers_like_get_without_the_body(samples, target):
    got = samples.request(target)
    head = samples.request(target, method="HEAD")
    assert (head[0], head[1]["Content-Type"], head[2]) == (got[0], got[1]["Content-Type"], b"")
    # The body is not made for a HEAD, so its length is not known either.
    assert head[1]["Content-Length"] is None


def test_a_connection_serves_several_requests_and_never_runs_a_request_body(samples):
    # Keep-alive for browsers; a request body is never read, so a body that
    # looks like a request must not be answered as one.
    smuggled = b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
    answers = exchange(samples.port, b"GET /table?table=3 HTTP/1.1\r\nHost: x\r\n\r\n"
                                     b"GET /api/page?table=5&page=3 HTTP/1.1\r\nHost: x\r\n\r\n"
                                     b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(smuggled)
                                     + smuggled)
    assert statuses(answers) == [200, 200, 405]
    assert "안녕하세요".encode() not in answers and "Ευχαριστώ".encode() in answers and b"h1" in answers


def test_parallel_requests_each_get_their_own_page(samples):
    cases = [("/table?table=%d&page=%d" % (t, p), ROWS[NAMES[t - 1]][1 + 2 * (p - 1):1 + 2 * p])
             for t in range(1, 6) for p in range(1, 4)]
    work = cases * 6

    def check(case):
        target, rows = case
        status, _, body = samples.request(target)
        return status == 200 and Page(body.decode("utf-8")).rows == rows

    with concurrent.futures.ThreadPoolExecutor(max_workers=12) as pool:
        results = list(pool.map(check, work))
    assert [case for case, ok in zip(work, results) if not ok] == []


def test_hostile_cells_and_file_names_are_text(start, tmp_path):
    name = """<img src=x onerror="alert('name')"> & <b>.csv"""
    rows = [["<script>alert('cell')</script>", "&amp; &lt;", "\"'"],
            ["</td></tr></table><h1>out</h1>", "<!--", "]]>"],
            ["javascript:alert(1)", "<style>*{display:none}</style>", "\u202egnp.exe"],
            ["\x1b[31mred\x07", "two\r\nlines", "bs \x08 del \x7f c1 \x85"]]
    with open(tmp_path / name, "w", newline="", encoding="utf-8") as stream:
        csv.writer(stream).writerows(rows)
    browser = start(tmp_path / name)
    status, headers, body = browser.request("/table")
    text = body.decode("utf-8")
    for raw in ("<img", "<h1>out", "<!--", "<style>*", "<b>", "\x1b", "\x07", "\x08", "\x7f", "\x85", "\u202e"):
        assert raw not in text
    # The one script is the browser's own, which the policy allows alone.
    assert re.findall("<script[^>]*>", text) == ['<script src="/keys.js" defer>']
    assert headers["X-Content-Type-Options"] == "nosniff"
    assert "script-src 'self';" in headers["Content-Security-Policy"]
    assert "default-src 'none'" in headers["Content-Security-Policy"]
    page = Page(text)
    # A bidirectional control is shown as an escape, as the pager shows it.
    assert (page.heading, page.header, page.rows[:2]) == (name, rows[0], [rows[1], rows[2][:2] + ["\\u202egnp.exe"]])
    # Control characters are shown as their pictures; line breaks stay.
    assert page.rows[2] == ["\u241b[31mred\u2407", "two\nlines", "bs \u2408 del \u2421 c1 \\x85"]
    assert json_page(browser, "/api/page")["rows"] == rows[1:]
    # The log escapes them too.
    # (The parser refuses most raw bytes in a target; a backslash and a quote pass.)
    exchange(browser.port, b'GET /a\\b"c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')
    time.sleep(0.2)
    assert '"GET /a\\x5cb"c HTTP/1.1" 404 -' in browser.log()


def test_long_cells_are_shortened_on_the_page_and_whole_in_the_json(start, tmp_path):
    write_csv(tmp_path / "t.csv", "h\n%s\nshort\n" % ("é" * 25))
    browser = start(tmp_path / "t.csv", options=("--cell-chars", "10"))
    page = html_page(browser, "/table")
    assert page.rows == [["é" * 10 + "\u2026 15 more characters in the JSON"], ["short"]]
    assert page.more == ["\u2026 15 more characters in the JSON"]
    assert json_page(browser, "/api/page")["rows"] == [["é" * 25], ["short"]]


def test_an_empty_store_and_empty_tables(start, tmp_path):
    (tmp_path / "none").mkdir()
    browser = start(tmp_path / "none")
    html = html_page(browser, "/")
    assert (browser.tables, html.notes, html.rows) == (0, ["no tables"], [])
    assert json_page(browser, "/api/tables") == {"page": 1, "pages": 1, "tables": []}
    assert browser.request("/table")[0] == 404
    files = [write_csv(tmp_path / "empty.csv", ""), write_csv(tmp_path / "header.csv", "a,b\n"),
             write_csv(tmp_path / "blank.csv", "\n\n")]
    browser = start(*files)
    assert [(p.notes, p.header, p.rows, p.lead) for p in (html_page(browser, "/table?table=%d" % t)
                                                           for t in (1, 2, 3))] == [
        (["(empty file)"], [], [], "table 1 of 3 \u00b7 no rows"),
        ([], ["a", "b"], [], "table 2 of 3 \u00b7 no rows"),
        (["(2 rows without cells)"], [], [], "table 3 of 3 \u00b7 rows 1\u20131 of 1")]
    assert json_page(browser, "/api/page?table=1") == {
        "table": 1, "name": "empty.csv", "page": 1, "pages": 1, "rows_per_page": 50, "row_count": 0,
        "first_row": 1, "last_row": 0, "header": None, "rows": []}


def test_the_list_of_many_tables_is_paged_too(start, tmp_path):
    for n in range(1, 102):
        write_csv(tmp_path / ("t%03d.csv" % n), "h\n%d\n" % n)
    browser = start(tmp_path)
    first, second = html_page(browser, "/"), html_page(browser, "/?page=2")
    assert (len(first.rows), first.where, {rel: to for rel, _, to in first.nav}) == (
        100, ["page 1 of 2"], {"next": 2, "last": 2})
    assert (second.rows, {rel: to for rel, _, to in second.nav}) == (
        [["101", "t101.csv", "1", "1"]], {"first": 1, "prev": 1})
    assert json_page(browser, "/api/tables?page=2") == {"page": 2, "pages": 2, "tables": [
        {"table": 101, "name": "t101.csv", "row_count": 1, "pages": 1}]}
    assert html_page(browser, "/table?table=101").rows == [["101"]]


def test_the_pager_and_the_browser_agree_on_pages(start, tmp_path):
    files = [numbered_csv(tmp_path / ("t%d.csv" % rows), rows) for rows in (0, 1, 7, 8, 9, 23)]
    browser = start(*files, options=("--rows-per-page", "4"))
    listed = json_page(browser, "/api/tables")["tables"]
    status, out, _ = run_pager("--rows-per-page", 4, "--list", *files)
    assert status == 0
    assert out.splitlines()[1:] == ["%4d  %s (%d row%s, %d page%s)" % (
        t["table"], t["name"], t["row_count"], "" if t["row_count"] == 1 else "s", t["pages"],
        "" if t["pages"] == 1 else "s") for t in listed]
    assert [t["pages"] for t in listed] == [1, 1, 2, 2, 3, 6]
    for t in listed:
        last = json_page(browser, "/api/page?table=%d&page=%d" % (t["table"], t["pages"]))
        status, out, _ = run_pager("--rows-per-page", 4, "--table", t["table"], "--page", t["pages"], *files)
        assert status == 0
        assert out.splitlines()[0].endswith("page %d of %d, %s" % (
            t["pages"], t["pages"], "rows %d\u2013%d of %d" % (last["first_row"], last["last_row"], t["row_count"])
            if t["row_count"] else "no rows"))
        assert browser.request("/table?table=%d&page=%d" % (t["table"], t["pages"] + 1))[0] == 404
    assert run_pager("--rows-per-page", 4, "--table", 6, "--page", 7, *files)[:2] == (1, "")


@pytest.mark.parametrize("make, args, status, message", [
    (None, ["missing.csv"], 1, "table_browser: error: cannot read {tmp}/missing.csv: No such file or directory\n"),
    (b"ok\n\xff\n", ["bad.csv"], 1, "table_browser: error: cannot read {tmp}/bad.csv: line 2 is not utf-8 text "
                                    "(byte 0xff)\n"),
    (None, ["--port", "70000", "x.csv"], 2, "argument --port: 70000 is not a port number (0 to 65535)"),
    (None, ["--rows-per-page", "0", "x.csv"], 2, "argument --rows-per-page: 0 is less than 1"),
    (None, ["--encoding", "klingon", "x.csv"], 2, "argument --encoding: 'klingon' is not an encoding Python knows"),
    (None, ["--delimiter", "ab", "x.csv"], 2, "argument --delimiter: 'ab' is not one character"),
    (None, [], 2, "the following arguments are required: FILE_OR_FOLDER"),
])
def test_start_up_refusals(tmp_path, make, args, status, message):
    if make:
        (tmp_path / "bad.csv").write_bytes(make)
    got, out, err = run_browser(*[str(tmp_path / a) if a.endswith(".csv") else a for a in args])
    assert (got, out) == (status, "")
    assert message.format(tmp=tmp_path) in err
    assert "Traceback" not in err


def test_a_taken_port_is_refused(samples):
    status, out, err = run_browser("--port", samples.port, SAMPLES_DIR)
    assert (status, out) == (1, "")
    assert err.splitlines()[-1].startswith("table_browser: error: cannot listen on 127.0.0.1 port %d: "
                                           % samples.port)


@pytest.mark.parametrize("quiet", [False, True])
def test_requests_are_logged_unless_quiet(tmp_path, quiet):
    options = ("--port", "0", "--quiet") if quiet else ("--port", "0")
    browser = RunningBrowser(tmp_path / "stderr.log", SAMPLES_DIR, options=options)
    try:
        assert browser.request("/table?page=1")[0] == 200
        assert browser.request("/table?page=2")[0] == 404
    finally:
        assert_clean_stop(browser)
    lines = browser.log().splitlines()
    assert re.fullmatch(r"table_browser: 5 tables, 26 rows, loaded in [0-9.]+ s; 50 rows per page; "
                        r"[0-9]+ page threads, a queue of 1000, 256 MB for answers, [0-9,]+ connections",
                        lines[0]), lines[0]
    requests = [line.split('] ', 1)[1] for line in lines[1:]]
    assert requests == ([] if quiet else ['"GET /table?page=1 HTTP/1.1" 200 -', '"GET /table?page=2 HTTP/1.1" 404 -'])


# --- Ctrl-C ------------------------------------------------------------------

def test_ctrl_c_works_when_started_with_sigint_ignored(tmp_path):
    # A shell starts a background job with SIGINT ignored; Ctrl-C (or a
    # script's SIGINT) must stop the browser all the same.
    browser = RunningBrowser(tmp_path / "stderr.log", SAMPLES_DIR, ignore_sigint=True)
    assert_clean_stop(browser)


def big_table(path, rows=60000):
    """About 9 MB of CSV: one page of it all is more than loopback's socket
    buffers hold, so a client that does not read keeps the answer running."""
    cell = "abcdefghijklmnop"
    with open(path, "w", encoding="utf-8") as stream:
        stream.write(("%s,%s,%s,%s,%s,%s,%s,%s\n" % ((cell,) * 8)) * rows)
    return path


def test_ctrl_c_while_an_answer_is_being_written(start, tmp_path):
    browser = start(big_table(tmp_path / "big.csv"), options=("--rows-per-page", "60000"))
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as client:
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        client.connect(("127.0.0.1", browser.port))
        client.sendall(b"GET /api/page HTTP/1.1\r\nHost: x\r\n\r\n")
        head = client.recv(4096)
        assert head.startswith(b"HTTP/1.1 200 ")
        length = int(head.lower().split(b"content-length: ")[1].split(b"\r\n")[0])
        assert_clean_stop(browser)
        client.settimeout(30)
        received = len(head)
        while True:
            try:
                chunk = client.recv(1 << 20)
            except ConnectionResetError:
                break
            if not chunk:
                break
            received += len(chunk)
    # The answer was still being written when the browser stopped.
    assert received < length


def test_ctrl_c_while_a_request_is_half_sent(start):
    browser = start(SAMPLES_DIR)
    with socket.create_connection(("127.0.0.1", browser.port), timeout=30) as client:
        client.sendall(b"GET /table HTTP/1.1\r\nHost: x\r\n")
        assert browser.request("/table?table=2")[0] == 200  # the half-sent one has been accepted by now
        assert_clean_stop(browser)


def test_ctrl_c_during_a_stream_of_requests(start):
    browser = start(SAMPLES_DIR)
    stop = threading.Event()
    answered = []

    def client():
        # Bounded in count and in time; ends when the browser stops answering.
        for _ in range(2000):
            if stop.is_set():
                return
            try:
                answered.append(browser.request("/table?table=2")[0])
            except OSError:
                return

    threads = [threading.Thread(target=client) for _ in range(8)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + 30
    while len(answered) < 40 and time.monotonic() < deadline:
        time.sleep(0.01)
    try:
        assert_clean_stop(browser)
    finally:
        stop.set()
        for thread in threads:
            thread.join(60)
    assert len(answered) >= 40 and set(answered) == {200}


# --- a fault of the browser itself, in process ----------------------------------

class FailingStore:
    def get_show_data(self, page, row_len):
        raise RuntimeError("Already mutably borrowed")


@pytest.mark.parametrize("target, content_type, check", [
    ("/table", "text/html; charset=utf-8",
     lambda body: Page(body.decode()).messages == ["internal error: the page could not be made"]),
    ("/api/page", "application/json",
     lambda body: json.loads(body.decode()) == {"error": "internal error: the page could not be made"}),
])
def test_a_fault_while_making_a_page_is_answered_500(capfd, target, content_type, check):
    # Any failure of the store is a fault here; the request still gets an
    # answer, the log the traceback, and the application goes on serving.
    browser = example("table_browser")
    table = example("csv_tables").Table("t.csv", FailingStore(), True, 3, 2)
    app = browser.Browser([table], workers=2, quiet=True)

    async def request():
        sent = []

        async def receive():
            return {"type": "http.request", "body": b"", "more_body": False}

        async def send(message):
            sent.append(message)

        path, _, query = target.partition("?")
        await app({"type": "http", "http_version": "1.1", "method": "GET", "path": path, "raw_path": path.encode(),
                   "query_string": query.encode(), "headers": [(b"host", b"x")], "client": ("127.0.0.1", 1)},
                  receive, send)
        return sent

    try:
        for _ in range(2):
            start, body = asyncio.run(request())
            headers = dict(start["headers"])
            assert (start["status"], headers[b"content-type"].decode(), check(body["body"])) == (
                500, content_type, True)
    finally:
        app.pages.executor.shutdown()
    log = capfd.readouterr().err
    assert log.count("table_browser: error answering GET %s HTTP/1.1:\nTraceback" % target) == 2
    assert "RuntimeError: Already mutably borrowed" in log


def test_small_pages_are_made_on_the_event_loop_within_the_same_bounds():
    browser = example("table_browser")
    small = browser.INLINE_BYTES
    pages = browser.Pages(workers=1, queue=1, memory=4 * small, inline=True)

    async def scenario():
        loop_thread = threading.get_ident()

        async def made_on(cost, inline=True):
            body, reserved = await pages.make(threading.get_ident, cost, inline)
            pages.release(reserved)
            return "loop" if body == loop_thread else "thread"

        # Marked and small: on the loop; not marked (a sort, a search) or
        # reckoned bigger: in a thread.
        assert [await made_on(small), await made_on(small, False), await made_on(small + 1)] == [
            "loop", "thread", "thread"]
        # While answers not yet sent hold the whole memory, a small page
        # waits like any other, and is made once room is given back.
        _, held = await pages.make(bytes, 4 * small)
        first = asyncio.ensure_future(made_on(small))
        second = asyncio.ensure_future(made_on(small))
        await asyncio.sleep(0.05)
        assert not first.done() and pages.waiting == 2
        # One thread and a queue of one are full: the next one is refused.
        with pytest.raises(browser.Busy):
            await pages.make(bytes, small, True)
        # Room given back at once after a waiter is cancelled, before its
        # request has run again to leave the queue.
        second.cancel()
        assert pages.room[-1][1].cancelled()
        pages.release(held)
        assert await first == "thread"
        return pages.held, pages.waiting, list(pages.room)

    try:
        # A waiter cancelled gives back nothing it did not take.
        assert asyncio.run(scenario()) == (0, 0, [])
    finally:
        pages.executor.shutdown()
