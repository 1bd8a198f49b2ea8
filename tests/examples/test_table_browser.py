"""examples/table_browser.py over HTTP, as a browser or a program meets it:
pages against the CSV files they come from, navigation, JSON, every refusal,
hostile text, many requests at once, and Ctrl-C while requests run."""

import concurrent.futures
import csv
import importlib.util
import json
import re
import socket
import sys
import threading
import time

import pytest

from browser_support import (BROWSER, SAMPLES_DIR, Page, RunningBrowser, assert_clean_stop, fetch, padded,
                             read_csv, run_browser)

SAMPLES = sorted(SAMPLES_DIR.glob("*.csv"))
NAMES = [p.name for p in SAMPLES]
ROWS = {p.name: read_csv(p) for p in SAMPLES}
PAGE_MAX = 2 ** 63


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    browser = RunningBrowser(tmp_path_factory.mktemp("samples") / "stderr.log", SAMPLES_DIR)
    yield browser
    assert_clean_stop(browser)


@pytest.fixture
def start(tmp_path):
    """Start browsers on files made in tmp_path; each must stop cleanly on Ctrl-C."""
    running = []

    def start_browser(*paths):
        browser = RunningBrowser(tmp_path / ("stderr-%d.log" % len(running)), *paths)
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


def test_samples_are_five_tables(samples):
    # The paging cases below are worked out for five sample files.
    assert NAMES == ["cities.csv", "elements.csv", "greetings.csv", "planets.csv", "readings.csv"]
    assert samples.tables == 5 and samples.port > 0


PAGES = [
    (2, 1, 3, ["cities.csv", "elements.csv"]),
    (2, 2, 3, ["greetings.csv", "planets.csv"]),
    (2, 3, 3, ["readings.csv"]),
    (3, 2, 2, ["planets.csv", "readings.csv"]),
    (1, 5, 5, ["readings.csv"]),
    (5, 1, 1, NAMES),
    (1000, 1, 1, NAMES),
]


@pytest.mark.parametrize("per_page, page, pages, shown", PAGES)
def test_a_page_shows_its_tables_as_the_files_hold_them(samples, per_page, page, pages, shown):
    html = html_page(samples, "/?page=%d&per_page=%d" % (page, per_page))
    assert html.where == ["page %d of %d" % (page, pages)] * (2 if len(shown) > 1 else 1)
    assert [(name, rows, note) for name, rows, note in html.tables] == [(n, padded(ROWS[n]), None) for n in shown]
    assert json_page(samples, "/api/page?page=%d&per_page=%d" % (page, per_page)) == {
        "page": page, "pages": pages, "per_page": per_page,
        "tables": [{"name": n, "rows": ROWS[n]} for n in shown],
    }


@pytest.mark.parametrize("target, same_as", [
    ("/", "/?page=1&per_page=2"),
    ("/?per_page=5", "/?page=1&per_page=5"),
    ("/?page=2", "/?page=2&per_page=2"),
    ("/?page=0002&per_page=%2B2&other=x", "/?page=2&per_page=2"),  # leading zeros, a sign, an unknown name
    ("/api/page", "/api/page?page=1&per_page=2"),
])
def test_defaults_and_spellings(samples, target, same_as):
    assert samples.request(target)[2] == samples.request(same_as)[2]


@pytest.mark.parametrize("page, per_page, links", [
    (1, 2, {"next": 2, "last": 3}),
    (2, 2, {"first": 1, "prev": 1, "next": 3, "last": 3}),
    (3, 2, {"first": 1, "prev": 2}),
    (4, 1, {"first": 1, "prev": 3, "next": 5, "last": 5}),
    (1, 5, {}),
])
def test_navigation_links_lead_to_the_neighbouring_pages(samples, page, per_page, links):
    html = html_page(samples, "/?page=%d&per_page=%d" % (page, per_page))
    # Links that go nowhere (first and previous on page 1, ...) are not links.
    assert {rel: target for rel, target, _ in html.nav} == links
    assert {keep for _, _, keep in html.nav} <= {per_page}
    for rel, target, keep in html.nav:
        assert html_page(samples, "/?page=%d&per_page=%d" % (target, keep)).where[0].startswith("page %d " % target)


