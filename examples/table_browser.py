"""Browse CSV files as web pages, served from one lorvex store.

The files are read once, at start-up, into one lorvex.Database (each file
one entry); every request then asks the store for one page of tables, from
as many threads as there are connections:

    python examples/table_browser.py examples/data/

    GET /?page=P&per_page=N          the page as HTML (pages count from 1)
    GET /api/page?page=P&per_page=N  the same page as JSON

Standard library only. Nothing in a request names or opens a file.
"""

import argparse
import fnmatch
import html
import json
import os
import re
import signal
import socket
import socketserver
import sys
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlencode, urlsplit

import lorvex
from csv_tables import Unreadable, read_table
from native_report import native_report_held
from page_words import past_end_text

PROG = "table_browser"
PAGE_MAX = 2 ** 63
PER_PAGE_MAX = 1000
DEFAULT_PER_PAGE = 2
PER_PAGE_CHOICES = (1, 2, 5, 10, 20, 50)
# How long Ctrl-C lets the requests already being answered finish.
SHUTDOWN_GRACE_SECONDS = 1.0


class Refusal(Exception):
    """A start-up problem the user can fix, reported in one line with exit status 1."""


class BadParameter(Exception):
    """A query parameter that is not usable: HTTP 400."""


class PastTheEnd(Exception):
    """A page after the last one: HTTP 404."""


# --- loading -----------------------------------------------------------------

def table_files(paths):
    """The CSV files to load, in order: a file as given, a folder as its
    *.csv files in name order (hidden ones left out, as the shell does)."""
    for path in paths:
        if os.path.isdir(path):
            try:
                names = sorted(os.listdir(path))
            except OSError as exc:
                raise Refusal("cannot read folder %s: %s" % (path, exc.strerror or exc)) from None
            for name in names:
                full = os.path.join(path, name)
                if fnmatch.fnmatchcase(name, "*.csv") and not name.startswith(".") and os.path.isfile(full):
                    yield full
        else:
            yield path


def load(paths):
    """A store with one entry per file, and the files' names in the same order."""
    db = lorvex.Database()
    names = []
    for path in table_files(paths):
        try:
            rows = read_table(path)
        except Unreadable as exc:
            raise Refusal(str(exc)) from None
        db.insert_data(rows)
        names.append(os.path.basename(path))
    return db, names


def panic_class():
    """lorvex's panic exception class. It is not exported, so it is taken from
    a caught instance: page 1 of an empty store starts past its end."""
    with native_report_held():
        try:
            lorvex.Database().get_show_data(1, 1)
        except BaseException as failure:  # noqa: B036 - the panic derives from BaseException
            # The panic is not an Exception; KeyboardInterrupt and SystemExit
            # are not it either.
            if isinstance(failure, (Exception, KeyboardInterrupt, SystemExit, GeneratorExit)):
                raise
            return type(failure)
    raise RuntimeError("lorvex did not refuse a page past the end of an empty store")


# --- pages -------------------------------------------------------------------

