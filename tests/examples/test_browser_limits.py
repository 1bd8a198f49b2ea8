"""examples/table_browser.py attacked as a service left running on a port
would be, over loopback: memory under concurrent requests on a big table,
clients that stall, too many connections and too few descriptors, requests
whose framing is in doubt, and files that should not be served as they are.
Every loop here is bounded in count and in time."""

import concurrent.futures
import json
import os
import random
import socket
import sys
import time

import pytest

from browser_support import Page, browsing, exchange, numbered_csv, run_browser, statuses, talk

on_linux = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the browser's /proc entry")


def proc_status(pid, *fields):
    """Fields of /proc/PID/status, in bytes for the memory ones."""
    values = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            name, _, value = line.partition(":")
            values[name] = value.split()
    return [int(values[f][0]) * (1024 if values[f][1:] == ["kB"] else 1) for f in fields]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def drain(conn, seconds):
    """Read until the other side closes: (bytes, whether it closed in time)."""
    received = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        conn.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = conn.recv(65536)
        except socket.timeout:
            return received, False
        except ConnectionResetError:
            return received, True
        if not chunk:
            return received, True
        received += chunk
    return received, False


def status_once_served(browser, path, tries):
    """The status of GET `path`, asked every 0.1 s until it is 200 or `tries` run out.

    It is the status the last try saw: a request made after a 200 could still
    find that answer's connection or worker counted, and get an honest 503.
    """
    status = None
    for _ in range(tries):
        status = browser.request(path)[0]
        if status == 200:
            break
        time.sleep(0.1)
    return status


# --- memory -------------------------------------------------------------------

@on_linux
def test_memory_is_bounded_by_the_page_not_the_table(tmp_path, million_rows):
    # The store of a million rows against the same browser with nothing to
    # serve; then 8 clients at once on pages all over the table, HTML and
    # JSON, while the peak is watched.
    (tmp_path / "none").mkdir()
    with browsing(tmp_path / "empty.log", tmp_path / "none") as empty:
        baseline = proc_status(empty.process.pid, "VmHWM")[0]
    with browsing(tmp_path / "big.log", million_rows, options=("--port", "0", "--quiet")) as browser:
        pid = browser.process.pid
        loaded, load_peak = proc_status(pid, "VmRSS", "VmHWM")

        def client(seed):
            rng = random.Random(seed)
            for _ in range(25):
                page = rng.choice([1, 20000, rng.randint(1, 20000)])
                route = "/api/page" if rng.random() < 0.5 else "/table"
                status, _, body = browser.request("%s?page=%d" % (route, page))
                assert status == 200 and str((page - 1) * 50 + 1).encode() in body

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(client, range(8)))
        peak = proc_status(pid, "VmHWM")[0]
    size = million_rows.stat().st_size
    # Read whole into Python lists, the same rows take about 20 times the
    # file's size; streamed into the store, about its size.
    assert load_peak - baseline < 2 * size, (baseline, load_peak, size)
    # Eight pages of 50 rows at a time: a few MB at most, whatever the table.
    assert peak - max(loaded, load_peak) < 16 * 2 ** 20, (loaded, load_peak, peak)


@on_linux
@pytest.mark.parametrize("column, first_rows", [
    (2, list(range(1, 51))),             # text, every cell the same: the file's order
    (1, list(range(10 ** 6, 999950, -1))),  # numbers, descending
])
def test_a_sort_of_a_million_rows_costs_bytes_a_row_not_objects(tmp_path, million_rows, column, first_rows):
    # The peak of loading is forgotten (Linux: "5" resets it), so that the
    # peak below is that of making the order and answering its page. Held
    # as a Python object a cell, the column alone would take 60 MB and more.
    with browsing(tmp_path / "log", million_rows, options=("--port", "0", "--quiet")) as browser:
        pid = browser.process.pid
        with open("/proc/%d/clear_refs" % pid, "w") as clear:
            clear.write("5")
        loaded = proc_status(pid, "VmRSS")[0]
        target = "/api/page?sort=%d%s" % (column, "&desc=1" if column == 1 else "")
        status, _, body = browser.request(target)
        assert status == 200
        assert json.loads(body.decode())["row_numbers"] == first_rows
        peak = proc_status(pid, "VmHWM")[0]
    # Runs of at most 10 bytes a row, the order's 4 bytes a row, a run of
    # 16,384 rows as objects.
    assert peak - loaded < 24 * 2 ** 20, (loaded, peak)


