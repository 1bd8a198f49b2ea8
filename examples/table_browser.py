"""Browse the rows of CSV files as web pages, served from lorvex stores.

    python examples/table_browser.py examples/data/

At start-up each file is streamed into a store of its own, a page of rows
per entry (csv_tables.py); every request then asks one store for one page.
browser_pages.py says what each address shows; this file is the ASGI
application that answers requests with those pages, run on uvicorn (HTTP/1.1
parsed by httptools, or by h11 where httptools has no wheel). What the server
does not bound by itself is bounded here, so that the browser can be left
running:

- pages are made off the event loop by --workers threads (on a free-threaded
  interpreter, in parallel); a request that finds them busy waits in a queue
  of at most --queue requests, and only one past that gets a 503. A small
  page that reads nothing but its own rows (not sorted, not a search) is
  made on the event loop where threads would not make it sooner (Pages);
- a page, once made, no longer holds a thread: a client that reads slowly
  costs the memory of its answer, and the answers made and not yet sent are
  bounded by --memory (a request waits for room before its page is made);
- an answer must be taken up within --write-timeout, else its connection is
  closed; a request head must arrive whole within --head-timeout;
- at most --max-connections connections are open; one past that gets a 503;
- a request without one valid Host, or with a control character in a header
  value, gets a 400 (the parser refuses the rest of what is in doubt: a body
  whose length is given twice, a folded header line, a bare CR).

Nothing in a request names or opens a file.
"""

import argparse
import asyncio
import collections
import concurrent.futures
import contextlib
import errno
import gc
import logging
import os
import re
import signal
import socket
import sys
import threading
import time
import traceback
from urllib.parse import urlsplit

import uvicorn

import browser_pages
from csv_tables import Refusal, add_reading_options, load_progress, load_tables, plural, say, whole_number_from

PROG = "table_browser"
# Kept free under the descriptor limit: standard streams, the listening
# socket, the event loop's own, and the page-making threads' nothing.
DESCRIPTORS_KEPT = 32
DEFAULT_MAX_CONNECTIONS = 1024
DEFAULT_QUEUE = 1000
HEAD_LIMIT = 32 * 1024
DEFAULT_MEMORY_MB = 256
# The most an answer made on the event loop is reckoned to cost (Pages): a
# page whose rows took up to 8 KiB in the file, which takes the loop 0.25 ms
# for 50 rows of plain text and at worst (every character a control, shown
# escaped) about 3 ms.
INLINE_BYTES = browser_pages.SMALL_PAGE_BYTES + 8 * 1024 * browser_pages.BYTES_PER_FILE_BYTE
# How long Ctrl-C lets the pages being sent finish.
SHUTDOWN_GRACE_SECONDS = 1
SECURITY_HEADERS = [
    (b"x-content-type-options", b"nosniff"),
    # The pages' one script is the browser's own file, served from here.
    (b"content-security-policy",
     b"default-src 'none'; style-src 'unsafe-inline'; script-src 'self'; form-action 'self'"),
    (b"referrer-policy", b"no-referrer"),
]
# A Host header: a name, an IPv4 address or a bracketed IPv6 one, and an
# optional port (RFC 9110 7.2, RFC 3986 3.2.2).
HOST = re.compile(r"(?:[A-Za-z0-9._~!$&'()*+,;=%-]*|\[[0-9A-Fa-f:.]+\])(?::[0-9]*)?\Z")
# Header values may hold neither NUL nor CR nor LF (RFC 9110 5.5): a proxy in
# front could split or cut the line where this server did not.
BAD_VALUE = re.compile(rb"[\x00\r\n]")
# Request bytes as a log shows them: printable ASCII as it is, every other
# byte (and the backslash) as \xNN, so that a log line is one line of plain
# text whatever a client sends.
_LOGGED_BYTES = [chr(b) if 0x20 <= b < 0x7F and b != 0x5C else "\\x%02x" % b for b in range(256)]


def logged(raw):
    return "".join(_LOGGED_BYTES[b] for b in raw)


def note(line):
    say("%s: %s\n" % (PROG, line))


class Busy(Exception):
    """More requests wait for a page than the queue holds."""


class WriteTimeout(Exception):
    """A client took up an answer too slowly: its connection is closed."""


