"""Browse the rows of CSV files as web pages, served from lorvex stores.

    python examples/table_browser.py examples/data/

At start-up each file is streamed into a store of its own, a page of rows
per entry (csv_tables.py); every request then asks one store for one page,
from as many threads as there are connections. browser_pages.py says what
each address shows; this file reads requests and writes answers, with every
resource a client can hold bounded, so that the browser can be left running:

- a request head must arrive whole within --head-timeout, and each answer
  be taken up within --write-timeout;
- at most --max-connections connections are open (each has a thread); one
  past that gets a 503 and is closed; when the process runs out of file
  descriptors all the same, accepting pauses and backs off instead of
  spinning;
- at most --workers pages are made or sent at once, each bounded by
  --rows-per-page and the widest row; a request past that gets a 503 with
  Retry-After;
- a request whose framing is in doubt (a body on a GET, Content-Length twice)
  gets a 400 and its connection is closed, so nothing in it is read as a
  further request.

Standard library only. Nothing in a request names or opens a file.
"""

import argparse
import email.utils
import errno
import os
import re
import selectors
import signal
import socket
import sys
import threading
import time
import traceback
from urllib.parse import urlsplit

import browser_pages
from csv_tables import Refusal, add_reading_options, escaped, load_tables, plural, whole_number_from

PROG = "table_browser"
HEAD_LIMIT = 32 * 1024
REQUEST_LINE_LIMIT = 8 * 1024
HEADER_COUNT_LIMIT = 100
# Kept free under the descriptor limit: standard streams, the listening
# socket, the selector, and connections being turned away.
DESCRIPTORS_KEPT = 32
TURNED_AWAY_KEPT = 16
DEFAULT_MAX_CONNECTIONS = 1024
# How long Ctrl-C lets the pages being sent finish.
SHUTDOWN_GRACE_SECONDS = 1.0

TOKEN = re.compile(rb"[!#$%&'*+.^_`|~0-9A-Za-z-]+")
HEAD_END = re.compile(rb"\r?\n\r?\n")
VERSION = re.compile(r"HTTP/[0-9]\.[0-9]")
# Request bytes as a log shows them: printable ASCII as it is, every other
# byte (and the backslash) as \xNN, so that a log line is one line of plain
# text whatever a client sends.
_LOGGED_BYTES = [chr(b) if 0x20 <= b < 0x7F and b != 0x5C else "\\x%02x" % b for b in range(256)]


def logged(raw):
    return "".join(_LOGGED_BYTES[b] for b in raw)


class BadRequest(Exception):
    """A request answered with an error status and its connection closed."""

    def __init__(self, status, line):
        super().__init__(line)
        self.status = status


class Request:
    __slots__ = ("raw_line", "method", "target", "version", "headers", "keep_alive", "has_body")