# --- stalled clients ------------------------------------------------------------

def test_a_request_head_has_one_deadline_however_slowly_it_drips(tmp_path):
    with browsing(tmp_path / "log", tmp_path, options=("--port", "0", "--head-timeout", "1")) as browser, \
            socket.create_connection(("127.0.0.1", browser.port), timeout=10) as quiet:
        with socket.create_connection(("127.0.0.1", browser.port), timeout=10) as conn:
            conn.sendall(b"GET / HTTP/1.1\r\n")
            closed = False
            drips = 0
            for drips in range(1, 81):  # one header byte every 0.1 s: each read is quick, the head never ends
                try:
                    conn.sendall(b"X")
                except OSError:
                    closed = True
                    break
                time.sleep(0.1)
                conn.setblocking(False)
                try:
                    if conn.recv(65536, socket.MSG_PEEK):
                        break
                except BlockingIOError:
                    pass
                except ConnectionResetError:  # closed with a drip still unread
                    closed = True
                    break
                finally:
                    conn.setblocking(True)
            answer, closed_in_time = drain(conn, 10)
        assert closed or closed_in_time
        # Closed at the deadline, unanswered: the head never came whole. A
        # deadline that each byte put off would have let all 80 drip in.
        assert statuses(answer) == [] and drips < 80, (answer[:200], drips)
        # A connection that never sends anything is closed at the deadline too, without an answer.
        assert drain(quiet, 10) == (b"", True)


def stalled_readers(port, count, conns):
    """`count` clients, added to `conns`, that each ask for the whole table
    as one page and, once its answer has begun, read nothing more."""
    for _ in range(count):
        conn = socket.socket()
        conns.append(conn)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        conn.connect(("127.0.0.1", port))
        conn.sendall(b"GET /api/page HTTP/1.1\r\nHost: x\r\n\r\n")
    for conn in conns:
        assert conn.recv(64).startswith(b"HTTP/1.1 200 ")


@pytest.mark.parametrize("write_timeout", [
    # Far past the test's own wait for an answer (60 s): had a stalled
    # answer kept the only page thread, the next request would not be
    # answered in that wait.
    "600",
    "2",
])
def test_a_client_that_does_not_read_holds_no_page_thread_and_is_dropped_at_the_write_deadline(tmp_path,
                                                                                               write_timeout):
    rows = numbered_csv(tmp_path / "wide.csv", 40000, width=12)
    options = ("--port", "0", "--workers", "1", "--write-timeout", write_timeout, "--rows-per-page", "40000")
    with browsing(tmp_path / "log", rows, options=options) as browser:
        stalled = []
        try:
            stalled_readers(browser.port, 4, stalled)
            # The only page thread is free: the answers wait in the
            # connections' buffers, not in a thread.
            status, _, body = browser.request("/api/page?page=1")
            assert status == 200 and len(json.loads(body.decode())["rows"]) == 40000
            assert browser.request("/table")[0] == 200
            if write_timeout == "2":
                # Past the write deadline each stalled answer is given up and
                # its connection closed, though its client still reads nothing.
                assert all(drain(conn, 30)[1] for conn in stalled)
        finally:
            for conn in stalled:
                conn.close()
        assert "Traceback" not in browser.log()


# --- connections ----------------------------------------------------------------