class Pages:
    """The page-making threads, the queue in front of them and the memory of
    the answers made and not yet sent. Everything but the threads' work runs
    on the event loop, so the counts need no lock.

    Where the interpreter has its lock on, threads make no page sooner than
    the event loop would, and handing a page to one and back costs more
    than making a small one: there, an answer marked `inline` whose cost is
    at most INLINE_BYTES is made on the event loop (a page of 50 rows takes
    well under a millisecond), within the same memory bound. Without the
    lock the threads make pages beside the loop, which is then free to
    read and write (at 200 clients that served more pages than making
    small ones on the loop whenever no thread was busy)."""

    def __init__(self, workers, queue, memory, inline=None):
        self.workers = workers
        self.executor = concurrent.futures.ThreadPoolExecutor(workers, thread_name_prefix="page")
        self.limit = workers + queue
        self.memory = memory
        self.inline = gil_enabled() if inline is None else inline
        self.waiting = 0       # requests queued or being made in the threads
        self.held = 0          # bytes reserved for answers made or being made
        self.room = collections.deque()  # [cost, future] of the requests waiting for room, in order

    async def make(self, make, cost, inline=False):
        """The body from `make()`, once there is room, on the event loop if
        `inline` allows it, else on a page thread: (body, the bytes reserved
        for it, to give back with release())."""
        # A page larger than the whole budget waits for it all, and then is
        # made alone.
        cost = min(cost, self.memory)
        if inline and self.inline and cost <= INLINE_BYTES and self.held + cost <= self.memory:
            self.held += cost
            try:
                return make(), cost
            except BaseException:
                self.release(cost)
                raise
        if self.waiting >= self.limit:
            raise Busy()
        self.waiting += 1
        try:
            await self.reserve(cost)
            try:
                return await asyncio.wrap_future(self.executor.submit(make)), cost
            except BaseException:
                self.release(cost)
                raise
        finally:
            self.waiting -= 1

    async def reserve(self, cost):
        if self.held + cost <= self.memory:
            self.held += cost
            return
        waiter = [cost, asyncio.get_running_loop().create_future()]
        self.room.append(waiter)
        try:
            await waiter[1]
        except BaseException:
            if waiter[1].done() and not waiter[1].cancelled():
                self.release(cost)  # given room, and gone before it was used
            else:
                self.room.remove(waiter)
            raise

    def release(self, cost):
        """Gives back `cost` bytes, and room to those waiting that now fit,
        in the order they came."""
        self.held -= cost
        for waiter in list(self.room):
            if self.held >= self.memory:
                break
            # A request cancelled while it waits leaves the queue itself,
            # once it runs again.
            if not waiter[1].cancelled() and self.held + waiter[0] <= self.memory:
                self.room.remove(waiter)
                self.held += waiter[0]
                waiter[1].set_result(None)


def gil_enabled():
    return getattr(sys, "_is_gil_enabled", lambda: True)()