class Browser:
    """Pages of the tables in one store. The store is only read once loaded,
    so every request may use it at the same time as the others."""

    def __init__(self, db, names, panic):
        self.db = db
        self.names = list(names)
        self.panic = panic

    def page_count(self, per_page):
        return max(1, -(-len(self.names) // per_page))

    def past_end(self, page, per_page):
        return past_end_text(page, len(self.names), per_page, self.page_count(per_page))

    def page(self, page, per_page):
        """[(index, name, rows)] of the tables on page `page` (from 1)."""
        if page > self.page_count(per_page):
            raise PastTheEnd(self.past_end(page, per_page))
        if not self.names:
            return []
        try:
            tables = self.db.get_show_data(page - 1, per_page)
        except BaseException as failure:  # noqa: B036 - narrowed to the panic class just below
            # A page past the end is refused by lorvex with its panic
            # exception, which is not an Exception; everything else
            # (KeyboardInterrupt and SystemExit among them) goes on up.
            if not isinstance(failure, self.panic):
                raise
            raise PastTheEnd("%s (lorvex: %s)" % (self.past_end(page, per_page), failure)) from None
        start = (page - 1) * per_page
        return [(start + i, self.names[start + i], rows) for i, rows in enumerate(tables)]


WHOLE_NUMBER = re.compile(r"[+-]?[0-9]+")


def whole_number(given, name, default, largest):
    if name not in given:
        return default
    text = given[name]
    wanted = "a whole number from 1 to %d" % largest
    if text == "":
        raise BadParameter("%s has no value: give %s" % (name, wanted))
    shown = text if len(text) <= 40 else text[:37] + "..."
    # Digits are counted before converting, so that a very long number costs
    # nothing and never meets the interpreter's limit on digits.
    if not WHOLE_NUMBER.fullmatch(text) or len(text.lstrip("+-").lstrip("0")) > len(str(largest)):
        raise BadParameter("%s must be %s, not %r" % (name, wanted, shown))
    value = int(text)
    if not 1 <= value <= largest:
        raise BadParameter("%s must be %s, not %r" % (name, wanted, shown))
    return value


def read_query(query):
    """(page, per_page) from a query string."""
    given = {}
    for name, value in parse_qsl(query, keep_blank_values=True):
        if name in ("page", "per_page"):
            if name in given:
                raise BadParameter("%s is given more than once" % name)
            given[name] = value
    return (whole_number(given, "page", 1, PAGE_MAX),
            whole_number(given, "per_page", DEFAULT_PER_PAGE, PER_PAGE_MAX))


# --- HTML --------------------------------------------------------------------

STYLE = """
body{margin:0;background:#f4f5f7;color:#1c2331;
  font:16px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif}
main{max-width:62rem;margin:0 auto;padding:.75rem 1rem 2rem}
h1{font-size:1.4rem;margin:.5rem 0 .1rem}
.lead{margin:0;color:#566074}
nav,.per-page{display:flex;flex-wrap:wrap;align-items:center;gap:.4rem;margin:.8rem 0}
nav a,nav .off,.per-page a,.per-page strong{padding:.3rem .7rem;border:1px solid #c9d0dc;border-radius:.4rem;
  background:#fff;text-decoration:none}
nav a,.per-page a{color:#1a4fd0}
nav .off{color:#a4aab6}
nav .where{font-weight:600;padding:0 .4rem}
.per-page strong{background:#1a4fd0;border-color:#1a4fd0;color:#fff}
section{background:#fff;border:1px solid #dce1e9;border-radius:.5rem;margin:1rem 0;padding:.75rem 1rem}
h2{font-size:1.1rem;margin:0 0 .5rem;overflow-wrap:anywhere}
h2 small{font-weight:normal;color:#566074;font-size:.85rem;margin-left:.4rem}
.scroll{overflow-x:auto}
table{border-collapse:collapse}
th,td{padding:.3rem .75rem;text-align:left;border-bottom:1px solid #e4e8ee;vertical-align:top}
th{background:#eef1f6;white-space:nowrap}
th.num,td.num{text-align:right;font-variant-numeric:tabular-nums}
tbody tr:nth-child(even){background:#f8f9fb}
.note{margin:.25rem 0;color:#566074;font-style:italic}
@media (max-width:30rem){main{padding:.5rem .6rem 1.5rem}section{padding:.6rem}th,td{padding:.25rem .5rem}}
"""

NUMBER = re.compile(r"[-+]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][-+]?[0-9]+)?")


def escape(text):
    return html.escape(text, quote=True)


def page_href(page, per_page):
    return escape("/?" + urlencode({"page": page, "per_page": per_page}))


def render_table(index, count, name, rows):
    out = ['<section>', '<h2>%s <small>table %d of %d</small></h2>' % (escape(name), index + 1, count)]
    width = max((len(row) for row in rows), default=0)
    if not rows:
        out.append('<p class="note">(empty file)</p>')
    elif width == 0:
        out.append('<p class="note">(%d empty %s)</p>' % (len(rows), "row" if len(rows) == 1 else "rows"))
    else:
        rows = [list(row) + [""] * (width - len(row)) for row in rows]
        body = rows[1:]
        numeric = [any(row[c] for row in body) and all(NUMBER.fullmatch(row[c]) for row in body if row[c])
                   for c in range(width)]
        out.append('<div class="scroll"><table><thead><tr>')
        out.extend('<th scope="col" class="num">%s</th>' % escape(cell) if numeric[c] else
                   '<th scope="col">%s</th>' % escape(cell) for c, cell in enumerate(rows[0]))
        out.append('</tr></thead><tbody>')
        for row in body:
            out.append('<tr>')
            out.extend('<td class="num">%s</td>' % escape(cell) if numeric[c] else '<td>%s</td>' % escape(cell)
                       for c, cell in enumerate(row))
            out.append('</tr>')
        out.append('</tbody></table></div>')
    out.append('</section>')
    return out


def render_navigation(page, pages, per_page, label):
    def step(text, target, rel):
        if target is None:
            return '<span class="off">%s</span>' % text
        return '<a href="%s" rel="%s">%s</a>' % (page_href(target, per_page), rel, text)

    return ['<nav aria-label="%s">' % label,
            step("&laquo; first", 1 if page > 1 else None, "first"),
            step("&lsaquo; previous", page - 1 if page > 1 else None, "prev"),
            '<span class="where">page %d of %d</span>' % (page, pages),
            step("next &rsaquo;", page + 1 if page < pages else None, "next"),
            step("last &raquo;", pages if page < pages else None, "last"),
            '</nav>']


def render_per_page_choice(page, per_page):
    # Each choice opens the page that holds the first table shown now.
    first = (page - 1) * per_page
    out = ['<p class="per-page">tables per page']
    for choice in sorted(set(PER_PAGE_CHOICES) | {per_page}):
        if choice == per_page:
            out.append('<strong aria-current="true">%d</strong>' % choice)
        else:
            out.append('<a href="%s">%d</a>' % (page_href(first // choice + 1, choice), choice))
    out.append('</p>')
    return out


def render_page(browser, page, per_page, shown):
    count, pages = len(browser.names), browser.page_count(per_page)
    out = ['<!DOCTYPE html>', '<html lang="en">', '<head>', '<meta charset="utf-8">',
           '<meta name="viewport" content="width=device-width, initial-scale=1">',
           '<title>Tables, page %d of %d</title>' % (page, pages),
           '<style>%s</style>' % STYLE, '</head>', '<body>', '<main>',
           '<h1>Tables</h1>',
           '<p class="lead">%d %s from one lorvex store</p>' % (count, "table" if count == 1 else "tables")]
    out += render_navigation(page, pages, per_page, "pages")
    out += render_per_page_choice(page, per_page)
    if not shown:
        out.append('<p class="note">no tables</p>')
    for index, name, rows in shown:
        out += render_table(index, count, name, rows)
    if len(shown) > 1:
        out += render_navigation(page, pages, per_page, "pages, again")
    out += ['</main>', '</body>', '</html>', '']
    return "\n".join(out).encode("utf-8")


def render_json(browser, page, per_page, shown):
    document = {"page": page, "pages": browser.page_count(per_page), "per_page": per_page,
                "tables": [{"name": name, "rows": rows} for _, name, rows in shown]}
    return json.dumps(document, ensure_ascii=False).encode("utf-8")


# --- serving -----------------------------------------------------------------

HTML_TYPE = "text/html; charset=utf-8"
JSON_TYPE = "application/json"
TEXT_TYPE = "text/plain; charset=utf-8"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive: a browser reuses its connections
    server_version = "lorvex-table-browser"
    timeout = 60  # an idle or stalled connection gives its thread back
    # The head and the body are written apart; with Nagle's algorithm on, the
    # body of every answer on a kept-alive connection would wait for the
    # client's delayed acknowledgement of the head (40 ms on Linux).
    disable_nagle_algorithm = True

    def do_GET(self):
        self.answer(send_body=True)

    def do_HEAD(self):
        self.answer(send_body=False)

    def __getattr__(self, name):
        # http.server looks up do_<METHOD>; every method but GET and HEAD is
        # refused alike, known to HTTP or not.
        if name.startswith("do_"):
            return self.refuse_method
        raise AttributeError(name)

    def refuse_method(self):
        self.send(405, TEXT_TYPE, b"method %s is not allowed: use GET\n" % self.command.encode("latin-1", "replace"))

    def answer(self, send_body):
        server = self.server
        with server.in_flight:
            url = urlsplit(self.path)
            if url.path == "/":
                content_type, render = HTML_TYPE, render_page
            elif url.path == "/api/page":
                content_type, render = JSON_TYPE, render_json
            else:
                return self.fail(404, "no such page: %s (try / or /api/page)" % url.path[:200], send_body)
            try:
                page, per_page = read_query(url.query)
                body = render(server.browser, page, per_page, server.browser.page(page, per_page))
            except BadParameter as problem:
                return self.fail(400, str(problem), send_body, as_json=render is render_json)
            except PastTheEnd as problem:
                return self.fail(404, str(problem), send_body, as_json=render is render_json)
            except Exception:
                # A fault of this program, not of the request: the client gets
                # an answer all the same, the operator the whole story.
                sys.stderr.write("%s: error answering %s %s:\n%s" % (
                    PROG, self.command, self.path[:200], traceback.format_exc()))
                return self.fail(500, "internal error: the page could not be made", send_body,
                                 as_json=render is render_json)
            self.send(200, content_type, body, send_body)

    def fail(self, status, line, send_body, as_json=False):
        if as_json:
            self.send(status, JSON_TYPE, json.dumps({"error": line}).encode("utf-8"), send_body)
        else:
            self.send(status, TEXT_TYPE, (line + "\n").encode("utf-8"), send_body)

    def send(self, status, content_type, body, send_body=True):
        # A request body is never read, so the connection cannot carry
        # another request after one.
        if self.headers.get("Content-Length") not in (None, "0") or "Transfer-Encoding" in self.headers:
            self.close_connection = True
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'")
        self.send_header("Referrer-Policy", "no-referrer")
        if status == 405:
            self.send_header("Allow", "GET, HEAD")
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if send_body:
            self.wfile.write(body)

    def log_message(self, format, *args):
        if not self.server.quiet:
            super().log_message(format, *args)


class InFlight:
    """Counts the requests being answered, so that a stop can wait for them."""

    def __init__(self):
        self._count = 0
        self._idle = threading.Condition()

    def __enter__(self):
        with self._idle:
            self._count += 1

    def __exit__(self, *exc):
        with self._idle:
            self._count -= 1
            if self._count == 0:
                self._idle.notify_all()

    def wait_idle(self, timeout):
        with self._idle:
            return self._idle.wait_for(lambda: self._count == 0, timeout)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128  # a burst of new connections is queued, not dropped

    def __init__(self, host, port, browser, quiet):
        if ":" in host:
            self.address_family = socket.AF_INET6
        self.browser = browser
        self.quiet = quiet
        self.in_flight = InFlight()
        super().__init__((host, port), Handler)

    def server_bind(self):
        # HTTPServer's own would look the host's name up, which can wait on
        # DNS; the name is not used here.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def handle_error(self, request, client_address):
        # A client that goes away or stalls mid-answer is normal on a network.
        if isinstance(sys.exc_info()[1], (ConnectionError, socket.timeout)):
            return
        super().handle_error(request, client_address)


def serve(server):
    """Serve until Ctrl-C (SIGINT). The server runs on a thread of its own;
    the signal only marks the stop here, where nothing holds a lock, so no
    KeyboardInterrupt can land half-way through starting that thread,
    accepting a connection or answering one."""
    stops = []
    signal.signal(signal.SIGINT, lambda signum, frame: stops.append(signum))
    # Polled often, so that a stop takes a tenth of a second, not half of one.
    runner = threading.Thread(target=server.serve_forever, args=(0.1,), name="serve", daemon=True)
    runner.start()
    while not stops and runner.is_alive():
        time.sleep(0.1)
    server.quiet = True
    server.shutdown()
    runner.join()
    server.server_close()
    # The requests being answered may finish; a second Ctrl-C stops waiting.
    deadline = time.monotonic() + SHUTDOWN_GRACE_SECONDS
    while len(stops) < 2 and not server.in_flight.wait_idle(0.1) and time.monotonic() < deadline:
        pass


# --- command line ------------------------------------------------------------

def port_number(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a port number" % text) from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("%s is not a port number (0 to 65535)" % text)
    return value


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Serve CSV files as web pages of tables, read once into one lorvex store. "
                    "Pages: / (HTML) and /api/page (JSON), with ?page=P&per_page=N.",
    )
    parser.add_argument("paths", nargs="+", metavar="FILE_OR_FOLDER",
                        help="CSV files (UTF-8), each one table, in the order given; "
                             "a folder adds its *.csv files in name order")
    parser.add_argument("--host", default="127.0.0.1", metavar="H",
                        help="address to listen on (default: 127.0.0.1, loopback only, so that no other "
                             "machine can reach it; give 0.0.0.0 or :: to serve the network)")
    parser.add_argument("--port", type=port_number, default=8000, metavar="P",
                        help="port to listen on (default: 8000; 0 picks a free one)")
    parser.add_argument("--quiet", action="store_true", help="do not log each request to standard error")
    return parser.parse_args(argv)


def url_host(host):
    return "[%s]" % host if ":" in host else host


def main(argv=None):
    args = parse_arguments(argv)
    # Ctrl-C stops the server even when a script started it in the
    # background, which a shell does with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        db, names = load(args.paths)
        browser = Browser(db, names, panic_class())
        try:
            server = Server(args.host, args.port, browser, args.quiet)
        except OSError as exc:
            raise Refusal("cannot listen on %s port %d: %s" % (args.host, args.port, exc.strerror or exc)) from None
    except Refusal as refusal:
        print("%s: error: %s" % (PROG, refusal), file=sys.stderr)
        return 1
    except KeyboardInterrupt:  # Ctrl-C while loading
        return 0
    try:
        with server:
            print("serving %d %s on http://%s:%d/" % (len(names), "table" if len(names) == 1 else "tables",
                                                      url_host(args.host), server.server_address[1]), flush=True)
            serve(server)
    except KeyboardInterrupt:  # Ctrl-C before serving began
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
