"""examples/table_browser.py as a separate process, and what its pages say.

A browser is started on --port 0 with this interpreter and the lorvex module
that the test session imported; its first line gives the address. Requests
go through urllib with no proxy, so that nothing but loopback is asked.
"""

import csv
import re
import selectors
import signal
import subprocess
import sys
import urllib.error
import urllib.request
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

from child import example_env, interpreter_options

ROOT = Path(__file__).resolve().parents[2]
BROWSER = ROOT / "examples" / "table_browser.py"
SAMPLES_DIR = ROOT / "examples" / "data"
FIRST_LINE = re.compile(r"serving (\d+) tables? on (http://127\.0\.0\.1:(\d+)/)\n\Z")
# Generous: under the sanitizers everything runs several times slower.
START_SECONDS = 60
STOP_SECONDS = 10

_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def browser_argv(*args):
    return [sys.executable] + interpreter_options() + [str(BROWSER)] + [str(a) for a in args]


def fetch(url, method="GET", data=None):
    """(status, headers, body) of one request; error statuses included."""
    req = urllib.request.Request(url, method=method, data=data)
    try:
        with _opener.open(req, timeout=60) as answer:
            return answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as refusal:
        with refusal:
            return refusal.code, refusal.headers, refusal.read()


def run_browser(*args, timeout=60):
    """(status, stdout, stderr) of a browser run that is expected to end by itself."""
    done = subprocess.run(browser_argv(*args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=example_env(), timeout=timeout)
    return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


def _ignore_sigint():
    signal.signal(signal.SIGINT, signal.SIG_IGN)


class RunningBrowser:
    """A browser serving `paths`; its standard error goes to `log`."""

    def __init__(self, log, *paths, options=("--port", "0"), ignore_sigint=False):
        self.log_path = Path(log)
        with open(self.log_path, "wb") as log_file:
            self.process = subprocess.Popen(browser_argv(*options, *paths), stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=log_file, env=example_env(),
                                            preexec_fn=_ignore_sigint if ignore_sigint else None)
        try:
            self.first_line = self._first_line()
        except BaseException:
            self.process.kill()
            self.process.wait()
            self.process.stdout.close()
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

    def request(self, target, method="GET", data=None):
        """(status, headers, body) of one request; error statuses included."""
        return fetch(self.url(target), method, data)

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


def read_csv(path):
    with open(path, newline="", encoding="utf-8-sig") as stream:
        return list(csv.reader(stream))


def padded(rows):
    """Rows as an HTML table shows them: every row as wide as the widest."""
    width = max((len(row) for row in rows), default=0)
    return [list(row) + [""] * (width - len(row)) for row in rows]


class Page(HTMLParser):
    """What a person sees on an HTML page of the browser: the tables (name,
    rows or note), the position shown between the page links, the links of
    the navigation by their rel, the tables-per-page choices and the notes."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tables = []      # [name, rows, note]
        self.where = []
        self.nav = []         # (rel, page, per_page)
        self.choices = {}     # per_page -> page, for the choices that are links
        self.current_choice = None
        self.notes = []
        self._text = None
        self._into = None
        self._per_page_line = False
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        css = attrs.get("class", "")
        if tag == "section":
            self.tables.append([None, [], None])
        elif tag == "h2":
            self._begin("name")
        elif tag == "small" and self._into == "name":
            self._end()
        elif tag == "tr":
            self.tables[-1][1].append([])
        elif tag in ("td", "th"):
            self._begin("cell")
        elif tag == "span" and css == "where":
            self._begin("where")
        elif tag == "p" and css == "note":
            self._begin("note")
        elif tag == "p" and css == "per-page":
            self._per_page_line = True
        elif tag == "strong" and self._per_page_line:
            self._begin("current choice")
        elif tag == "a":
            query = parse_qs(urlsplit(attrs["href"]).query)
            target = int(query["page"][0]), int(query["per_page"][0])
            if self._per_page_line:
                self.choices[target[1]] = target[0]
            else:
                assert urlsplit(attrs["href"]).path == "/"
                self.nav.append((attrs["rel"],) + target)

    def handle_endtag(self, tag):
        if tag == "p":
            self._per_page_line = False
        if self._into is None:
            return
        kind, text = self._into, "".join(self._text)
        if (kind, tag) in (("name", "h2"), ("cell", "td"), ("cell", "th"), ("where", "span"),
                           ("note", "p"), ("current choice", "strong")):
            self._end()
            if kind == "name":
                self.tables[-1][0] = text
            elif kind == "cell":
                self.tables[-1][1][-1].append(text)
            elif kind == "where":
                self.where.append(text)
            elif kind == "current choice":
                self.current_choice = int(text)
            elif self.tables and self.tables[-1][2] is None and self.tables[-1][1] == []:
                self.tables[-1][2] = text
            else:
                self.notes.append(text)

    def handle_data(self, data):
        if self._into is not None:
            self._text.append(data)

    def _begin(self, kind):
        self._into, self._text = kind, []

    def _end(self):
        if self._into == "name":
            self.tables[-1][0] = "".join(self._text).rstrip()
        self._into = None
