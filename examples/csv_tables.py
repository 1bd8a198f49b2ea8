"""CSV files read into lorvex stores a page of rows at a time, for the pager
and the table browser.

Each table has a Database of its own: entry 0 holds the header row, entry p
holds page p (at most rows_per_page rows). So page p of any table, counted
from 1 as people count, is one get_show_data(p, 1): the same cost at the
start, the middle or the end of a table, and a file is never held whole in
memory while it loads, only one page of it.
"""

import argparse
import array
import codecs
import csv
import fnmatch
import io
import itertools
import os
import re
import stat
import sys
import unicodedata

import lorvex

DEFAULT_ROWS_PER_PAGE = 50
# The delimiters a file's first part is sniffed for; a file that shows none of
# them consistently is read with commas.
SNIFFED_DELIMITERS = ",;\t|"
SNIFF_CHARS = 64 * 1024


class Refusal(Exception):
    """A problem the user can fix, said in one line; the program stops."""


class Unreadable(Exception):
    """Why a file cannot be read as a CSV table (its line, where it has one)."""

    nul = False  # whether a NUL is what the csv module refused


class PastTheEnd(Exception):
    """A table or a page after the last one; the text says how many there are."""


def raise_field_limit():
    """Fields as long as the store takes, which is any length: the csv
    module's own limit (128 KiB) would refuse long cells. Where a C long is
    narrower than a pointer, the widest it holds."""
    limit = sys.maxsize
    while True:
        try:
            csv.field_size_limit(limit)
            return
        except OverflowError:
            limit //= 2


# --- showing text safely ------------------------------------------------------

# Characters that reorder the text around them on a terminal.
BIDI_CONTROLS = frozenset("\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069")
SHORT_ESCAPES = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}


def escaped(text, backslash=False):
    """`text` with control characters, line breaks and bidirectional controls
    written as escapes (\\n, \\x1b, \\u202e), so that it stays on one line and
    cannot steer a terminal. With `backslash`, a backslash is doubled too, so
    that a log line can be read back unambiguously."""
    if text.isprintable() and not (backslash and "\\" in text):
        return text
    out = []
    for char in text:
        if char == "\\" and backslash:
            out.append("\\\\")
        elif char in BIDI_CONTROLS or unicodedata.category(char) in ("Cc", "Zl", "Zp"):
            code = ord(char)
            out.append(SHORT_ESCAPES.get(char) or ("\\x%02x" % code if code < 0x100 else "\\u%04x" % code))
        else:
            out.append(char)
    return "".join(out)


def shown_name(path):
    """A file name as text that can be printed and sent: bytes that are not
    UTF-8 become replacement characters."""
    return os.fsencode(path).decode("utf-8", "replace")


def name_is_utf8(path):
    try:
        os.fsencode(path).decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


def plural(count, word):
    return "%s %s%s" % ("{:,}".format(count), word, "" if count == 1 else "s")


def say(text):
    """`text` on standard error, at once; nothing if it is closed."""
    try:
        sys.stderr.write(text)
        sys.stderr.flush()
    except (OSError, ValueError):  # standard error closed: nothing to tell it
        pass


def load_progress(prog, note=None):
    """A progress callback for load_tables: for a file that takes over a
    second, on a terminal one line on standard error rewritten in place,
    elsewhere `note(line)` every few seconds (nothing without `note`)."""
    import time
    on_terminal = sys.stderr.isatty()
    state = {"name": None, "next": 0.0, "shown": False}

    def progress(name, done, size, rows, final=False):
        now = time.monotonic()
        if state["name"] != name:
            state.update(name=name, next=now + 1.0, shown=False)
        if final:
            if state["shown"] and on_terminal:
                say("\n")
            return
        if now < state["next"] or not (on_terminal or note):
            return
        state.update(next=now + (0.2 if on_terminal else 5.0), shown=True)
        line = "loading %s: %s, %d%% of %s MB" % (name, plural(rows, "row"), 100 * done // max(size, 1),
                                                 "{:,.1f}".format(size / 2 ** 20))
        if on_terminal:
            say("\r\x1b[K%s: %s" % (prog, line))
        else:
            note(line)

    return progress


