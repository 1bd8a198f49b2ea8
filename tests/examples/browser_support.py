"""examples/table_browser.py and examples/pager.py as separate processes, the
examples' modules in this one, and what the browser's pages say.

A browser is started on --port 0 with this interpreter and the lorvex module
that the test session imported; its first line gives the address. Requests
go through urllib with no proxy, or through a plain socket, so that nothing
but loopback is asked.
"""

import contextlib
import csv
import functools
import importlib
import os
import re
import selectors
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

from child import example_env, interpreter_options

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
BROWSER = EXAMPLES / "table_browser.py"
PAGER = EXAMPLES / "pager.py"
SAMPLES_DIR = EXAMPLES / "data"
FIRST_LINE = re.compile(r"serving (\d+) tables? on (http://127\.0\.0\.1:(\d+)/)\n\Z")
# Generous: under the sanitizers everything runs several times slower.
START_SECONDS = 60
STOP_SECONDS = 10

_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def example(name):
    """An example module imported into this process, as the examples import
    each other. No examples/__pycache__: the tests leave the tree as it was."""
    writing, sys.dont_write_bytecode = sys.dont_write_bytecode, True
    sys.path.insert(0, str(EXAMPLES))
    try:
        return importlib.import_module(name)
    finally:
        sys.path.remove(str(EXAMPLES))
        sys.dont_write_bytecode = writing


@functools.lru_cache(maxsize=None)
def numbered_csv(path, rows, width=3):
    """A CSV file of a header and `rows` rows, row n holding n in its first
    cell, so that every page tells which rows it holds."""
    with open(path, "w", encoding="utf-8", newline="") as stream:
        stream.write(",".join("c%d" % c for c in range(width)) + "\n")
        tail = "," + ",".join("v%d" % c for c in range(1, width)) + "\n"
        step = 10000
        for start in range(1, rows + 1, step):
            stream.write("".join("%d%s" % (n, tail) for n in range(start, min(start + step, rows + 1))))
    return path


def fetch(url, method="GET", data=None, headers=None):
    """(status, headers, body) of one request; error statuses included."""
    req = urllib.request.Request(url, method=method, data=data, headers=headers or {})
    try:
        with _opener.open(req, timeout=60) as answer:
            return answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as refusal:
        with refusal:
            return refusal.code, refusal.headers, refusal.read()


def talk(port, data, seconds=30):
    """(everything the browser sends back on one connection for `data`,
    whether the browser closed it): reading stops when it closes the
    connection or when `seconds` pass, whichever comes first."""
    received = b""
    deadline = time.monotonic() + seconds
    with socket.create_connection(("127.0.0.1", port), timeout=seconds) as conn:
        conn.sendall(data)
        while time.monotonic() < deadline:
            conn.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                return received, True
            if not chunk:
                return received, True
            received += chunk
    return received, False


def exchange(port, data, seconds=30):
    """Everything the browser sends back on one connection for `data`, until
    it closes the connection or `seconds` pass."""
    return talk(port, data, seconds)[0]


def statuses(answers):
    return [int(s) for s in re.findall(rb"HTTP/1\.1 (\d{3}) ", answers)]


def run_example(script, *args, timeout=120, cwd=None, preexec_fn=None):
    """(status, stdout, stderr) of an example run that is expected to end by itself."""
    done = subprocess.run([sys.executable] + interpreter_options() + [str(script)] + [str(a) for a in args],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=example_env(), timeout=timeout, cwd=cwd, preexec_fn=preexec_fn)
    return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


def run_browser(*args, **options):
    return run_example(BROWSER, *args, **options)


def run_pager(*args, **options):
    return run_example(PAGER, *args, **options)


def _ignore_sigint():
    signal.signal(signal.SIGINT, signal.SIG_IGN)


class RunningBrowser:
    """A browser serving `paths` with `options`; its standard error goes to `log`."""

    def __init__(self, log, *paths, options=("--port", "0"), ignore_sigint=False, preexec_fn=None):
        self.log_path = Path(log)
        argv = [sys.executable] + interpreter_options() + [str(BROWSER)] + [str(a) for a in options + paths]
        with open(self.log_path, "wb") as log_file:
            self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log_file,
                                            env=example_env(),
                                            preexec_fn=_ignore_sigint if ignore_sigint else preexec_fn)
        try:
            self.first_line = self._first_line()
        except BaseException:
            self.close()
            raise
        match = FIRST_LINE.match(self.first_line)
        assert match, "unexpected first line %r; log: %s" % (self.first_line, self.log())
        self.tables = int(match.group(1))
        self.base = match.group(2)
        self.port = int(match.group(3))

    def _first_line(self):
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            if not selector.select(START_SECONDS):
                raise AssertionError("no first line within %d s; log: %s" % (START_SECONDS, self.log()))
        line = self.process.stdout.readline().decode("utf-8")
        if not line:
            self.process.wait(STOP_SECONDS)
            raise AssertionError("the browser ended with status %s before serving; log: %s"
                                 % (self.process.returncode, self.log()))
        return line

    def log(self):
        return self.log_path.read_text(encoding="utf-8", errors="replace")

    def url(self, target):
        return self.base + target.lstrip("/")

    def request(self, target, method="GET", data=None, headers=None):
        """(status, headers, body) of one request; error statuses included."""
        return fetch(self.url(target), method, data, headers)

    def interrupt(self):
        """Ctrl-C: SIGINT, then the exit status and the whole log."""
        self.process.send_signal(signal.SIGINT)
        try:
            status = self.process.wait(STOP_SECONDS)
        finally:
            self.close()
        return status, self.log()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