class Browser:
    """The ASGI application: one page per request, from the tables."""

    def __init__(self, tables, *, workers, queue=DEFAULT_QUEUE, memory=DEFAULT_MEMORY_MB << 20,
                 write_timeout=30.0, cell_chars=browser_pages.DEFAULT_CELL_CHARS, quiet=False, inline=None):
        self.tables = tables
        self.pages = Pages(workers, queue, memory, inline)
        self.write_timeout = write_timeout
        self.cell_chars = cell_chars
        self.quiet = quiet

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            return
        status = await self.answer(scope, receive, send)
        self.log(scope, status)

    async def answer(self, scope, receive, send):
        path = scope["path"]
        refusal = self.refusal(scope)
        if refusal is not None:
            status, line = refusal
            page = browser_pages.error(status, line, path.startswith("/api/"))
            return await self.send(send, scope, status, page, close=True)
        if not path.startswith("/"):
            # An absolute URL as the target (h11 hands it on as it came;
            # httptools gives its path): the path is what is served.
            path = urlsplit(path).path or "/"
        as_json = path.startswith("/api/")
        method = scope["method"]
        if method not in ("GET", "HEAD"):
            page = browser_pages.error(405, "method %s is not allowed: use GET" % logged(method.encode()[:40]))
            return await self.send(send, scope, 405, page, extra=[(b"allow", b"GET, HEAD")])
        page = browser_pages.answer(self.tables, path, scope["query_string"].decode("latin-1"), self.cell_chars)
        if page.status != 200 or method == "HEAD":
            return await self.send(send, scope, page.status, page)
        if page.stream is not None:
            return await self.stream(receive, send, scope, page)
        try:
            body, cost = await self.pages.make(page.make, page.cost, page.inline)
        except Busy:
            busy = browser_pages.error(503, "busy: %s waiting for %s; try again in a second" % (
                plural(self.pages.waiting, "request"), plural(self.pages.workers, "page thread")), as_json)
            return await self.send(send, scope, 503, busy, extra=[(b"retry-after", b"1")])
        except browser_pages.TooBig as problem:
            # A sort found past its memory while its order was made.
            return await self.send(send, scope, 413, browser_pages.error(413, str(problem), as_json))
        except Exception:
            # A fault of this program, not of the request: the client gets an
            # answer all the same, the operator the whole story.
            note("error answering %s:\n%s" % (request_line(scope), traceback.format_exc().rstrip("\n")))
            failed = browser_pages.error(500, "internal error: the page could not be made", as_json)
            return await self.send(send, scope, 500, failed)
        try:
            return await self.send(send, scope, 200, page, body=body)
        finally:
            self.pages.release(cost)

    def refusal(self, scope):
        """(status, why) the request's head is refused, or None. The parsers
        differ in what they let through (h11 takes a head of any size that
        arrives whole, and a Content-Length list); the rules here are the
        same under both."""
        if scope["http_version"] not in ("1.0", "1.1"):
            return 505, "HTTP version %s is not served: use HTTP/1.1" % logged(scope["http_version"].encode()[:20])
        size = len(scope.get("raw_path") or b"") + len(scope["query_string"]) + sum(
            len(name) + len(value) for name, value in scope["headers"])
        if size > HEAD_LIMIT:
            return 431, "the request head is longer than %d bytes" % HEAD_LIMIT
        names = [name for name, _ in scope["headers"]]
        if b"transfer-encoding" in names and b"content-length" in names:
            return 400, "both Content-Length and Transfer-Encoding are given"
        lengths = [value for name, value in scope["headers"] if name == b"content-length"]
        if len(lengths) > 1 or any(b"," in value for value in lengths):
            return 400, "Content-Length is given more than once"
        target = scope.get("raw_path") or b"/"
        if not target.startswith(b"/"):
            try:
                urlsplit(target.decode("latin-1"))
            except ValueError:  # a malformed host, such as an unclosed [
                return 400, "the request target is not a URL"
        hosts = [value for name, value in scope["headers"] if name == b"host"]
        if len(hosts) > 1:
            return 400, "Host is given more than once"
        if scope["http_version"] == "1.1" and not hosts:
            return 400, "an HTTP/1.1 request needs a Host"
        if hosts and (not hosts[0].isascii() or not HOST.match(hosts[0].decode("ascii"))):
            return 400, "Host is not a host name with an optional port"
        if any(BAD_VALUE.search(value) for _, value in scope["headers"]):
            return 400, "a header value holds a NUL, CR or LF"
        return None

    def head(self, status, content_type, length, close, extra):
        headers = [(b"content-type", content_type.encode("ascii"))] + SECURITY_HEADERS + list(extra)
        if length is not None:
            headers.append((b"content-length", b"%d" % length))
        if close:
            headers.append((b"connection", b"close"))
        return {"type": "http.response.start", "status": status, "headers": headers}

    async def send(self, send, scope, status, page, body=None, close=False, extra=()):
        """Send one answer; an error page's body is small and made here, and a
        HEAD gets the head alone."""
        # A client that asks to close is answered so: uvicorn goes by the
        # answer's head when it decides whether to keep the connection.
        close = close or asks_to_close(scope)
        if scope["method"] == "HEAD":
            await send(self.head(status, page.content_type, None, close, extra))
            await send({"type": "http.response.body", "body": b""})
            return status
        if body is None:
            body = page.make()
        await send(self.head(status, page.content_type, len(body), close, extra))
        await self.within_deadline(send({"type": "http.response.body", "body": body}))
        return status

    async def stream(self, receive, send, scope, page):
        """A streamed answer (an export): each part is made on a page thread
        and sent before the next is made, so that memory holds one part.
        A client that goes away stops it: uvicorn would take the rest of the
        parts without a word."""
        await send(self.head(200, page.content_type, None, False, page.headers))
        parts = iter(page.stream())
        finished = object()
        gone = asyncio.ensure_future(disconnected(receive))
        try:
            return await self.send_parts(send, page, parts, finished, gone)
        finally:
            gone.cancel()

    async def send_parts(self, send, page, parts, finished, gone):
        while not gone.done():
            try:
                part, cost = await self.pages.make(lambda: next(parts, finished), page.cost)
            except Busy:
                await asyncio.sleep(0.05)  # the answer has begun: it waits instead
                continue
            try:
                if part is finished:
                    break
                await self.within_deadline(send({"type": "http.response.body", "body": part, "more_body": True}))
            finally:
                self.pages.release(cost)
        await send({"type": "http.response.body", "body": b""})
        return 200

    async def within_deadline(self, sending):
        """Awaits `sending`, cancelled past the write deadline. A timer that
        cancels this task, not asyncio.wait_for, which makes a task of each
        send: nearly every send finishes without waiting at all."""
        task = asyncio.current_task()
        late = []

        def cancel():
            late.append(True)
            task.cancel()

        timer = asyncio.get_running_loop().call_later(self.write_timeout, cancel)
        try:
            await sending
        except asyncio.CancelledError:
            if late:
                raise WriteTimeout() from None
            raise
        finally:
            timer.cancel()

    def log(self, scope, status):
        if not self.quiet:
            when = time.strftime("%d/%b/%Y %H:%M:%S")
            client = scope.get("client") or ("-", 0)
            say('%s - - [%s] "%s" %d -\n' % (client[0], when, request_line(scope), status))