@pytest.mark.parametrize("page, per_page, choices", [
    # Each choice opens the page holding the first table shown now.
    (1, 2, {1: 1, 5: 1, 10: 1, 20: 1, 50: 1}),
    (3, 2, {1: 5, 5: 1, 10: 1, 20: 1, 50: 1}),
    (2, 3, {1: 4, 2: 2, 5: 1, 10: 1, 20: 1, 50: 1}),
    (5, 1, {2: 3, 5: 1, 10: 1, 20: 1, 50: 1}),
])
def test_tables_per_page_choice_keeps_the_place(samples, page, per_page, choices):
    html = html_page(samples, "/?page=%d&per_page=%d" % (page, per_page))
    assert html.current_choice == per_page
    assert html.choices == choices


PAST = "page %d is past the end: %d tables at %d per page make %d page%s"
WHOLE = "%s must be a whole number from 1 to %d, not %r"
REFUSALS = [
    ("page=4", 404, PAST % (4, 5, 2, 3, "s")),
    ("page=2&per_page=5", 404, PAST % (2, 5, 5, 1, "")),
    ("page=6&per_page=1", 404, PAST % (6, 5, 1, 5, "s")),
    ("page=%d&per_page=1" % PAGE_MAX, 404, PAST % (PAGE_MAX, 5, 1, 5, "s")),
    ("page=%d&per_page=1000" % PAGE_MAX, 404, PAST % (PAGE_MAX, 5, 1000, 1, "")),
    ("page=%d" % (PAGE_MAX + 1), 400, WHOLE % ("page", PAGE_MAX, str(PAGE_MAX + 1))),
    ("page=99999999999999999999999", 400, WHOLE % ("page", PAGE_MAX, "99999999999999999999999")),
    ("page=" + "9" * 5000, 400, WHOLE % ("page", PAGE_MAX, "9" * 37 + "...")),
    ("page=", 400, "page has no value: give a whole number from 1 to %d" % PAGE_MAX),
    ("page", 400, "page has no value: give a whole number from 1 to %d" % PAGE_MAX),
    ("per_page=", 400, "per_page has no value: give a whole number from 1 to 1000"),
    ("page=abc", 400, WHOLE % ("page", PAGE_MAX, "abc")),
    ("page=1.0", 400, WHOLE % ("page", PAGE_MAX, "1.0")),
    ("page=1e3", 400, WHOLE % ("page", PAGE_MAX, "1e3")),
    ("page=0x1", 400, WHOLE % ("page", PAGE_MAX, "0x1")),
    ("page=%EF%BC%91", 400, WHOLE % ("page", PAGE_MAX, "\uff11")),  # a fullwidth digit one
    ("page=1+", 400, WHOLE % ("page", PAGE_MAX, "1 ")),
    ("page=0", 400, WHOLE % ("page", PAGE_MAX, "0")),
    ("page=-1", 400, WHOLE % ("page", PAGE_MAX, "-1")),
    ("page=-0", 400, WHOLE % ("page", PAGE_MAX, "-0")),
    ("per_page=0", 400, WHOLE % ("per_page", 1000, "0")),
    ("per_page=-2", 400, WHOLE % ("per_page", 1000, "-2")),
    ("per_page=1001", 400, WHOLE % ("per_page", 1000, "1001")),
    ("per_page=2.5", 400, WHOLE % ("per_page", 1000, "2.5")),
    ("page=1&page=1", 400, "page is given more than once"),
    ("per_page=2&per_page=3", 400, "per_page is given more than once"),
    # A bad parameter is answered before the page is looked at.
    ("page=99&per_page=0", 400, WHOLE % ("per_page", 1000, "0")),
]


@pytest.mark.parametrize("query, status, line", REFUSALS)
def test_bad_pages_are_refused_in_one_line(samples, query, status, line):
    got, headers, body = samples.request("/?" + query)
    assert (got, headers["Content-Type"], body.decode("utf-8")) == (status, "text/plain; charset=utf-8", line + "\n")
    got, headers, body = samples.request("/api/page?" + query)
    assert (got, headers["Content-Type"], json.loads(body.decode("utf-8"))) == (
        status, "application/json", {"error": line})


@pytest.mark.parametrize("target", ["/nope", "/api", "/api/", "/api/page/", "/API/page", "/index.html",
                                    "/data/cities.csv", "/../examples/data/cities.csv"])
def test_unknown_paths_are_not_found(samples, target):
    status, headers, body = samples.request(target)
    assert status == 404
    assert body.decode("utf-8").startswith("no such page: ")
    assert b"Tokyo" not in body


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "CONNECT", "BREW", "get"])
@pytest.mark.parametrize("target", ["/", "/api/page?page=1", "/nope"])
def test_other_methods_are_not_allowed(samples, method, target):
    status, headers, body = samples.request(target, method=method, data=b"page=1" if method == "POST" else None)
    assert (status, headers["Allow"]) == (405, "GET, HEAD")
    assert body.decode("utf-8") == "method %s is not allowed: use GET\n" % method