def assert_clean_stop(browser):
    status, log = browser.interrupt()
    assert status == 0, log
    for sign in ("Traceback", "Exception ignored", "Fatal Python error", "Error"):
        assert sign not in log, log


@contextlib.contextmanager
def browsing(log, *paths, options=("--port", "0"), **keywords):
    browser = RunningBrowser(log, *paths, options=options, **keywords)
    try:
        yield browser
    finally:
        if browser.process.poll() is None:
            assert_clean_stop(browser)
        else:
            browser.close()


def read_csv(path):
    with open(path, newline="", encoding="utf-8-sig") as stream:
        return list(csv.reader(stream))


class Page(HTMLParser):
    """What a person sees on an HTML page of the browser: the heading, the
    line under it, the position between the page links, the navigation
    links by their rel as (table, page), the page-number box, the header
    and the rows of the table shown (with the shortening notes), the links
    of a table list, and the notes and messages."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.title = self.heading = self.lead = None
        self.where = []
        self.nav = []          # (rel, table as the link names it, page)
        self.box = []          # (hidden fields, max)
        self.header = []
        self.numeric = []      # whether each column is right-aligned as numbers
        self.rows = []
        self.row_numbers = []  # the number shown before each row
        self.marked = []       # the numbers of the rows marked
        self.more = []
        self.links = []        # (text, href) of the table list
        self.notes = []
        self.messages = []
        self.back = False
        self._text = None
        self._into = None
        self._in_body = False
        self._marking = False
        self._hidden = {}
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        css = attrs.get("class", "")
        if tag in ("title", "h1"):
            self._begin(tag)
        elif tag == "p" and css in ("lead", "note", "message"):
            self._begin(css)
        elif tag == "p" and css == "back":
            self.back = True
        elif tag == "span" and css == "where":
            self._begin("where")
        elif tag == "span" and css == "more":
            self._begin("more")
        elif tag == "tbody":
            self._in_body = True
        elif tag == "tr" and self._in_body:
            self.rows.append([])
            self._marking = css == "mark"
        elif tag == "th" and css == "rn":
            self._begin("number" if self._in_body else "corner")
        elif tag in ("td", "th"):
            if tag == "th":
                self.numeric.append(css == "num")
            self._begin("cell")
        elif tag == "form":
            self._hidden = {}
        elif tag == "input" and attrs.get("type") == "hidden":
            self._hidden[attrs["name"]] = attrs["value"]
        elif tag == "input" and attrs.get("name") == "page":
            self.box.append((dict(self._hidden), int(attrs["max"])))
        elif tag == "a" and "rel" in attrs:
            query = parse_qs(urlsplit(attrs["href"]).query)
            self.nav.append((attrs["rel"], query.get("table", [""])[0], int(query.get("page", query.get("from", ["0"]))[0])))
        elif tag == "a" and self._into == "cell" and self._in_body:
            self.links.append(attrs["href"])

    def handle_endtag(self, tag):
        if tag == "tbody":
            self._in_body = False
        if self._into is None:
            return
        kind, text = self._into, "".join(self._text)
        ends = {"title": "title", "h1": "h1", "lead": "p", "note": "p", "message": "p", "where": "span",
                "more": "span", "cell": ("td", "th"), "number": "th", "corner": "th"}
        if tag in ends[kind] if kind == "cell" else tag == ends[kind]:
            self._into = None
            if kind == "title":
                self.title = text
            elif kind == "h1":
                self.heading = text
            elif kind == "lead":
                self.lead = text
            elif kind == "note":
                self.notes.append(text)
            elif kind == "message":
                self.messages.append(text)
            elif kind == "number":
                self.row_numbers.append(int(text.replace(",", "")))
                if self._marking:
                    self.marked.append(self.row_numbers[-1])
            elif kind == "corner":
                pass
            elif kind == "where":
                self.where.append(text)
            elif kind == "more":
                self.more.append(text)
                self._into, self._text = "cell", self._cell_text + [text]
            elif self._in_body:
                self.rows[-1].append(text)
            else:
                self.header.append(text)

    def handle_data(self, data):
        if self._into is not None:
            self._text.append(data)

    def _begin(self, kind):
        if kind == "more":
            self._cell_text = self._text
        self._into, self._text = kind, []