# --- tables -------------------------------------------------------------------

class Table:
    """One CSV file in a store of its own: the header row once, then pages."""

    __slots__ = ("name", "db", "has_header", "row_count", "rows_per_page", "page_bytes", "sorts")

    def __init__(self, name, db, has_header, row_count, rows_per_page, page_bytes=None):
        self.name = name
        self.db = db
        self.has_header = has_header
        self.row_count = row_count
        self.rows_per_page = rows_per_page
        self.page_bytes = page_bytes
        self.sorts = {}  # (column, descending): the row numbers in that order

    def bytes_of(self, page):
        """The bytes of the file that page `page` came from (0 unknown)."""
        if self.page_bytes is None or not 1 <= page <= len(self.page_bytes):
            return 0
        return self.page_bytes[page - 1]

    @property
    def pages(self):
        """Pages to show: an empty table still shows one, saying so."""
        return max(1, -(-self.row_count // self.rows_per_page))

    def header(self):
        """The first row of the file, or None for an empty file."""
        return self.db.get_show_data(0, 1)[0][0] if self.has_header else None

    def row_range(self, page):
        """(first, last) row numbers on `page`, counted from 1 after the
        header; last is first - 1 on the page of a table without rows."""
        first = (page - 1) * self.rows_per_page + 1
        return first, min(page * self.rows_per_page, self.row_count)

    def check_page(self, page):
        if not 1 <= page <= self.pages:
            raise PastTheEnd("page %d is past the end: %s has %s, %s at %s per page" % (
                page, self.name, plural(self.row_count, "row"), plural(self.pages, "page"),
                plural(self.rows_per_page, "row")))

    def page(self, page):
        """The rows of `page` (from 1). Checked against the page count first,
        so the store is never asked for a page past its end."""
        self.check_page(page)
        if self.row_count == 0:
            return []
        return self.db.get_show_data(page, 1)[0]


def check_table(tables, number):
    """The table numbered `number` (from 1)."""
    if not 1 <= number <= len(tables):
        raise PastTheEnd("table %d is past the end: there %s %s" % (
            number, "is" if len(tables) == 1 else "are", plural(len(tables), "table")))
    return tables[number - 1]


# --- reading ------------------------------------------------------------------

FILE_KINDS = [(stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
              (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device")]


def open_regular(path):
    """`path` opened for binary reading, if it is a regular file. It is opened
    without waiting, so that a FIFO cannot hold start-up until something
    writes to it, and then looked at, so that what is read is what was
    checked."""
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0)
    try:
        fd = os.open(path, flags)
    except OSError as exc:
        raise Unreadable(exc.strerror or str(exc)) from None
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            kind = next((name for test, name in FILE_KINDS if test(mode)), "not a file")
            raise Unreadable("not a regular file (%s)" % kind)
        if hasattr(os, "set_blocking"):
            os.set_blocking(fd, True)
        return open(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def text_encoding(encoding):
    """The codec to read with: UTF-8 files lose a byte order mark at their
    start, as the first cell should not carry it."""
    return "utf-8-sig" if codecs.lookup(encoding).name == "utf-8" else encoding


def sniff_delimiter(stream):
    sample = stream.read(SNIFF_CHARS)
    stream.seek(0)
    try:
        return csv.Sniffer().sniff(sample, delimiters=SNIFFED_DELIMITERS).delimiter
    except csv.Error:
        return ","


def undecodable_line(path, encoding):
    """Where the first bytes that do not decode are, found again line by
    line: the fast read decodes in blocks and cannot tell the line."""
    decoder = codecs.getincrementaldecoder(text_encoding(encoding))()
    line = 1
    with open_regular(path) as binary:
        for chunk in binary:
            try:
                line += decoder.decode(chunk).count("\n")
            except UnicodeDecodeError as exc:
                return "line %d is not %s text (byte 0x%02x)" % (line, codecs.lookup(encoding).name,
                                                                exc.object[exc.start])
        try:
            decoder.decode(b"", final=True)
        except UnicodeDecodeError:
            pass
    return "line %d is not %s text (the file ends inside a character)" % (line, codecs.lookup(encoding).name)


# Before 3.11 the csv module refuses a line holding a NUL; from 3.11 a NUL is
# a character like any other. There, a file that holds one is read again with
# each NUL written as two private-use characters (and each first one of them
# doubled), which the rows then lose again: the same cells on every version.
NUL_REFUSED = sys.version_info < (3, 11)
_MARK, _NUL_MARK = "\ue000", "\ue001"
_MARKED = re.compile("\ue000[\ue000\ue001]")
_UNMARKED = {_MARK + _MARK: _MARK, _MARK + _NUL_MARK: "\0"}


def _nul_marked(lines):
    for line in lines:
        if "\0" in line or _MARK in line:
            line = line.replace(_MARK, _MARK + _MARK).replace("\0", _MARK + _NUL_MARK)
        yield line


def _nul_unmarked(rows):
    for row in rows:
        yield [_MARKED.sub(lambda m: _UNMARKED[m.group()], cell) if _MARK in cell else cell for cell in row]


def read_table(path, name, rows_per_page, encoding="utf-8", delimiter=None, progress=None):
    """The CSV file at `path` as a Table, streamed a page at a time.
    `progress(bytes read, file size, rows)` is called after each page."""
    try:
        return _read_table(path, name, rows_per_page, encoding, delimiter, progress, False)
    except Unreadable as exc:
        if not (NUL_REFUSED and exc.nul):
            raise
    return _read_table(path, name, rows_per_page, encoding, delimiter, progress, True)


def _read_table(path, name, rows_per_page, encoding, delimiter, progress, mark_nuls):
    binary = open_regular(path)
    size = os.fstat(binary.fileno()).st_size
    with io.TextIOWrapper(binary, encoding=text_encoding(encoding), newline="") as stream:
        reader = None
        try:
            delimiter = delimiter or sniff_delimiter(stream)
            reader = csv.reader(_nul_marked(stream) if mark_nuls else stream, delimiter=delimiter)
            rows_of = _nul_unmarked(reader) if mark_nuls else reader
            db = lorvex.Database()
            header = next(rows_of, None)
            if header is None:
                return Table(name, db, False, 0, rows_per_page)
            db.insert_data([header])
            rows = 0
            # The bytes of the file each page came from: what its answer is
            # reckoned to cost before it is made.
            page_bytes = array.array("Q")
            read = binary.tell()
            while True:
                page = list(itertools.islice(rows_of, rows_per_page))
                if not page:
                    break
                db.insert_data(page)
                rows += len(page)
                now = binary.tell()
                page_bytes.append(now - read)
                read = now
                if progress is not None:
                    progress(read, size, rows)
            return Table(name, db, True, rows, rows_per_page, page_bytes)
        except UnicodeDecodeError:
            raise Unreadable(undecodable_line(path, encoding)) from None
        except csv.Error as exc:
            problem = Unreadable("line %d: %s" % (reader.line_num if reader else 1, exc))
            problem.nul = "NUL" in str(exc)
            raise problem from None
        except OSError as exc:
            raise Unreadable(exc.strerror or str(exc)) from None


def is_within(folder, path):
    try:
        return os.path.commonpath([folder, path]) == folder
    except ValueError:  # on different drives
        return False


def table_files(paths, follow_links, note):
    """(path, from a folder) of the CSV files to load, in order: a file as
    given, a folder as its *.csv files in name order (hidden ones left out,
    as the shell does). A link in a folder that leads out of it is skipped
    with a note, unless `follow_links`."""
    for path in paths:
        if not os.path.isdir(path):
            yield path, False
            continue
        try:
            names = sorted(os.listdir(path))
        except OSError as exc:
            raise Refusal("cannot read folder %s: %s" % (escaped(shown_name(path)), exc.strerror or exc)) from None
        inside = os.path.realpath(path)
        for name in names:
            if name.startswith(".") or not fnmatch.fnmatchcase(name, "*.csv"):
                continue
            full = os.path.join(path, name)
            if not follow_links and os.path.islink(full):
                target = os.path.realpath(full)
                if not is_within(inside, target):
                    note("skipped %s: a link to %s, outside the folder (--follow-links follows it)"
                         % (escaped(shown_name(full)), escaped(shown_name(target))))
                    continue
            yield full, True


def load_tables(paths, rows_per_page=DEFAULT_ROWS_PER_PAGE, encoding="utf-8", delimiter=None,
                follow_links=False, note=None, progress=None):
    """The tables of `paths`, in order. A file named itself that cannot be
    read refuses the whole load (Refusal); one found in a folder is skipped
    with a note naming it and why, and the rest is loaded. A file name that
    is not UTF-8 is noted too, with the name it is shown under."""
    note = note or (lambda line: None)
    raise_field_limit()
    tables = []
    for path, in_folder in table_files(paths, follow_links, note):
        shown = escaped(shown_name(path))
        try:
            name = shown_name(os.path.basename(path))
            try:
                table = read_table(path, name, rows_per_page, encoding, delimiter,
                                   progress and (lambda done, size, rows: progress(shown, done, size, rows)))
            finally:
                if progress is not None:
                    progress(shown, 0, 0, 0, final=True)
        except Unreadable as exc:
            if not in_folder:
                raise Refusal("cannot read %s: %s" % (shown, exc)) from None
            note("skipped %s: %s" % (shown, exc))
            continue
        if not name_is_utf8(path):
            note("the name %s is not UTF-8: shown as %s" % (ascii(os.fsencode(path))[1:], escaped(name)))
        tables.append(table)
    return tables


# --- command-line values shared by the pager and the browser -----------------

def whole_number_from(low, high=None):
    """An argparse type: a whole number from `low` (to `high`)."""

    def convert(text):
        digits = text.strip().lstrip("+")
        if not digits.isdigit() or not digits.isascii():
            raise argparse.ArgumentTypeError("%r is not a whole number" % text)
        digits = digits.lstrip("0") or "0"
        if len(digits) > 30:
            raise argparse.ArgumentTypeError("%s... is too large" % digits[:10])
        value = int(digits)
        if value < low:
            raise argparse.ArgumentTypeError("%s is less than %d" % (text, low))
        if high is not None and value > high:
            raise argparse.ArgumentTypeError("%s is more than %d" % (text, high))
        return value

    return convert


def encoding_name(text):
    try:
        return codecs.lookup(text).name
    except LookupError:
        raise argparse.ArgumentTypeError("%r is not an encoding Python knows" % text) from None


def one_character(text):
    text = {"\\t": "\t", "tab": "\t"}.get(text, text)
    if len(text) != 1 or text in "\r\n\"":
        raise argparse.ArgumentTypeError("%r is not one character (\\t or tab for a tab)" % text)
    return text


def add_reading_options(parser):
    parser.add_argument("--rows-per-page", type=whole_number_from(1, 10 ** 6), default=DEFAULT_ROWS_PER_PAGE,
                        metavar="R", help="rows on a page, besides the header (default: %d)" % DEFAULT_ROWS_PER_PAGE)
    parser.add_argument("--encoding", type=encoding_name, default="utf-8", metavar="E",
                        help="text encoding of the files (default: UTF-8, a byte order mark skipped)")
    parser.add_argument("--delimiter", type=one_character, default=None, metavar="D",
                        help="the character between cells (default: guessed from the start of each file "
                             "among , ; tab |, else a comma)")
    parser.add_argument("--follow-links", action="store_true",
                        help="follow links in a folder that lead out of it (by default they are skipped)")