def parse_head(head):
    """A Request from the bytes of a request head (its blank line left off).
    Anything that leaves the framing in doubt raises BadRequest."""
    lines = [line[:-1] if line.endswith(b"\r") else line for line in head.split(b"\n")]
    request = Request()
    request.raw_line = lines[0]
    parts = lines[0].split(b" ")
    if len(parts) != 3 or not TOKEN.fullmatch(parts[0]) or not parts[1]:
        raise BadRequest(400, "the request line is not METHOD TARGET HTTP/1.x")
    request.method, request.target, request.version = (part.decode("latin-1") for part in parts)
    if request.version not in ("HTTP/1.0", "HTTP/1.1"):
        if VERSION.fullmatch(request.version):
            raise BadRequest(505, "HTTP version %s is not served: use HTTP/1.1" % request.version)
        raise BadRequest(400, "the request line is not METHOD TARGET HTTP/1.x")
    if len(lines) - 1 > HEADER_COUNT_LIMIT:
        raise BadRequest(431, "more than %d header lines" % HEADER_COUNT_LIMIT)
    headers = []
    for line in lines[1:]:
        name, colon, value = line.partition(b":")
        # A name with space before its colon, or a line folded onto the one
        # before, is read differently by different servers: refused.
        if not colon or not TOKEN.fullmatch(name):
            raise BadRequest(400, "a header line is not NAME: VALUE")
        headers.append((name.decode("ascii").lower(), value.strip(b" \t").decode("latin-1")))
    request.headers = headers

    lengths = [value for name, value in headers if name == "content-length"]
    chunked = any(name == "transfer-encoding" for name, _ in headers)
    if len(lengths) > 1 or any("," in value for value in lengths):
        raise BadRequest(400, "Content-Length is given more than once")
    if lengths and not (lengths[0].isascii() and lengths[0].isdigit()):
        raise BadRequest(400, "Content-Length is not a number")
    if lengths and chunked:
        raise BadRequest(400, "both Content-Length and Transfer-Encoding are given")
    request.has_body = chunked or bool(lengths and lengths[0].strip("0"))
    if request.has_body and request.method in ("GET", "HEAD"):
        raise BadRequest(400, "a %s request has no body" % request.method)
    tokens = {token.strip().lower() for name, value in headers if name == "connection" for token in value.split(",")}
    if request.version == "HTTP/1.1":
        request.keep_alive = "close" not in tokens
    else:
        request.keep_alive = "keep-alive" in tokens
    # A body is never read, so nothing after it can be told from it.
    request.keep_alive = request.keep_alive and not request.has_body
    return request


def split_target(target):
    """(path, query) of a request target: a path, or an absolute URL."""
    if target.startswith("/"):
        path, _, query = target.partition("?")
        return path, query.partition("#")[0]
    if target.lower().startswith(("http://", "https://")):
        try:
            url = urlsplit(target)
        except ValueError:  # a malformed host, such as an unclosed [
            raise BadRequest(400, "the request target is not a URL") from None
        return url.path or "/", url.query
    raise BadRequest(400, "the request target is not a path")