def open_connections(port, count):
    """`count` connections, each known to be taken by the browser: each has
    had an answer and is kept alive."""
    conns = []
    try:
        for _ in range(count):
            conn = socket.create_connection(("127.0.0.1", port), timeout=10)
            conns.append(conn)
            conn.sendall(b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n")
            answer = conn.recv(65536)
            assert answer.startswith(b"HTTP/1.1 404 "), answer[:100]
    except BaseException:
        for conn in conns:
            conn.close()
        raise
    return conns


def test_connections_past_the_cap_get_a_503_and_are_closed(tmp_path):
    with browsing(tmp_path / "log", tmp_path, options=("--port", "0", "--max-connections", "3")) as browser:
        held = open_connections(browser.port, 3)
        try:
            answer, closed = talk(browser.port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", seconds=10)
            # Answered and closed by the server (uvicorn's own 503).
            assert statuses(answer) == [503] and closed
        finally:
            held.pop().close()
        try:
            # The closed one is let go within moments; a loaded machine
            # (several suites at once) may take seconds.
            assert status_once_served(browser, "/", 300) == 200
        finally:
            for conn in held:
                conn.close()


@on_linux
def test_out_of_descriptors_the_browser_backs_off_and_recovers(tmp_path):
    import resource

    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

    # The connections held stay open past the time measured below.
    options = ("--port", "0", "--max-connections", "500", "--head-timeout", "60")
    with browsing(tmp_path / "log", tmp_path, options=options, preexec_fn=few_descriptors) as browser:
        pid = browser.process.pid
        assert "--max-connections 500 is more than the descriptor limit (64) leaves room for (32)" in browser.log()
        conns = []
        try:
            for _ in range(90):  # more than 64 descriptors' worth; the rest wait in the listen queue
                conns.append(socket.create_connection(("127.0.0.1", browser.port), timeout=10))
            # Some retries in: retries that beget retries (asyncio's own
            # accept loop) take a growing share of a core, half of one
            # some seconds in, all of it later.
            time.sleep(6)
            before = cpu_seconds(pid)
            time.sleep(2)
            used = cpu_seconds(pid) - before
            assert used < 0.5, used
            # (uvloop backs off without a word; asyncio says so once.)
            assert browser.log().count("out of file descriptors") <= 1
        finally:
            for conn in conns:
                conn.close()
        answered = None
        for _ in range(100):  # bounded: back to serving within seconds
            try:
                answered = browser.request("/")[0]
                break
            except OSError:
                time.sleep(0.1)
        assert answered == 200


# --- framing ------------------------------------------------------------------------

SMUGGLED = b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
H = b"Host: x\r\n"
# Requests whose framing or head is in doubt: each is refused with the
# status given, whether by the parser (uvicorn's plain-text 400; httptools
# and h11 refuse different things) or by the application, with the line
# given saying why (None where only the parser refuses it).
FRAMING = [
    (b"GET / HTTP/1.1\r\n" + H + b"Content-Length: 0\r\nContent-Length: %d\r\n\r\n" % len(SMUGGLED) + SMUGGLED,
     400, None),
    (b"POST / HTTP/1.1\r\n" + H + b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + SMUGGLED,
     400, "both Content-Length and Transfer-Encoding are given"),  # httptools refuses it before the application
    (b"GET / HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n" + SMUGGLED, 400, None),
    (b"GET / HTTP/1.1\r\n" + H + b"Content-Length: -1\r\n\r\n", 400, None),
    (b"GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400, None),
    (b"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x00b\r\n\r\n" + SMUGGLED, 400, None),
    (b"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rTransfer-Encoding: chunked\r\n\r\n" + SMUGGLED, 400, None),
    (b"GET /\x00 HTTP/1.1\r\n" + H + b"\r\n", 400, None),
    (b"GET http://[::1/ HTTP/1.1\r\n" + H + b"\r\n", 400, "the request target is not a URL"),
    (b"GET / HTTP/1.1\r\n\r\n" + SMUGGLED, 400, "an HTTP/1.1 request needs a Host"),
    (b"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + SMUGGLED, 400, "Host is given more than once"),
    (b"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, "Host is not a host name with an optional port"),
    (b"GET / HTTP/1.1\r\nHost: x/y\r\n\r\n", 400, "Host is not a host name with an optional port"),
    (b"GET / HTTP/1.1\r\nHost: x:8a\r\n\r\n", 400, "Host is not a host name with an optional port"),
    (b"GET / HTTP/1.0\r\nHost: x@y\r\n\r\n", 400, "Host is not a host name with an optional port"),
    (b"GET / HTTP/2.0\r\n" + H + b"\r\n", 505, "HTTP version 2.0 is not served: use HTTP/1.1"),
    (b"GET /" + b"a" * 40000 + b" HTTP/1.1\r\n" + H + b"\r\n", 431, "the request head is longer than 32768 bytes"),
    (b"GET / HTTP/1.1\r\n" + H + b"X-A: %s\r\n" % (b"b" * 8000) * 5 + b"\r\n", 431,
     "the request head is longer than 32768 bytes"),
]


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    folder = tmp_path_factory.mktemp("served")
    numbered_csv(folder / "t.csv", 10)
    with browsing(folder / "log", folder / "t.csv") as browser:
        yield browser


@pytest.mark.parametrize("request_bytes, status, line", FRAMING, ids=["%02d" % i for i in range(len(FRAMING))])
def test_requests_in_doubt_are_refused_and_the_connection_closed(served, request_bytes, status, line):
    answer, closed = talk(served.port, request_bytes, seconds=20)
    # Closed by the browser, not ended by the client's wait; nothing after
    # the refused request is answered.
    assert closed
    body = answer.split(b"\r\n\r\n", 1)[1]
    if body.startswith(b"<!DOCTYPE html>"):  # refused by the application
        assert statuses(answer) == [status], answer[:300]
        assert b"\r\nconnection: close\r\n" in answer.lower()
        assert Page(body.decode()).messages == [line]
    else:  # refused by the parser, before the application saw it
        assert statuses(answer) == [400], answer[:300]


@pytest.mark.parametrize("request_bytes, answers, closed", [
    # uvicorn keeps no HTTP/1.0 connection alive: each is answered and closed.
    (b"GET /api/tables HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" * 2 + b"GET / HTTP/1.0\r\n\r\n",
     [200], True),
    (b"GET / HTTP/1.0\r\n\r\n" + SMUGGLED, [200], True),
    (b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + SMUGGLED, [200], True),
    (b"GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /table?page=1 HTTP/1.1\r\nHost: x\r\nConnection: Close\r\n\r\n",
     [200, 200], True),
    (b"GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /table?page=1 HTTP/1.1\r\nHost: x\r\n\r\n", [200, 200], False),
])
def test_keep_alive_is_answered_as_asked(served, request_bytes, answers, closed):
    # A connection kept alive outlasts the wait: the head deadline, which
    # also ends idle connections, is 10 s.
    answer, closed_by_browser = talk(served.port, request_bytes, seconds=4)
    assert statuses(answer) == answers
    assert closed_by_browser == closed


# --- files --------------------------------------------------------------------------

@pytest.mark.skipif(os.name != "posix" or os.path.supports_unicode_filenames, reason="file names here are not bytes")
def test_a_name_that_is_not_utf8_is_served_with_replacement_characters(tmp_path):
    with open(os.fsencode(str(tmp_path)) + b"/caf\xe9.csv", "wb") as stream:
        stream.write(b"h\n1\n")
    with browsing(tmp_path / "log", tmp_path) as browser:
        assert Page(browser.request("/")[2].decode()).rows == [["1", "caf\ufffd.csv", "1", "1"]]
        assert Page(browser.request("/table")[2].decode()).heading == "caf\ufffd.csv"
        assert json.loads(browser.request("/api/page")[2].decode())["name"] == "caf\ufffd.csv"
        assert "table_browser: the name '%s/caf\\xe9.csv' is not UTF-8: shown as caf\ufffd.csv\n" % tmp_path \
            in browser.log()


def test_a_link_out_of_the_folder_is_skipped_unless_followed(tmp_path):
    (tmp_path / "served").mkdir()
    (tmp_path / "secret.csv").write_text("h\nsecret\n", encoding="utf-8")
    os.symlink(str(tmp_path / "secret.csv"), str(tmp_path / "served" / "s.csv"))
    with browsing(tmp_path / "log", tmp_path / "served") as browser:
        assert browser.tables == 0
        assert ("table_browser: skipped %s/served/s.csv: a link to %s/secret.csv, outside the folder "
                "(--follow-links follows it)\n" % (tmp_path, tmp_path)) in browser.log()
    with browsing(tmp_path / "log2", tmp_path / "served", options=("--port", "0", "--follow-links")) as browser:
        assert Page(browser.request("/table")[2].decode()).rows == [["secret"]]


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs here")
def test_a_fifo_named_on_the_command_line_is_refused_at_once(tmp_path):
    os.mkfifo(str(tmp_path / "pipe.csv"))
    status, out, err = run_browser("--port", "0", tmp_path / "pipe.csv", timeout=60)
    assert (status, out, err) == (1, "", "table_browser: error: cannot read %s/pipe.csv: not a regular file "
                                         "(a FIFO)\n" % tmp_path)


# --- load --------------------------------------------------------------------------

def keep_alive_client(port, targets, until, timeout):
    """Requests in turn on one kept-alive connection until `until`, and at
    least one: (statuses other than 200, time-outs, answers)."""
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    refused, timeouts, answered = [], 0, 0
    n = 0
    try:
        while (answered == 0 and timeouts == 0) or time.monotonic() < until:
            try:
                conn.request("GET", targets[n % len(targets)])
                answer = conn.getresponse()
                answer.read()
            except socket.timeout:
                timeouts += 1
                conn.close()
                continue
            n += 1
            answered += 1
            if answer.status != 200:
                refused.append(answer.status)
    finally:
        conn.close()
    return refused, timeouts, answered


@pytest.fixture(scope="module")
def thousand_rows(tmp_path_factory):
    return numbered_csv(tmp_path_factory.mktemp("load") / "t.csv", 20000, width=8)


@pytest.mark.parametrize("servers", [1, 3])
def test_two_hundred_keep_alive_clients_for_five_seconds_are_all_served(tmp_path, thousand_rows, servers):
    # Fewer page threads than clients: the rest wait in the queue, not for a 503.
    options = ("--port", "0", "--quiet", "--workers", "4", "--servers", str(servers))
    with browsing(tmp_path / "log", thousand_rows, options=options) as browser:
        targets = ["/table?page=%d" % p for p in range(1, 401, 7)] + ["/api/page?page=%d" % p for p in range(2, 401, 5)]
        until = time.monotonic() + 5
        with concurrent.futures.ThreadPoolExecutor(200) as pool:
            results = list(pool.map(lambda n: keep_alive_client(browser.port, targets[n % 20:] + targets[:n % 20],
                                                                until, 30), range(200)))
    refused = [status for r in results for status in r[0]]
    assert refused == [] and sum(r[1] for r in results) == 0
    assert all(r[2] >= 1 for r in results)


def test_slow_readers_beside_fast_ones(tmp_path, thousand_rows):
    # Sixteen clients ask for the whole table as one page and read nothing;
    # the others are served as if they were not there.
    options = ("--port", "0", "--quiet", "--workers", "2", "--rows-per-page", "20000", "--write-timeout", "60")
    with browsing(tmp_path / "log", thousand_rows, options=options) as browser:
        slow = []
        try:
            stalled_readers(browser.port, 16, slow)
            until = time.monotonic() + 2
            with concurrent.futures.ThreadPoolExecutor(16) as pool:
                results = list(pool.map(lambda n: keep_alive_client(browser.port, ["/"], until, 5), range(16)))
            assert [r[:2] for r in results] == [([], 0)] * 16
            assert all(r[2] >= 5 for r in results), results
        finally:
            for conn in slow:
                conn.close()


@on_linux
def test_a_page_of_a_fifty_megabyte_cell_under_sixteen_clients_costs_no_gigabyte(tmp_path):
    path = tmp_path / "big.csv"
    with open(path, "w") as stream:
        stream.write("h\n" + "x" * (50 * 2 ** 20) + "\n")
    with browsing(tmp_path / "log", path, options=("--port", "0", "--quiet")) as browser:
        # The peak of loading the file is forgotten (Linux: "5" resets the
        # peak resident size), so that the peak below is that of answering.
        with open("/proc/%d/clear_refs" % browser.process.pid, "w") as clear:
            clear.write("5")
        loaded = proc_status(browser.process.pid, "VmRSS")[0]

        def client(_):
            buffer = bytearray(1 << 20)
            with socket.create_connection(("127.0.0.1", browser.port), timeout=60) as conn:
                conn.sendall(b"GET /api/page HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                received = 0
                while True:
                    n = conn.recv_into(buffer)
                    if not n:
                        return received
                    received += n

        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            sizes = list(pool.map(client, range(16)))
        peak = proc_status(browser.process.pid, "VmHWM")[0]
    assert all(size > 50 * 2 ** 20 for size in sizes)
    # The answers made and not yet sent stay within --memory (256 MB), as
    # reckoned from the file; one answer's making is about three times its size.
    assert peak - loaded < 600 * 2 ** 20, (loaded, peak)