@pytest.mark.parametrize("target", ["/?page=2", "/api/page?page=2", "/?page=9", "/nope"])
def test_head_answers_like_get_without_the_body(samples, target):
    got = samples.request(target)
    head = samples.request(target, method="HEAD")
    assert (head[0], head[1]["Content-Type"], head[1]["Content-Length"], head[2]) == (
        got[0], got[1]["Content-Type"], str(len(got[2])), b"")


def test_a_connection_serves_several_requests_and_never_runs_a_request_body(samples):
    # Keep-alive for browsers; a request body is never read, so a body that
    # looks like a request must not be answered as one.
    smuggled = b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
    requests = (b"GET /?page=2 HTTP/1.1\r\nHost: x\r\n\r\n"
                b"GET /api/page?page=3 HTTP/1.1\r\nHost: x\r\n\r\n"
                b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(smuggled) + smuggled)
    with socket.create_connection(("127.0.0.1", samples.port), timeout=30) as conn:
        conn.sendall(requests)
        answers = b""
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            answers += chunk
    statuses = re.findall(rb"HTTP/1\.1 (\d{3}) ", answers)
    assert statuses == [b"200", b"200", b"405"]
    assert b"greetings.csv" in answers and b"readings.csv" in answers


def test_parallel_requests_each_get_their_own_page(samples):
    cases = [("/?page=%d&per_page=%d" % (page, per_page), "html", shown)
             for per_page, page, _, shown in PAGES]
    cases += [("/api/page?page=%d&per_page=%d" % (page, per_page), "json", shown)
              for per_page, page, _, shown in PAGES]
    cases += [("/?" + query, status, line) for query, status, line in REFUSALS[:6]]
    work = cases * 8

    def check(case):
        target, kind, expected = case
        status, _, body = samples.request(target)
        if kind == "html":
            return status == 200 and [t[0] for t in Page(body.decode("utf-8")).tables] == expected
        if kind == "json":
            return status == 200 and [t["name"] for t in json.loads(body.decode("utf-8"))["tables"]] == expected
        return (status, body.decode("utf-8")) == (kind, expected + "\n")

    with concurrent.futures.ThreadPoolExecutor(max_workers=24) as pool:
        results = list(pool.map(check, work))
    assert [case for case, ok in zip(work, results) if not ok] == []


def test_hostile_cells_and_file_names_are_text(start, tmp_path):
    name = """<img src=x onerror="alert('name')"> & <b>.csv"""
    rows = [["<script>alert('cell')</script>", "&amp; &lt;", "\"'"],
            ["</td></tr></table><h1>out</h1>", "<!--", "]]>"],
            ["javascript:alert(1)", "<style>*{display:none}</style>", "\u202egnp.exe"]]
    with open(tmp_path / name, "w", newline="", encoding="utf-8") as stream:
        csv.writer(stream).writerows(rows)
    browser = start(tmp_path / name)
    assert browser.tables == 1
    status, headers, body = browser.request("/")
    text = body.decode("utf-8")
    for raw in ("<script", "<img", "<h1>out", "<!--", "<style>*", "<b>"):
        assert raw not in text
    assert headers["X-Content-Type-Options"] == "nosniff"
    assert "script-src" not in headers["Content-Security-Policy"] and "default-src 'none'" in headers[
        "Content-Security-Policy"]
    assert [(t[0], t[1]) for t in Page(text).tables] == [(name, rows)]
    assert json_page(browser, "/api/page")["tables"] == [{"name": name, "rows": rows}]


def test_an_empty_store_shows_page_one_of_one(start, tmp_path):
    (tmp_path / "empty").mkdir()
    browser = start(tmp_path / "empty")
    assert browser.tables == 0
    html = html_page(browser, "/")
    assert (html.where, html.tables, html.notes, html.nav) == (["page 1 of 1"], [], ["no tables"], [])
    assert json_page(browser, "/api/page?per_page=7") == {"page": 1, "pages": 1, "per_page": 7, "tables": []}
    assert browser.request("/?page=2")[:3:2] == (404, b"page 2 is past the end: 0 tables at 2 per page make 1 page\n")