class Connection:
    """One client connection, on a thread of its own: requests are read and
    answered in turn until the client closes, stops in doubt, or keeps quiet
    past the head deadline."""

    def __init__(self, server, sock, address):
        self.server = server
        self.sock = sock
        self.address = address[0] if isinstance(address, tuple) else str(address)
        self.buffer = bytearray()

    def run(self):
        try:
            while self.serve_one():
                pass
        except (OSError, socket.timeout):
            pass  # a client that goes away or stalls mid-answer is normal on a network
        except Exception:
            # A fault of this program: the connection ends, the operator is told.
            say("%s: error on a connection from %s:\n%s" % (PROG, self.address, traceback.format_exc()))
        finally:
            self.server.forget(self)
            self.sock.close()

    def read_head(self):
        """The next request head, None if the client closed or kept quiet
        before starting one. The whole head, not each read, has one deadline."""
        deadline = time.monotonic() + self.server.head_timeout
        # Where the search for the head's end goes on from, so that a head
        # sent a byte at a time is not searched again from its start each time.
        searched = 0
        while True:
            if searched == 0:
                while self.buffer[:1] in (b"\r", b"\n"):  # blank lines before a request are skipped
                    del self.buffer[:1]
            newline = self.buffer.find(b"\n", 0, REQUEST_LINE_LIMIT + 2)
            if (newline < 0 and len(self.buffer) > REQUEST_LINE_LIMIT) or newline > REQUEST_LINE_LIMIT:
                raise BadRequest(414, "the request line is longer than %d bytes" % REQUEST_LINE_LIMIT)
            end = HEAD_END.search(self.buffer, max(0, searched - 3))
            if end is not None and end.start() <= HEAD_LIMIT:
                head = bytes(self.buffer[:end.start()])
                del self.buffer[:end.end()]
                return head
            searched = len(self.buffer) if newline >= 0 else 0
            if len(self.buffer) > HEAD_LIMIT:
                raise BadRequest(431, "the request head is longer than %d bytes" % HEAD_LIMIT)
            left = deadline - time.monotonic()
            if left <= 0:
                if self.buffer:
                    raise BadRequest(408, "the request head did not arrive within %g s" % self.server.head_timeout)
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            if not data:
                return None
            self.buffer += data

    def serve_one(self):
        """Read and answer one request; whether the connection goes on."""
        head = None
        try:
            head = self.read_head()
            if head is None:
                return False
            request = parse_head(head)
            path, query = split_target(request.target)
        except BadRequest as refusal:
            raw = head.split(b"\n", 1)[0].rstrip(b"\r") if head is not None else bytes(self.buffer[:200])
            self.send(None, refusal.status, browser_pages.error(refusal.status, str(refusal)), raw)
            return False
        with self.server.in_flight:
            return self.answer(request, path, query)

    def answer(self, request, path, query):
        send_body = request.method != "HEAD"
        if request.method not in ("GET", "HEAD"):
            page = browser_pages.error(405, "method %s is not allowed: use GET" % escaped(request.method))
            return self.send(request, 405, page, extra=[("Allow", "GET, HEAD")])
        page = browser_pages.answer(self.server.tables, path, query, self.server.cell_chars)
        if page.status != 200 or not send_body:
            return self.send(request, page.status, page, send_body=send_body)
        workers = self.server.workers
        if not workers.acquire(blocking=False):
            busy = browser_pages.error(503, "busy: %s being made at once; try again in a second"
                                       % plural(self.server.worker_count, "page"), path.startswith("/api/"))
            return self.send(request, 503, busy, extra=[("Retry-After", "1")])
        try:
            try:
                body = page.make()
            except Exception:
                # A fault of this program, not of the request: the client gets
                # an answer all the same, the operator the whole story.
                say("%s: error answering %s:\n%s" % (PROG, logged(request.raw_line[:200]), traceback.format_exc()))
                failed = browser_pages.error(500, "internal error: the page could not be made",
                                             path.startswith("/api/"))
                return self.send(request, 500, failed)
            return self.send(request, 200, page, body=body)
        finally:
            workers.release()

    def send(self, request, status, page, raw=None, send_body=True, body=None, extra=()):
        """Write one answer within the write deadline; whether the connection
        goes on. Error bodies are small and made here; a page's body comes
        made, under a worker."""
        keep_alive = request is not None and request.keep_alive
        if send_body and body is None:
            body = page.make()
        head = ["HTTP/1.1 %d %s" % (status, browser_pages.REASONS.get(status, "OK")),
                "Date: %s" % email.utils.formatdate(usegmt=True),
                "Server: lorvex-table-browser",
                "Content-Type: %s" % page.content_type,
                "X-Content-Type-Options: nosniff",
                "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; form-action 'self'",
                "Referrer-Policy: no-referrer"]
        if body is not None:
            head.append("Content-Length: %d" % len(body))
        head.extend("%s: %s" % field for field in extra)
        if not keep_alive:
            head.append("Connection: close")
        elif request.version == "HTTP/1.0":
            head.append("Connection: keep-alive")
        data = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + (body if send_body else b"")
        self.server.log(self.address, request.raw_line if request is not None else raw, status)
        self.sock.settimeout(self.server.write_timeout)
        self.sock.sendall(data)
        return keep_alive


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


_BUSY_BODY = b"too many connections are open; try again shortly\n"
BUSY = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        b"Retry-After: 1\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % len(_BUSY_BODY)) + _BUSY_BODY