async def disconnected(receive):
    """Returns once the client has gone (a request's body, never read, is
    passed over)."""
    while (await receive())["type"] != "http.disconnect":
        pass


def asks_to_close(scope):
    return any(name == b"connection" and b"close" in [token.strip() for token in value.lower().split(b",")]
               for name, value in scope["headers"])


def request_line(scope):
    raw = scope.get("raw_path") or scope["path"].encode("utf-8")
    if scope["query_string"]:
        raw += b"?" + scope["query_string"]
    return "%s %s HTTP/%s" % (logged(scope["method"].encode("latin-1")), logged(raw[:2000]), scope["http_version"])


class ServerLines(logging.Filter):
    """What uvicorn and asyncio say, as the operator needs it. uvicorn
    reports an application's exception as a fault; a write that timed out is
    not one, and its connection is closed all the same. asyncio reports each
    time it runs out of descriptors with a traceback (and then waits a second
    before it accepts again): one line says so, once a minute at most; and
    if the server stops during that second, the wait's end fails at the
    closed socket, which is no fault either."""

    said_out_of_descriptors = float("-inf")

    def filter(self, record):
        if record.exc_info and isinstance(record.exc_info[1], WriteTimeout):
            return False
        if record.getMessage().startswith("socket.accept() out of system resource"):
            now = time.monotonic()
            if now - self.said_out_of_descriptors >= 60:
                self.said_out_of_descriptors = now
                note("out of file descriptors: new connections wait until one closes")
            return False
        # The second's wait ending after the listening socket has closed
        # (a stop within a second of running out): nothing is lost.
        if record.getMessage().startswith("Exception in callback BaseSelectorEventLoop._start_serving") and \
                record.exc_info and isinstance(record.exc_info[1], ValueError):
            return False
        return True