def test_files_load_in_the_order_given_and_folders_by_name(start, tmp_path):
    folder = tmp_path / "folder"
    folder.mkdir()
    for name in ("b.csv", "a.csv", "a b.csv", ".hidden.csv", "notes.txt", "UPPER.CSV"):
        write_csv(folder / name, name + "\n")
    (folder / "dir.csv").mkdir()
    first = write_csv(tmp_path / "z.csv", "z\n")
    last = write_csv(tmp_path / "y.csv", "y\n")
    browser = start(first, folder, last)
    assert browser.tables == 5
    tables = json_page(browser, "/api/page?per_page=1000")["tables"]
    assert [t["name"] for t in tables] == ["z.csv", "a b.csv", "a.csv", "b.csv", "y.csv"]
    assert [t["rows"] for t in tables] == [[["z"]], [["a b.csv"]], [["a.csv"]], [["b.csv"]], [["y"]]]


def test_tables_of_every_shape(start, tmp_path):
    files = [
        write_csv(tmp_path / "ragged.csv", "a,b,c\n1\n2,3\n"),
        write_csv(tmp_path / "empty.csv", ""),
        write_csv(tmp_path / "blank.csv", "\n\n"),
        write_csv(tmp_path / "bom.csv", "\ufeffh1,h2\nx,\"multi\nline\"\n"),
    ]
    browser = start(*files)
    html = html_page(browser, "/?per_page=4")
    assert html.tables == [
        ["ragged.csv", [["a", "b", "c"], ["1", "", ""], ["2", "3", ""]], None],
        ["empty.csv", [], "(empty file)"],
        ["blank.csv", [], "(2 empty rows)"],
        ["bom.csv", [["h1", "h2"], ["x", "multi\nline"]], None],
    ]
    assert [t["rows"] for t in json_page(browser, "/api/page?per_page=4")["tables"]] == [
        [["a", "b", "c"], ["1"], ["2", "3"]], [], [[], []], [["h1", "h2"], ["x", "multi\nline"]]]


@pytest.mark.parametrize("bad_file, args, status, message", [
    (None, ["missing.csv"], 1, "table_browser: error: cannot read {tmp}/missing.csv: No such file or directory\n"),
    ("bad.csv", ["bad.csv"], 1, "table_browser: error: cannot read {tmp}/bad.csv as UTF-8 CSV: "),
    (None, ["--port", "70000", "x.csv"], 2, "argument --port: 70000 is not a port number (0 to 65535)"),
    (None, ["--port", "http", "x.csv"], 2, "argument --port: 'http' is not a port number"),
    (None, [], 2, "the following arguments are required: FILE_OR_FOLDER"),
])
def test_start_up_refusals(tmp_path, bad_file, args, status, message):
    if bad_file:
        (tmp_path / bad_file).write_bytes(b"ok,\xff\n")
    got, out, err = run_browser(*[str(tmp_path / a) if a.endswith(".csv") else a for a in args])
    assert (got, out) == (status, "")
    assert message.format(tmp=tmp_path) in err
    assert "Traceback" not in err


def test_a_taken_port_is_refused(samples):
    status, out, err = run_browser("--port", samples.port, SAMPLES_DIR)
    assert (status, out) == (1, "")
    assert err.startswith("table_browser: error: cannot listen on 127.0.0.1 port %d: " % samples.port)


def test_help_says_it_serves_loopback_only():
    status, out, _ = run_browser("--help")
    assert status == 0
    assert "default: 127.0.0.1, loopback only" in " ".join(out.split())


@pytest.mark.parametrize("quiet", [False, True])
def test_requests_are_logged_unless_quiet(tmp_path, quiet):
    options = ("--port", "0", "--quiet") if quiet else ("--port", "0")
    browser = RunningBrowser(tmp_path / "stderr.log", SAMPLES_DIR, options=options)
    try:
        assert browser.request("/?page=3")[0] == 200
        assert browser.request("/?page=4")[0] == 404
    finally:
        assert_clean_stop(browser)
    lines = browser.log().splitlines()
    if quiet:
        assert lines == []
    else:
        assert [line.split('] ', 1)[1] for line in lines] == ['"GET /?page=3 HTTP/1.1" 200 -',
                                                             '"GET /?page=4 HTTP/1.1" 404 -']


# --- Ctrl-C ------------------------------------------------------------------

def test_ctrl_c_works_when_started_with_sigint_ignored(tmp_path):
    # A shell starts a background job with SIGINT ignored; Ctrl-C (or a
    # script's SIGINT) must stop the browser all the same.
    browser = RunningBrowser(tmp_path / "stderr.log", SAMPLES_DIR, ignore_sigint=True)
    assert_clean_stop(browser)