class Server:
    """The listening socket and the accept loop, in the thread that calls
    serve(); each connection it takes gets a thread."""

    def __init__(self, host, port, tables, *, workers, max_connections, head_timeout=10.0, write_timeout=30.0,
                 cell_chars=browser_pages.DEFAULT_CELL_CHARS, quiet=False):
        self.tables = tables
        self.worker_count = workers
        self.workers = threading.BoundedSemaphore(workers)
        self.max_connections = max_connections
        self.head_timeout = head_timeout
        self.write_timeout = write_timeout
        self.cell_chars = cell_chars
        self.quiet = quiet
        self.in_flight = InFlight()
        self.connections = set()
        self.lock = threading.Lock()
        self.turned_away = []  # (when to close, socket)
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        try:
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.listener.bind((host, port))
            self.listener.listen(128)
            self.listener.setblocking(False)
        except BaseException:
            self.listener.close()
            raise
        self.port = self.listener.getsockname()[1]

    def log(self, address, raw_line, status):
        if not self.quiet:
            when = time.strftime("%d/%b/%Y %H:%M:%S")
            say('%s - - [%s] "%s" %d -\n' % (address, when, logged(raw_line or b""), status))

    def forget(self, connection):
        with self.lock:
            self.connections.discard(connection)

    def serve(self, stopping):
        """Accept connections until stopping() is true."""
        backoff = 0.0
        with selectors.DefaultSelector() as selector:
            selector.register(self.listener, selectors.EVENT_READ)
            while not stopping():
                self.close_turned_away(time.monotonic())
                if backoff:
                    time.sleep(backoff)
                if not selector.select(0.1):
                    continue
                try:
                    sock, address = self.listener.accept()
                except (BlockingIOError, InterruptedError, ConnectionAbortedError):
                    continue
                except OSError as exc:
                    if exc.errno not in (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM):
                        raise
                    # The connection waits in the listen queue until a
                    # descriptor is free; until then, look again less and less
                    # often, from a twentieth of a second to one second.
                    if not backoff:
                        note("out of file descriptors with %d connections open: new connections wait "
                             "until one closes" % len(self.connections))
                    self.close_turned_away(float("inf"))
                    backoff = min(1.0, backoff * 2 or 0.05)
                    continue
                backoff = 0.0
                self.take(sock, address)

    def take(self, sock, address):
        with self.lock:
            full = len(self.connections) >= self.max_connections
        if full:
            # Answered without reading the request, then closed a moment
            # later, so that the client reads the answer before the close.
            try:
                sock.setblocking(False)
                sock.send(BUSY)
                sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            self.turned_away.append((time.monotonic() + 0.5, sock))
            if len(self.turned_away) > TURNED_AWAY_KEPT:
                self.turned_away.pop(0)[1].close()
            return
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        connection = Connection(self, sock, address)
        with self.lock:
            self.connections.add(connection)
        try:
            threading.Thread(target=connection.run, name="connection", daemon=True).start()
        except RuntimeError:  # no thread to be had: the client is closed, not left waiting
            self.forget(connection)
            sock.close()

    def close_turned_away(self, now):
        while self.turned_away and self.turned_away[0][0] <= now:
            self.turned_away.pop(0)[1].close()

    def close(self, grace, interrupted):
        """Stop: no new connections, the answers being sent may finish within
        `grace` seconds (or until interrupted()), then every connection is
        shut."""
        self.listener.close()
        self.close_turned_away(float("inf"))
        deadline = time.monotonic() + grace
        while not interrupted() and not self.in_flight.wait_idle(0.1) and time.monotonic() < deadline:
            pass
        with self.lock:
            open_now = list(self.connections)
        for connection in open_now:
            try:
                connection.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def say(text):
    """Standard error, flushed: a log file is read while the browser runs."""
    sys.stderr.write(text)
    sys.stderr.flush()


def note(line):
    say("%s: %s\n" % (PROG, line))


# --- command line ------------------------------------------------------------