def with_head_deadline(protocol, seconds):
    """uvicorn's protocol class with a deadline for each request head: from
    the connection's start or the last answer's end, the next head must be
    read whole within `seconds`, however slowly it drips. With httptools,
    which takes a head of any length, a head is also cut off at HEAD_LIMIT
    bytes (h11 has a setting of its own for that)."""

    class Protocol(protocol):
        # The deadline is a time, and one timer a connection waits for it:
        # an answer's end moves the time on, and the timer, once it fires
        # early, waits again for the rest (a timer made and cancelled at
        # every answer cost more than the answer's own parsing).
        def connection_made(self, transport):
            super().connection_made(transport)
            self._head_bytes = 0
            self._head_due = self.loop.time() + seconds
            self._head_deadline = self.loop.call_at(self._head_due, self._head_late)

        # httptools' callbacks: the bytes of a head are those of its target
        # and its header lines. An exception in one is a parse error to
        # uvicorn, answered 400 with the connection closed.
        def on_message_begin(self):
            self._head_bytes = 0
            super().on_message_begin()

        def on_url(self, url):
            self._count_head(len(url))
            super().on_url(url)

        def on_header(self, name, value):
            self._count_head(len(name) + len(value))
            super().on_header(name, value)

        def _count_head(self, size):
            self._head_bytes += size
            if self._head_bytes > HEAD_LIMIT:
                raise ValueError("the request head is longer than %d bytes" % HEAD_LIMIT)

        def on_response_complete(self):
            super().on_response_complete()
            self._head_due = self.loop.time() + seconds
            if self._head_deadline is None and not self.transport.is_closing():
                self._head_deadline = self.loop.call_at(self._head_due, self._head_late)

        def connection_lost(self, exc):
            if self._head_deadline is not None:
                self._head_deadline.cancel()
                self._head_deadline = None
            super().connection_lost(exc)

        def _head_late(self):
            self._head_deadline = None
            if self.loop.time() < self._head_due:
                self._head_deadline = self.loop.call_at(self._head_due, self._head_late)
            # A request being answered has had its head read whole.
            elif self.cycle is None or self.cycle.response_complete:
                self.transport.close()

    return Protocol


def http_protocol(head_timeout):
    try:
        from uvicorn.protocols.http.httptools_impl import HttpToolsProtocol as protocol
        import httptools  # noqa: F401  (the parser itself, where it has a wheel)
    except ImportError:
        from uvicorn.protocols.http.h11_impl import H11Protocol as protocol
    return with_head_deadline(protocol, head_timeout)


def event_loop():
    try:
        import uvloop  # noqa: F401
    except ImportError:
        return "asyncio"
    return "uvloop"


# --- the command line ---------------------------------------------------------------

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
                        help="threads that make pages (default: 2 x cores, %d here)" % (2 * cores))
    parser.add_argument("--queue", type=whole_number_from(0, 10 ** 6), default=DEFAULT_QUEUE, metavar="Q",
                        help="requests that may wait for a page thread; one past that gets a 503 "
                             "(default: %d)" % DEFAULT_QUEUE)
    parser.add_argument("--memory", type=whole_number_from(1, 10 ** 6), default=DEFAULT_MEMORY_MB, metavar="MB",
                        help="MB of answers made and not yet sent, counted from the size of their rows in the "
                             "file; past that a request waits for room (default: %d)" % DEFAULT_MEMORY_MB)
    parser.add_argument("--sort-memory", type=whole_number_from(1, 10 ** 6),
                        default=browser_pages.DEFAULT_SORT_MB, metavar="MB",
                        help="MB that the sort orders of the tables may take together; a sort that would need "
                             "more is refused (default: %d)" % browser_pages.DEFAULT_SORT_MB)
    parser.add_argument("--search-seconds", type=seconds, default=browser_pages.SEARCH_SECONDS, metavar="S",
                        help="seconds one answer of a search looks through a table before it shows what it found "
                             "and how far it got (default: %g)" % browser_pages.SEARCH_SECONDS)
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
    parser.add_argument("--servers", type=whole_number_from(1, 256), default=1, metavar="N",
                        help="servers answering in parallel, each an event loop with its own listening socket on the "
                             "port, among which the system spreads the connections: on an interpreter with its "
                             "lock on, each after the first a process forked once the tables are loaded, which "
                             "shares the stores' memory; on a free-threaded one, a thread. --workers, --queue, "
                             "--memory and --max-connections are each server's own, --sort-memory each "
                             "process's (default: 1)")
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


def server_logging(quiet):
    """uvicorn's own lines (a refused request, a fault) on standard error
    under this program's name; its access log is this program's."""
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter(PROG + ": %(message)s"))
    handler.addFilter(ServerLines())
    for name in ("uvicorn", "uvicorn.error", "uvicorn.access", "asyncio"):
        logger = logging.getLogger(name)
        logger.handlers[:] = [handler]
        logger.propagate = False
        logger.setLevel(logging.ERROR if quiet else logging.WARNING)
    logging.getLogger("uvicorn.access").disabled = True