def big_table(path, rows=60000):
    """About 9 MB of CSV: its JSON page is more than loopback's socket
    buffers hold, so a client that does not read keeps the answer running."""
    cell = "abcdefghijklmnop"
    with open(path, "w", encoding="utf-8") as stream:
        stream.write(("%s,%s,%s,%s,%s,%s,%s,%s\n" % ((cell,) * 8)) * rows)
    return path


def test_ctrl_c_while_an_answer_is_being_written(start, tmp_path):
    browser = start(big_table(tmp_path / "big.csv"))
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as client:
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        client.connect(("127.0.0.1", browser.port))
        client.sendall(b"GET /api/page HTTP/1.1\r\nHost: x\r\n\r\n")
        head = client.recv(4096)
        assert head.startswith(b"HTTP/1.1 200 ")
        length = int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0])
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
        client.sendall(b"GET /?page=1 HTTP/1.1\r\nHost: x\r\n")
        assert browser.request("/?page=2")[0] == 200  # the half-sent one has been accepted by now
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
                answered.append(browser.request("/?page=2&per_page=2")[0])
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


# --- the page-past-the-end safety net, in process --------------------------

@pytest.fixture(scope="module")
def module():
    source = importlib.util.spec_from_file_location("table_browser", str(BROWSER))
    loaded = importlib.util.module_from_spec(source)
    # No examples/__pycache__: the tests leave the source tree as it was.
    # The example imports its sibling module, as it does when run as a script.
    writing, sys.dont_write_bytecode = sys.dont_write_bytecode, True
    sys.path.insert(0, str(BROWSER.parent))
    try:
        source.loader.exec_module(loaded)
    finally:
        sys.path.remove(str(BROWSER.parent))
        sys.dont_write_bytecode = writing
    return loaded


def test_the_panic_class_is_lorvex_own(module, panic):
    assert module.panic_class() is panic


def test_a_panic_from_the_store_is_answered_as_past_the_end(module, panic, db):
    # The page count is checked first, so the store itself is only asked for
    # a page past its end when it holds fewer tables than were loaded.
    for name in NAMES:
        db.insert_data(ROWS[name])
    browser = module.Browser(db, NAMES, panic)
    assert [name for _, name, _ in browser.page(3, 2)] == ["readings.csv"]
    db.clear_data()
    with pytest.raises(module.PastTheEnd) as refused:
        browser.page(3, 2)
    assert str(refused.value) == (PAST % (3, 5, 2, 3, "s")
                                  + " (lorvex: range start index 4 out of range for slice of length 0)")


class Interrupting:
    def __init__(self, exception):
        self.exception = exception

    def get_show_data(self, page, row_len):
        raise self.exception


@pytest.mark.parametrize("exception", [KeyboardInterrupt(), SystemExit(3), GeneratorExit(), RuntimeError("x")])
def test_nothing_but_the_panic_is_caught(module, panic, exception):
    browser = module.Browser(Interrupting(exception), NAMES, panic)
    with pytest.raises(type(exception)) as raised:
        browser.page(1, 2)
    assert raised.value is exception


@pytest.mark.parametrize("target, content_type, body", [
    ("/?page=1", "text/plain; charset=utf-8", b"internal error: the page could not be made\n"),
    ("/api/page?page=1", "application/json", b'{"error": "internal error: the page could not be made"}'),
])
def test_a_fault_while_making_a_page_is_answered_500(module, panic, capfd, target, content_type, body):
    # Any other failure of the store is a fault here; the request still gets
    # an answer, the log the traceback, and the server goes on serving.
    browser = module.Browser(Interrupting(RuntimeError("Already mutably borrowed")), NAMES, panic)
    server = module.Server("127.0.0.1", 0, browser, quiet=True)
    runner = threading.Thread(target=server.serve_forever, args=(0.05,))
    runner.start()
    try:
        for _ in range(2):
            status, headers, answer = fetch("http://127.0.0.1:%d%s" % (server.server_address[1], target))
            assert (status, headers["Content-Type"], answer) == (500, content_type, body)
    finally:
        server.shutdown()
        runner.join()
        server.server_close()
    log = capfd.readouterr().err
    assert log.count("table_browser: error answering GET %s:\nTraceback" % target) == 2
    assert "RuntimeError: Already mutably borrowed" in log