def port_number(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a port number" % text) from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("%s is not a port number (0 to 65535)" % text)
    return value


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number of seconds" % text) from None
    if not 0 < value <= 3600:
        raise argparse.ArgumentTypeError("%s is not from 0 to 3600 seconds" % text)
    return value


def descriptor_limit():
    try:
        import resource
    except ImportError:  # not on this system: nothing to keep below
        return None
    soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    return None if soft == resource.RLIM_INFINITY else soft


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Serve the rows of CSV files as web pages, a page of rows at a time from lorvex stores: "
                    "/ lists the tables, /table?table=T&page=P shows a page, /api/tables and "
                    "/api/page?table=T&page=P give the same as JSON.")
    parser.add_argument("paths", nargs="+", metavar="FILE_OR_FOLDER",
                        help="CSV files, each one table, in the order given; a folder adds its *.csv files "
                             "in name order")
    parser.add_argument("--host", default="127.0.0.1", metavar="H",
                        help="address to listen on (default: 127.0.0.1, loopback only, so that no other "
                             "machine can reach it; give 0.0.0.0 or :: to serve the network)")
    parser.add_argument("--port", type=port_number, default=8000, metavar="P",
                        help="port to listen on (default: 8000; 0 picks a free one)")
    add_reading_options(parser)
    cores = os.cpu_count() or 1
    parser.add_argument("--workers", type=whole_number_from(1, 4096), default=2 * cores, metavar="W",
                        help="pages made or sent at once; a request past that gets a 503 (default: 2 x cores, "
                             "%d here)" % (2 * cores))
    parser.add_argument("--max-connections", type=whole_number_from(1, 10 ** 6), default=None, metavar="C",
                        help="connections open at once; one past that gets a 503 (default: %d, or less to stay "
                             "%d under the descriptor limit)" % (DEFAULT_MAX_CONNECTIONS, DESCRIPTORS_KEPT))
    parser.add_argument("--head-timeout", type=seconds, default=10.0, metavar="S",
                        help="seconds a request head may take to arrive whole, and a kept-alive connection "
                             "may wait for its next request (default: 10)")
    parser.add_argument("--write-timeout", type=seconds, default=30.0, metavar="S",
                        help="seconds an answer may take to be sent (default: 30)")
    parser.add_argument("--cell-chars", type=whole_number_from(1, 10 ** 7), default=browser_pages.DEFAULT_CELL_CHARS,
                        metavar="N", help="characters of a cell shown on an HTML page; the JSON gives it whole "
                                          "(default: %d)" % browser_pages.DEFAULT_CELL_CHARS)
    parser.add_argument("--quiet", action="store_true", help="do not log each request to standard error")
    return parser.parse_args(argv)


def connection_cap(asked):
    limit = descriptor_limit()
    room = None if limit is None else max(1, limit - DESCRIPTORS_KEPT)
    if asked is None:
        return DEFAULT_MAX_CONNECTIONS if room is None else min(DEFAULT_MAX_CONNECTIONS, room)
    if room is not None and asked > room:
        note("--max-connections %d is more than the descriptor limit (%d) leaves room for (%d): "
             "past that, new connections wait until one closes" % (asked, limit, room))
    return asked


def url_host(host):
    return "[%s]" % host if ":" in host else host


def main(argv=None):
    args = parse_arguments(argv)
    # Ctrl-C stops the server even when a script started it in the
    # background, which a shell does with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        started = time.monotonic()
        tables = load_tables(args.paths, args.rows_per_page, args.encoding, args.delimiter, args.follow_links, note)
        cap = connection_cap(args.max_connections)
        try:
            server = Server(args.host, args.port, tables, workers=args.workers, max_connections=cap,
                            head_timeout=args.head_timeout, write_timeout=args.write_timeout,
                            cell_chars=args.cell_chars, quiet=args.quiet)
        except OSError as exc:
            raise Refusal("cannot listen on %s port %d: %s" % (args.host, args.port, exc.strerror or exc)) from None
    except Refusal as refusal:
        print("%s: error: %s" % (PROG, refusal), file=sys.stderr)
        return 1
    except KeyboardInterrupt:  # Ctrl-C while loading
        return 0
    note("%s, %s, loaded in %.2f s; %s per page; at most %d pages made at once and %s" % (
        plural(len(tables), "table"), plural(sum(t.row_count for t in tables), "row"),
        time.monotonic() - started, plural(args.rows_per_page, "row"), args.workers,
        plural(cap, "connection")))
    # The signal only marks the stop; the loop looks at it between accepts,
    # where nothing is half done.
    stops = []
    signal.signal(signal.SIGINT, lambda signum, frame: stops.append(signum))
    print("serving %s on http://%s:%d/" % (plural(len(tables), "table"), url_host(args.host), server.port),
          flush=True)
    server.serve(lambda: bool(stops))
    server.quiet = True
    # The pages being sent may finish; a second Ctrl-C stops waiting.
    server.close(SHUTDOWN_GRACE_SECONDS, lambda: len(stops) > 1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