class ListeningSocket(socket.socket):
    """The listening socket, whose accept, once it finds the descriptors run
    out, says that no connection waits until the event loop's next turn.
    asyncio's accept loop, on that failure, stops listening and sets one
    retry a second later, but then goes on accepting, up to the backlog
    (1024) times, each failure setting a retry of its own; a second later
    those retries come in over many turns, each one listening again and
    failing as many times: the retries grow until the server spins on a
    core for as long as the descriptors stay short. Told that nothing
    waits, the loop ends at the first failure, and one retry is set."""

    _short = False

    def accept(self):
        if self._short:
            raise BlockingIOError(errno.EAGAIN, "out of descriptors: accepting again after a while")
        try:
            return super().accept()
        except OSError as exc:
            if exc.errno in (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM):
                self._short = True
                asyncio.get_running_loop().call_soon(setattr, self, "_short", False)
            raise


def listening_socket(host, port, shared=False):
    """The listening socket; `shared`, one of several bound to the same
    port, among which the system spreads the connections (SO_REUSEPORT)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    # Named TCP, so that asyncio sets TCP_NODELAY on the connections it
    # accepts (it looks at the protocol number, which a socket made with 0
    # does not carry): else an answer's head and body, written apart, wait
    # 40 ms for the client's delayed acknowledgement.
    sock = ListeningSocket(family, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if shared:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        sock.bind((host, port))
        sock.listen(1024)
    except BaseException:
        sock.close()
        raise
    return sock


def listening_sockets(host, port, count):
    """`count` listening sockets on one port (the first picks it where
    `port` is 0), one for each server process."""
    if count > 1 and not hasattr(socket, "SO_REUSEPORT"):
        raise Refusal("--servers needs SO_REUSEPORT, which this system does not have")
    socks = []
    try:
        while len(socks) < count:
            socks.append(listening_socket(host, port, shared=count > 1))
            port = socks[0].getsockname()[1]
    except OSError as exc:
        for sock in socks:
            sock.close()
        raise Refusal("cannot listen on %s port %d: %s" % (host, port, exc.strerror or exc)) from None
    return socks


def fork_servers(socks):
    """Forks a process for each socket but the first, once the tables are
    loaded: each serves on its own socket, sharing the stores' memory
    copy-on-write (their blocks are native memory that reference counting
    never writes; gc.freeze keeps the collector from writing to the objects
    loaded so far). Returns (this process's socket, the children's process
    ids, and a pipe's end: in a child, the read end, which comes to its end
    when the first process is gone; in the first process, the write end,
    held open until it ends)."""
    if len(socks) == 1:
        return socks[0], [], None
    gc.collect()
    gc.freeze()
    alive_read, alive_write = os.pipe()
    children = []
    for sock in socks[1:]:
        pid = os.fork()
        if pid == 0:
            os.close(alive_write)
            for other in socks:
                if other is not sock:
                    other.close()
            return sock, [], alive_read
        children.append(pid)
    os.close(alive_read)
    for sock in socks[1:]:
        sock.close()
    return socks[0], children, alive_write


def wait_for(children):
    """Stops the children (as a Ctrl-C does) and waits for them: the status
    of the first that failed, else 0."""
    status = 0
    for pid in children:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGTERM)
    for pid in children:
        _, code = os.waitpid(pid, 0)
        code = os.WEXITSTATUS(code) if os.WIFEXITED(code) else 128 + os.WTERMSIG(code)
        status = status or code
    return status


def main(argv=None):
    args = parse_arguments(argv)
    # Ctrl-C stops the server even when a script started it in the
    # background, which a shell does with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        started = time.monotonic()
        tables = load_tables(args.paths, args.rows_per_page, args.encoding, args.delimiter, args.follow_links, note,
                             progress=None if args.quiet else load_progress(PROG, note))
        threaded = args.servers > 1 and not gil_enabled()
        cap = connection_cap(args.max_connections)
        if threaded and args.max_connections is None:
            # Servers that are threads share the process's descriptors.
            cap = max(1, cap // args.servers)
        socks = listening_sockets(args.host, args.port, args.servers)

    except Refusal as refusal:
        print("%s: error: %s" % (PROG, refusal), file=sys.stderr)
        return 1
    except KeyboardInterrupt:  # Ctrl-C while loading
        return 0
    note("%s, %s, loaded in %.2f s; %s per page; %d page threads, a queue of %d, %d MB for answers, %s%s" % (
        plural(len(tables), "table"), plural(sum(t.row_count for t in tables), "row"),
        time.monotonic() - started, plural(args.rows_per_page, "row"), args.workers, args.queue, args.memory,
        plural(cap, "connection"), "" if args.servers == 1 else " a server; %d servers, each a %s" % (
            args.servers, "thread" if threaded else "process")))
    browser_pages.configure(args.sort_memory << 20, args.search_seconds)
    server_logging(args.quiet)

    def new_server():
        # Several servers serve in parallel whether or not the interpreter
        # has its lock: each makes its small pages on its own event loop, as
        # one server with the lock does (Pages).
        app = Browser(tables, workers=args.workers, queue=args.queue, memory=args.memory << 20,
                      write_timeout=args.write_timeout, cell_chars=args.cell_chars, quiet=args.quiet,
                      inline=True if args.servers > 1 else None)
        config = uvicorn.Config(app, http=http_protocol(args.head_timeout), loop=event_loop(), lifespan="off",
                                interface="asgi3", proxy_headers=False, limit_concurrency=cap + 1, backlog=1024,
                                access_log=False, log_config=None, timeout_keep_alive=args.head_timeout,
                                server_header=False, date_header=True,
                                timeout_graceful_shutdown=SHUTDOWN_GRACE_SECONDS,
                                h11_max_incomplete_event_size=HEAD_LIMIT)
        # What uvicorn imports and makes once, made before the processes
        # part, so that they share it.
        config.load()
        return Server(config)

    servers = [new_server() for _ in range(args.servers if threaded else 1)]

    def stop(signum, frame):
        # The first Ctrl-C lets the answers being sent finish (for
        # SHUTDOWN_GRACE_SECONDS at most), a second one stops at once.
        for server in servers:
            if server.should_exit:
                server.force_exit = True
            server.should_exit = True

    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    port = socks[0].getsockname()[1]
    print("serving %s on http://%s:%d/" % (plural(len(tables), "table"), url_host(args.host), port), flush=True)
    children, alive = [], None
    if not threaded:
        sock, children, alive = fork_servers(socks)
        socks = [sock]
    if alive is None or children:
        return serve_all(servers, socks, children, alive)
    # A forked server ends without the interpreter's finalization, which is
    # the first process's to do (3.8 under -X dev cannot finalize a forked
    # child at all).
    try:
        status = serve_all(servers, socks, children, alive)
    except BaseException:
        traceback.print_exc()
        status = 1
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(status)


def serve_all(servers, socks, children, alive):
    """Runs `servers` on `socks`, the first on this thread, the others on
    threads of their own, until they stop; then stops the `children` (the
    forked servers): the status of the first that failed, else 0."""
    servers[0].config.setup_event_loop()
    threads = [threading.Thread(target=run_server, args=(server, sock), name="server %d" % n)
               for n, (server, sock) in enumerate(zip(servers[1:], socks[1:]), 2)]
    try:
        for thread in threads:
            thread.start()
        run_server(servers[0], socks[0], None if children else alive)
    finally:
        for server in servers:
            server.should_exit = True
        for thread in threads:
            thread.join()
        for sock in socks:
            sock.close()
        for server in servers:
            server.config.app.pages.executor.shutdown(wait=True)
        status = wait_for(children)
        if alive is not None:
            os.close(alive)
    return status


def run_server(server, sock, alive=None):
    # Without asyncio's debug mode, which -X dev turns on: it times every
    # callback and logs the slow ones, and the server is not what is
    # being debugged.
    asyncio.run(serve(server, sock, alive), debug=False)


async def serve(server, sock, alive=None):
    if alive is not None:
        # A forked server process stops when the first one is gone.
        asyncio.get_running_loop().add_reader(alive, stop_serving, server)
    await server.serve(sockets=[sock])
    # A Ctrl-C during start-up makes uvicorn return without its shutdown,
    # its listening server left open (which uvloop then reports, and under
    # -W error::ResourceWarning hangs on); connections whose answers did not
    # finish within the grace (a client that reads nothing) are cut. Neither
    # is left for the loop's end to find.
    for listening in getattr(server, "servers", []):
        listening.close()
    for protocol in list(server.server_state.connections):
        protocol.transport.abort()


def stop_serving(server):
    server.should_exit = True


class Server(uvicorn.Server):
    """uvicorn's server, with the signals left to main(): uvicorn's own
    handling raises the signal again once it has stopped."""

    @contextlib.contextmanager
    def capture_signals(self):
        yield


if __name__ == "__main__":
    sys.exit(main())
