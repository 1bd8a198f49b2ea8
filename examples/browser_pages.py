"""The table browser's pages: what each address shows, as HTML and as JSON.

Nothing here reads a request or writes to a connection (table_browser.py
does); a page is asked for by its path and query and comes back as bytes.
Every answer is checked before it is made, so that HEAD, which gets only the
status and the headers, never builds a body. A table T is named by its
number (from 1, in the order loaded) or by its file name, which links use
where no other table has it, so that they stay right when files are added.

    /                         the list of tables (?page=P, 100 tables a page)
    /table?table=T&page=P     page P of table T, under the table's header row
        &row=R                the page that holds row R, the row marked
        &sort=C&desc=1        in the order of column C (from 1), descending
    /search?table=T&q=TEXT    the rows holding TEXT (&column=C: in column C),
        &from=P               searched from page P on, a bounded part at a time
    /export.csv?table=T       the table as CSV (&page=P, or &first=R&last=R)
    /api/tables?page=P        the list as JSON
    /api/page?table=T&page=P  a page as JSON, cells whole (&sort=, &desc= too)
    /api/search?table=T&q=TEXT  the search as JSON
    /keys.js                  the pages' keyboard shortcuts
"""

import array
import collections
import csv
import functools
import heapq
import html
import itertools
import json
import operator
import re
import threading
import time
from urllib.parse import parse_qsl, quote, quote_plus

from csv_tables import PastTheEnd, check_table, plural

TABLES_PER_LIST_PAGE = 100
DEFAULT_CELL_CHARS = 1000
# Page numbers beyond any store: lorvex counts entries in 64 bits.
NUMBER_MAX = 2 ** 63
# A search text or any other text parameter, at most.
TEXT_MAX = 1000
# How long one answer of a search looks through the table before it shows
# what it found, and how far it got.
SEARCH_SECONDS = 0.5
# A cell of at most this many characters is never wrapped; a longer one
# wraps at its spaces, and within a word only where the word alone is
# wider than its column.
SHORT_CELL = 24
# An export is sent in parts of about this size.
EXPORT_PART_BYTES = 256 * 1024

# What making a page is reckoned to cost beyond its rows: the page around
# them, and the rows held three times over (as cells, as text, as bytes).
SMALL_PAGE_BYTES = 64 * 1024
BYTES_PER_FILE_BYTE = 4
DEFAULT_SORT_MB = 512

HTML_TYPE = "text/html; charset=utf-8"
JSON_TYPE = "application/json"
CSV_TYPE = "text/csv; charset=utf-8"
SCRIPT_TYPE = "text/javascript; charset=utf-8"


class BadParameter(Exception):
    """A query parameter that is not usable: HTTP 400."""


class Answer:
    """What an address shows: a status, a content type, and how to make the
    body, which is done only when the body is sent; `cost`, the bytes that
    making it is reckoned to take. A streamed answer has `stream` instead,
    whose parts are made one at a time, and `headers` of its own."""

    __slots__ = ("status", "content_type", "make", "cost", "stream", "headers", "inline")

    def __init__(self, status, content_type, make, cost=SMALL_PAGE_BYTES, stream=None, headers=(), inline=False):
        self.status = status
        self.content_type = content_type
        self.make = make
        self.cost = cost
        self.stream = stream
        self.headers = headers
        # Whether making it reads only what its cost counts: no sort order
        # to make, no search that goes on for a time.
        self.inline = inline

# --- parameters ----------------------------------------------------------------

def whole_number(text, name):
    """`text`, the value of `name`, as a number from 1 to NUMBER_MAX. Leading
    zeros are dropped and the digits counted before converting, so that a
    long number costs nothing and never meets the interpreter's limit on the
    digits it converts."""
    wanted = "a whole number from 1 to %d" % NUMBER_MAX
    if text == "":
        raise BadParameter("%s has no value: give %s" % (name, wanted))
    shown = text if len(text) <= 40 else text[:37] + "..."
    digits = text[1:] if text[:1] == "+" else text
    if not (digits.isascii() and digits.isdigit()):
        raise BadParameter("%s must be %s, not %r" % (name, wanted, shown))
    digits = digits.lstrip("0")
    if len(digits) > len(str(NUMBER_MAX)) or not 1 <= int(digits or "0") <= NUMBER_MAX:
        raise BadParameter("%s must be %s, not %r" % (name, wanted, shown))
    return int(digits)


class Query:
    """The parameters named in `names` from a query string; other names are
    left alone, a name given twice is refused."""

    def __init__(self, query, names):
        self.given = {}
        for name, value in parse_qsl(query, keep_blank_values=True):
            if name in names:
                if name in self.given:
                    raise BadParameter("%s is given more than once" % name)
                self.given[name] = value

    def number(self, name, default=1):
        return whole_number(self.given[name], name) if name in self.given else default

    def text(self, name):
        text = self.given.get(name, "")
        if len(text) > TEXT_MAX:
            raise BadParameter("%s is longer than %d characters" % (name, TEXT_MAX))
        return text

    def flag(self, name):
        return self.given.get(name, "") not in ("", "0")

    def table(self, tables):
        """(number, table) of the `table` parameter: a number, else a name."""
        text = self.given.get("table")
        if text is None:
            return 1, check_table(tables, 1)
        digits = text[1:] if text[:1] == "+" else text
        if text == "" or (digits.isascii() and digits.isdigit()):
            number = whole_number(text, "table")
            return number, check_table(tables, number)
        found = [number for number, table in enumerate(tables, 1) if table.name == text]
        if len(found) != 1:
            shown = text if len(text) <= 60 else text[:57] + "..."
            raise PastTheEnd("no table is named %r%s" % (shown, "" if not found else
                                                         " alone: %d are, give a number" % len(found)))
        return found[0], tables[found[0] - 1]


_name_counts = {}  # id of a list of tables: (the list, how many tables have each name)


def table_ref(tables, number):
    """What links name a table by: its file name where it is the only one
    with that name (and not a number), else its number."""
    kept = _name_counts.get(id(tables))
    if kept is None or kept[0] is not tables:
        kept = _name_counts[id(tables)] = (tables, collections.Counter(t.name for t in tables))
    name = tables[number - 1].name
    if name == "" or name[:1] == "+" or (name.isascii() and name.isdigit()) or kept[1][name] != 1:
        return number
    return name

def list_pages(tables):
    return max(1, -(-len(tables) // TABLES_PER_LIST_PAGE))


def check_list_page(tables, page):
    pages = list_pages(tables)
    if page > pages:
        raise PastTheEnd("page %d is past the end: %s make %s of the list" % (
            page, plural(len(tables), "table"), plural(pages, "page")))
    start = (page - 1) * TABLES_PER_LIST_PAGE
    return list(enumerate(tables[start:start + TABLES_PER_LIST_PAGE], start + 1))


# --- text on a page -------------------------------------------------------------

# Control characters become visible: C0 ones as their Unicode pictures, C1
# ones as escapes. Tabs and line breaks stay, as the cells keep them.
_PICTURES = {code: 0x2400 + code for code in range(0x20) if code not in (0x09, 0x0A)}
_PICTURES[0x7F] = 0x2421
_PICTURES.update({code: "\\x%02x" % code for code in range(0x80, 0xA0)})


# Bidirectional controls would reorder the text around them ("abc \u202eevil"
# shows as "abc live"): they are shown as the escapes the pager shows.
_BIDI = "\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069"
_NEEDS_PICTURES = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f%s]" % _BIDI)
_BIDI_CONTROL = re.compile("[%s]" % _BIDI)


def text_html(text):
    if not _NEEDS_PICTURES.search(text):
        return html.escape(text, quote=True)
    text = html.escape(text.replace("\r\n", "\n").translate(_PICTURES), quote=True)
    return _BIDI_CONTROL.sub(lambda m: '<span class="esc">\\u%04x</span>' % ord(m.group()), text)


def cell_html(text, limit):
    if len(text) <= limit:
        return text_html(text)
    more = len(text) - limit
    return '%s<span class="more">\u2026 %s more character%s in the JSON</span>' % (
        text_html(text[:limit]), "{:,}".format(more), "" if more == 1 else "s")

STYLE = """
body{margin:0;background:#f4f5f7;color:#1c2331;
  font:16px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Noto Sans","DejaVu Sans",sans-serif}
main{max-width:68rem;margin:0 auto;padding:.75rem 1rem 2rem}
h1{font-size:1.4rem;margin:.5rem 0 .1rem;overflow-wrap:anywhere;unicode-bidi:isolate}
.lead{margin:0;color:#566074}
.back a,nav a,th a{color:#1a4fd0}
nav{display:flex;flex-wrap:wrap;align-items:center;gap:.4rem;margin:.8rem 0}
nav a,nav .off{padding:.3rem .7rem;border:1px solid #c9d0dc;border-radius:.4rem;background:#fff;text-decoration:none}
nav .off{color:#a4aab6}
nav .where{font-weight:600;padding:0 .4rem}
nav form,.tools form{display:flex;flex-wrap:wrap;gap:.3rem;align-items:center}
nav form{margin-left:auto}
nav input{width:6rem;padding:.25rem .4rem}
.tools{display:flex;flex-wrap:wrap;gap:.4rem 1.2rem;align-items:center;margin:.4rem 0}
.tools input[name=q]{width:12rem;padding:.25rem .4rem}
.scroll{overflow:auto;width:fit-content;max-width:100%;max-height:calc(100vh - 4rem);background:#fff;
  border:1px solid #dce1e9;border-radius:.5rem}
table{border-collapse:separate;border-spacing:0}
th,td{padding:.3rem .75rem;text-align:left;border-bottom:1px solid #e4e8ee;vertical-align:top;
  white-space:pre;unicode-bidi:isolate}
td.w,th.w{white-space:pre-wrap;overflow-wrap:anywhere;min-width:14rem;max-width:40rem}
thead th{position:sticky;top:0;z-index:2;background:#eef1f6}
th.num,td.num{text-align:right;font-variant-numeric:tabular-nums}
tbody tr{background:#fff}
tbody tr:nth-child(even){background:#f8f9fb}
tbody tr.mark{background:#fff3c4}
tbody th.rn{position:sticky;left:0;z-index:1;background:inherit;color:#566074;font-weight:normal;text-align:right;
  font-variant-numeric:tabular-nums}
thead th.rn{left:0;z-index:3;color:#566074;text-align:right}
.more{color:#566074;font-style:italic;white-space:nowrap}
.esc{color:#8a1c12;font-family:ui-monospace,monospace;font-size:.9em}
.note,.keys{margin:.5rem 0;color:#566074;font-style:italic}
.keys kbd{font-style:normal;border:1px solid #c9d0dc;border-radius:.25rem;padding:0 .3rem;background:#fff}
@media (max-width:30rem){main{padding:.5rem .6rem 1.5rem}th,td{padding:.25rem .5rem}nav form{margin-left:0}
  td.w,th.w{min-width:10rem}}
"""

NUMBER = r"[-+]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][-+]?[0-9]+)?"
# The cells of a column, one a line, that are all numbers.
NUMBERS = re.compile(r"(?:%s\n)*%s" % (NUMBER, NUMBER))
NUMBER_CELL = re.compile(NUMBER)

KEYS_SCRIPT = b"""// The browser's keyboard shortcuts: n next, p previous, f first, l last
// (the page's own links), j the row box, / the search box, Escape leaves a box.
"use strict";
document.addEventListener("keydown", function (event) {
  if (event.ctrlKey || event.metaKey || event.altKey) return;
  var target = event.target;
  if (target && /^(INPUT|SELECT|TEXTAREA|BUTTON)$/.test(target.tagName)) {
    if (event.key === "Escape") target.blur();
    return;
  }
  var rel = {n: "next", p: "prev", f: "first", l: "last"}[event.key];
  if (rel) {
    var link = document.querySelector('nav a[rel="' + rel + '"]');
    if (link) { event.preventDefault(); window.location.href = link.href; }
    return;
  }
  var box = {j: "row", "/": "q"}[event.key];
  if (box) {
    var input = document.querySelector('input[name="' + box + '"]');
    if (input) { event.preventDefault(); input.focus(); input.select(); }
  }
});
"""
KEYS_LINE = ('<p class="keys">keys: <kbd>n</kbd> next, <kbd>p</kbd> previous, <kbd>f</kbd> first, '
             '<kbd>l</kbd> last, <kbd>j</kbd> jump to a row, <kbd>/</kbd> search</p>')


def href(path, **query):
    """`path` with `query` as a link on a page, `&` escaped. Written out
    here rather than by urlencode and html.escape, which took a third of
    the time of a page: the names are plain words, numbers need no quoting,
    and what quote_plus gives holds nothing HTML would need escaped."""
    return path + "?" + "&amp;".join(["%s=%s" % (name, value if type(value) is int else _quoted(value))
                                      for name, value in query.items()])


@functools.lru_cache(maxsize=1024)
def _quoted(value):
    return quote_plus(str(value))


def document(title, body, refresh=None):
    head = ['<!DOCTYPE html>', '<html lang="en">', '<head>', '<meta charset="utf-8">',
            '<meta name="viewport" content="width=device-width, initial-scale=1">',
            '<title>%s</title>' % title, '<style>%s</style>' % STYLE,
            '<script src="/keys.js" defer></script>']
    if refresh is not None:
        head.append('<meta http-equiv="refresh" content="0; url=%s">' % refresh)
    return "\n".join(head + ['</head>', '<body>', '<main>'] + body
                     + ['</main>', '</body>', '</html>', '']).encode("utf-8")


def navigation(page, pages, target, label, box=None):
    """first / previous / page P of M / next / last, links where they lead
    somewhere; `box`, the action and hidden fields of a page-number form."""
    def step(text, to, rel):
        if to is None:
            return '<span class="off">%s</span>' % text
        return '<a href="%s" rel="%s">%s</a>' % (target(to), rel, text)

    out = ['<nav aria-label="%s">' % label,
           step("&laquo; first", 1 if page > 1 else None, "first"),
           step("&lsaquo; previous", page - 1 if page > 1 else None, "prev"),
           '<span class="where">page %s of %s</span>' % ("{:,}".format(page), "{:,}".format(pages)),
           step("next &rsaquo;", page + 1 if page < pages else None, "next"),
           step("last &raquo;", pages if page < pages else None, "last")]
    if box is not None and pages > 1:
        action, fields = box
        out.append('<form method="get" action="%s">%s<label>page <input name="page" type="number" min="1" '
                   'max="%d" value="%d" inputmode="numeric" required></label><button>go</button></form>' % (
                       action, hidden(fields), pages, page))
    out.append('</nav>')
    return out


def hidden(fields):
    return "".join('<input type="hidden" name="%s" value="%s">' % (name, html.escape(str(value), quote=True))
                   for name, value in fields)


def rows_html(header, rows, limit, numbers=None, marked=None, header_links=None):
    """The page's table: the header row, and each row after its number in
    `numbers` (none on the table list); the row numbered `marked` stands
    out. Most pages hold no control character and no cell past SHORT_CELL:
    their cells are escaped in one pass over the page and their rows filled
    in by one format of the whole body, as building them cell by cell costs
    more than the rest of the page."""
    table = [header] + rows
    width = max(map(len, table))
    if width == 0:
        return ['<p class="note">(%s without cells)</p>' % plural(len(rows) + 1, "row")]
    if min(map(len, table)) != width:
        table = [list(row) + [""] * (width - len(row)) for row in table]
    cells = list(itertools.chain.from_iterable(table))
    wide = None
    if max(map(len, cells)) > SHORT_CELL:
        wide = [len(cell) > SHORT_CELL for cell in cells]
        cells = [cell_html(cell, limit) for cell in cells]
    else:
        # Where no cell holds a control character (which no printable text
        # does: a page that is not printable is searched for them) nor the
        # \x01 that keeps them apart, they are escaped at once.
        if "".join(cells).isprintable() or not _NEEDS_PICTURES.search("".join(cells)):
            cells = html.escape("\x01".join(cells), quote=True).split("\x01")
        else:
            cells = [cell_html(cell, limit) for cell in cells]
    if header_links is not None:
        cells[:width] = ['<a href="%s">%s</a>' % (header_links(c), cells[c]) for c in range(width)]
    numeric = []
    for column in zip(*table[1:]) if len(table) > 1 else [()] * width:
        # Most columns of text show it at their first filled cell.
        first = next(filter(None, column), "")
        numeric.append(first != "" and NUMBER_CELL.fullmatch(first) is not None
                       and NUMBERS.fullmatch("\n".join(filter(None, column))) is not None)
    corner = '<th scope="col" class="rn">#</th>' if numbers is not None else ""
    if wide is None:
        head = "".join('<th scope="col"%s>%%s</th>' % (' class="num"' if num else "") for num in numeric)
        line = "".join('<td%s>%%s</td>' % (' class="num"' if num else "") for num in numeric) + "</tr>"
        head = head % tuple(cells[:width])
        body = cells[width:]
    else:
        def cell(tag, index, extra=""):
            kinds = [kind for kind, on in (("num", numeric[index % width]), ("w", wide[index])) if on]
            return '<%s%s%s>%s</%s>' % (tag, extra, ' class="%s"' % " ".join(kinds) if kinds else "",
                                        cells[index], tag)

        head = "".join(cell("th", c, ' scope="col"') for c in range(width))
        # Each row's cells made whole: the body's format below fills in one
        # each.
        body = ["".join(cell("td", i) for i in range(start, start + width)) + "</tr>"
                for start in range(width, len(cells), width)]
        width, line = 1, "%s"
    out = ['<div class="scroll"><table><thead><tr>' + corner + head + '</tr></thead><tbody>']
    if rows:
        # The values of the body, row after row: each row's number (on a
        # table), then its cells; a column's cells go in by one slice.
        step = width + (numbers is not None)
        values = [None] * (len(rows) * step)
        for column in range(width):
            values[step - width + column::step] = body[column::width]
        if numbers is None:
            lines = ["<tr>" + line] * len(rows)
        else:
            numbers = list(numbers)
            values[0::step] = map("{:,}".format, numbers)
            lines = ['<tr><th scope="row" class="rn">%s</th>' + line] * len(rows)
            if marked in numbers:
                lines[numbers.index(marked)] = (
                    '<tr class="mark"><th scope="row" class="rn" id="row-%d">%%s</th>' % marked + line)
        out.append("\n".join(lines) % tuple(values))
    out.append('</tbody></table></div>')
    return out


def row_range_text(table, page):
    if table.row_count == 0:
        return "no rows"
    first, last = table.row_range(page)
    return "rows %s\u2013%s of %s" % ("{:,}".format(first), "{:,}".format(last), "{:,}".format(table.row_count))


# --- sorting --------------------------------------------------------------------

class TooBig(Exception):
    """A sort whose order does not fit the memory set aside for sorts."""


class SortOrders:
    """The orders of the rows of tables sorted by a column, made on first use
    and kept while they fit `budget` bytes together; the one used longest ago
    goes first. An order is made a run of rows at a time (make_order), and
    while it is made it is reckoned at the table's bytes in the file plus
    SORT_ROW_BYTES a row plus RUN_WORK_BYTES; a sort that would need more
    than the budget is refused."""

    SORT_ROW_BYTES = 13

    def __init__(self, budget):
        self.budget = budget
        self.lock = threading.Lock()
        self.orders = collections.OrderedDict()  # (id of table, column, descending): (table, order)
        self.kept = 0        # bytes of the orders kept
        self.making = 0      # bytes reckoned for the orders being made
        self.makers = {}     # key: a lock held while that order is made

    def need(self, table):
        return sum(table.page_bytes or ()) + table.row_count * self.SORT_ROW_BYTES + RUN_WORK_BYTES

    def check(self, table, column):
        need = self.need(table)
        if need > self.budget:
            raise TooBig("sorting %s needs about %s MB while its order is made, more than the %s MB set aside "
                         "for sorts (--sort-memory)" % (table.name, "{:,}".format(-(-need // 2 ** 20)),
                                                        "{:,}".format(self.budget // 2 ** 20)))

    def order(self, table, column, descending):
        """The row numbers of `table` (from 1) in the order of `column`
        (from 0), as make_order makes them."""
        key = (id(table), column, descending)
        with self.lock:
            maker = self.makers.setdefault(key, threading.Lock())
        with maker:
            with self.lock:
                if key in self.orders and self.orders[key][0] is table:
                    self.orders.move_to_end(key)
                    return self.orders[key][1]
                need = self.need(table)
                while self.orders and self.kept + self.making + need > self.budget:
                    _, (_, dropped) = self.orders.popitem(last=False)
                    self.kept -= len(dropped) * dropped.itemsize
                if self.kept + self.making + need > self.budget:
                    raise TooBig("other sorts are being made with the memory set aside for sorts; "
                                 "try again in a moment")
                self.making += need
            try:
                order = make_order(table, column, descending, need - RUN_WORK_BYTES)
            finally:
                with self.lock:
                    self.making -= need
            with self.lock:
                self.orders[key] = (table, order)
                self.kept += len(order) * order.itemsize
            return order


# An order is made from runs of this many rows: each run's cells are read
# from the store and sorted as Python objects (about RUN_WORK_BYTES), then
# kept compactly (a number as 8 bytes, a text as its UTF-8 bytes and one
# more, and 2 bytes for each row's place in its run), a block of BLOCK_ROWS at a time;
# the runs are then merged, each block let go once it is merged. So a
# column is never held as one Python object a cell: a million texts would
# take over 100 MB that way.
RUN_ROWS = 1 << 14
RUN_WORK_BYTES = RUN_ROWS * 200
BLOCK_ROWS = 1024
ORDER_BLOCK_ROWS = 4096
# Between the UTF-8 forms of texts: a byte that UTF-8 never holds. UTF-8
# bytes compare as the code points they encode.
_KEY_END = b"\xff"


def order_type(count):
    """The array type code for row numbers up to `count`: 4 bytes a row
    where they fit."""
    for code in ("I", "L"):
        if array.array(code).itemsize == 4 and count < 2 ** 32:
            return code
    return "Q"


class NotNumbers(Exception):
    """A column with a cell that is not a number, or is NaN (no order)."""


def run_pages(table):
    return max(1, RUN_ROWS // table.rows_per_page)


def column_runs(table, column):
    """(first row number, cells of `column`) of RUN_ROWS rows at a time,
    read a page of the store at a time."""
    pages = run_pages(table)
    for first_page in range(1, table.pages + 1, pages):
        cells = []
        for page in range(first_page, min(table.pages, first_page + pages - 1) + 1):
            cells.extend([row[column] if column < len(row) else "" for row in table.page(page)])
        yield (first_page - 1) * table.rows_per_page + 1, cells


def sorted_runs(table, column, descending, as_numbers, limit, code):
    """The runs of the column sorted, as [(key blocks, row number blocks)],
    and the row numbers of its empty cells in the file's order."""
    runs = []
    empty = array.array(code)
    held = 0
    # A row is kept as its place in its run: 2 bytes where runs are short.
    place_code = "H" if run_pages(table) * table.rows_per_page < 2 ** 16 else code
    for first, cells in column_runs(table, column):
        if as_numbers:
            try:
                keys = [float(cell) if cell else None for cell in cells]
            except ValueError:
                raise NotNumbers() from None
            # NaN is no order: a column that holds one is sorted as text.
            if not all(key == key for key in keys if key is not None):
                raise NotNumbers()
        else:
            keys = [cell.encode("utf-8") if cell else None for cell in cells]
        del cells
        empty.extend([first + n for n, key in enumerate(keys) if key is None])
        filled = [n for n, key in enumerate(keys) if key is not None]
        filled.sort(key=keys.__getitem__, reverse=descending)
        key_blocks, row_blocks = [], []
        for start in range(0, len(filled), BLOCK_ROWS):
            part = filled[start:start + BLOCK_ROWS]
            # Blocks as bytes, which are one allocation each: small objects
            # kept from each run would hold on to the memory that the run's
            # cells took.
            if as_numbers:
                key_blocks.append(array.array("d", [keys[n] for n in part]).tobytes())
            else:
                key_blocks.append(_KEY_END.join([keys[n] for n in part]))
            row_blocks.append(array.array(place_code, part).tobytes())
            held += len(key_blocks[-1]) + len(row_blocks[-1]) + len(part)
        del keys, filled
        if held + len(empty) * empty.itemsize > limit:
            # Only where the file's encoding takes fewer bytes than UTF-8.
            raise TooBig("sorting %s by column %d needs more than the memory set aside for it while its order "
                         "is made (--sort-memory)" % (table.name, column + 1))
        # Merged from the first block: the blocks are taken from the end.
        key_blocks.reverse()
        row_blocks.reverse()
        runs.append((first, key_blocks, row_blocks))
    return runs, empty, place_code


def merged_run(first, key_blocks, row_blocks, as_numbers, descending, place_code):
    """(key, row number) of a run in order, each block let go once taken;
    descending, (key, -row number), so that equal keys still come in the
    file's order."""
    place = (-first).__sub__ if descending else first.__add__
    while key_blocks:
        keys = key_blocks.pop()
        keys = memoryview(keys).cast("d") if as_numbers else keys.split(_KEY_END)
        yield from zip(keys, map(place, memoryview(row_blocks.pop()).cast(place_code)))


class Order:
    """Row numbers in blocks of ORDER_BLOCK_ROWS, 4 bytes each where they
    fit. Made in blocks, an order takes the memory that the runs it is
    merged from give back block by block, instead of a block of its own
    beside them all."""

    __slots__ = ("blocks", "count", "code", "itemsize")

    def __init__(self, code):
        self.blocks = []
        self.count = 0
        self.code = code
        self.itemsize = array.array(code).itemsize

    def extend(self, numbers):
        numbers = iter(numbers)
        while True:
            room = ORDER_BLOCK_ROWS - self.count % ORDER_BLOCK_ROWS
            part = list(itertools.islice(numbers, room))
            if not part:
                return
            if room == ORDER_BLOCK_ROWS:
                self.blocks.append(array.array(self.code, part))  # made at its size
            else:
                self.blocks[-1].fromlist(part)
            self.count += len(part)

    def __len__(self):
        return self.count

    def __iter__(self):
        for block in self.blocks:
            yield from block

    def rows(self, start, stop):
        """The row numbers at places `start` to `stop` - 1 (from 0)."""
        stop = min(stop, self.count)
        found = []
        while start < stop:
            block, at = divmod(start, ORDER_BLOCK_ROWS)
            part = self.blocks[block][at:at + stop - start]
            found.extend(part)
            start += len(part)
        return found


def make_order(table, column, descending, limit=float("inf")):
    """The row numbers of `table` (from 1) in the order of `column` (from 0),
    as an Order: numbers by value where every filled cell is a number
    (and none NaN), else text by code point; empty cells last. Ties keep the
    file's order: each run is sorted stably, and the merge orders equal keys
    by row number."""
    code = order_type(table.row_count)
    try:
        runs, empty, place_code = sorted_runs(table, column, descending, True, limit, code)
        as_numbers = True
    except NotNumbers:
        runs, empty, place_code = sorted_runs(table, column, descending, False, limit, code)
        as_numbers = False
    order = Order(code)
    if len(runs) == 1:
        first, _, row_blocks = runs[0]
        while row_blocks:
            order.extend(map(first.__add__, memoryview(row_blocks.pop()).cast(place_code)))
    else:
        merged = map(operator.itemgetter(1), heapq.merge(
            *[merged_run(first, keys, rows, as_numbers, descending, place_code) for first, keys, rows in runs],
            reverse=descending))
        order.extend(map(operator.neg, merged) if descending else merged)
    del runs
    order.extend(empty)
    return order


SORTS = SortOrders(DEFAULT_SORT_MB << 20)


def configure(sort_budget, search_seconds):
    """The bounds the command line sets: the bytes sorts may take, and the
    seconds one answer of a search may look through the table."""
    global SEARCH_SECONDS
    SORTS.budget = sort_budget
    SEARCH_SECONDS = search_seconds


def rows_by_number(table, numbers):
    """The rows numbered `numbers` (from 1), each page of the store read once."""
    wanted = collections.defaultdict(list)
    for n in numbers:
        wanted[(n - 1) // table.rows_per_page + 1].append(n)
    found = {}
    for page, ns in wanted.items():
        rows = table.page(page)
        for n in ns:
            found[n] = rows[(n - 1) % table.rows_per_page]
    return [found[n] for n in numbers]


def page_rows(table, page, sort):
    """(row numbers, rows) of `page`, in the file's order or `sort`'s
    (column from 0, descending)."""
    first, last = table.row_range(page)
    if sort is None or table.row_count == 0:
        return list(range(first, last + 1)), table.page(page)
    numbers = SORTS.order(table, *sort).rows(first - 1, last)
    return numbers, rows_by_number(table, numbers)


# --- searching ------------------------------------------------------------------

def search(table, text, column, start, seconds=None):
    """(matches as (row number, row), the next page to search or None) of
    the rows from page `start` on that hold `text`, case left aside, in
    column `column` (from 0) or any. A page of the store at a time, until a
    page of matches is found or `seconds` have passed, so that an answer is
    bounded in time and in memory (the matches of the last page read come
    whole, so at most two pages of rows)."""
    needle = text.casefold()
    matches = []
    deadline = time.monotonic() + (SEARCH_SECONDS if seconds is None else seconds)
    page = start
    while page <= table.pages and len(matches) < table.rows_per_page:
        base = (page - 1) * table.rows_per_page
        for offset, row in enumerate(table.page(page) if table.row_count else ()):
            hay = (row[column] if column < len(row) else "") if column is not None else "\x1f".join(row)
            if needle in hay.casefold():
                matches.append((base + offset + 1, row))
        page += 1
        if time.monotonic() >= deadline:
            break
    return matches, (page if page <= table.pages and table.row_count else None)


def searched_text(table, start, upto):
    """Which rows a search answer has looked through, and how far that is."""
    first = (start - 1) * table.rows_per_page + 1
    last = table.row_count if upto is None else min(table.row_count, (upto - 1) * table.rows_per_page)
    if table.row_count == 0:
        return "no rows to search"
    return "searched rows %s\u2013%s of %s (%d%%)" % ("{:,}".format(first), "{:,}".format(last),
                                                     "{:,}".format(table.row_count), 100 * last // table.row_count)


# --- the addresses ---------------------------------------------------------------

def table_list_html(tables, page):
    shown = check_list_page(tables, page)

    def make():
        pages = list_pages(tables)
        out = ['<h1>Tables</h1>',
               '<p class="lead">%s from lorvex stores, %s per page</p>' % (
                   plural(len(tables), "table"),
                   plural(tables[0].rows_per_page, "row") if tables else "rows paged")]
        if pages > 1:
            out += navigation(page, pages, lambda p: href("/", page=p), "pages of the list")
        if not shown:
            out.append('<p class="note">no tables</p>')
        else:
            out.append('<div class="scroll"><table><thead><tr><th scope="col" class="num">table</th>'
                       '<th scope="col">file</th><th scope="col" class="num">rows</th>'
                       '<th scope="col" class="num">pages</th></tr></thead><tbody>')
            for number, table in shown:
                out.append('<tr><td class="num">%d</td><td><a href="%s">%s</a></td><td class="num">%s</td>'
                           '<td class="num">%s</td></tr>' % (
                               number, href("/table", table=table_ref(tables, number)), text_html(table.name),
                               "{:,}".format(table.row_count), "{:,}".format(table.pages)))
            out.append('</tbody></table></div>')
        return document("Tables", out)

    return make


def column_options(header, chosen):
    options = ['<option value="">all columns</option>']
    for c, name in enumerate(header or (), 1):
        options.append('<option value="%d"%s>%d: %s</option>' % (c, " selected" if c == chosen else "", c,
                                                                text_html(name[:40])))
    return '<select name="column">%s</select>' % "".join(options)


_plain_tools = {}  # (id of a list of tables, number): (the list, tools_html of that table before a search)


def tools_html(tables, number, table, header, text="", column=None):
    """The row box, the search box and the export link of a table; those
    of a table page, the same on each, are made once."""
    if text == "" and column is None:
        kept = _plain_tools.get((id(tables), number))
        if kept is None or kept[0] is not tables:
            kept = _plain_tools[id(tables), number] = (tables, _tools_html(tables, number, table, header, "", None))
        return kept[1]
    return _tools_html(tables, number, table, header, text, column)


def _tools_html(tables, number, table, header, text, column):
    ref = table_ref(tables, number)
    return ['<div class="tools">',
            '<form method="get" action="/table">%s<label>row <input name="row" type="number" min="1" max="%d" '
            'inputmode="numeric" required></label><button>jump</button></form>' % (
                hidden([("table", ref)]), max(1, table.row_count)),
            '<form method="get" action="/search" role="search">%s<input name="q" type="search" value="%s" '
            'placeholder="text in the rows" aria-label="search" required>%s<button>search</button></form>' % (
                hidden([("table", ref)]), html.escape(text, quote=True), column_options(header, column)),
            '<a href="%s" download>CSV of the table</a>' % href("/export.csv", table=ref),
            '</div>']


@functools.lru_cache(maxsize=4096)
def sort_href(ref, column, sort):
    """The link in the header of `column` (from 0) on a page in the order
    `sort`: sorted by it, descending where the page is sorted by it already."""
    descending = sort is not None and sort[0] == column and not sort[1]
    return href("/table", table=ref, sort=column + 1, **({"desc": 1} if descending else {}))


def table_heading(tables, number, table, line):
    return ['<p class="back"><a href="/">&laquo; all tables</a></p>', '<h1>%s</h1>' % text_html(table.name),
            '<p class="lead">table %d of %d &middot; %s</p>' % (number, len(tables), line)]


def table_page_html(tables, number, table, page, limit, marked, sort):
    def make():
        numbers, rows = page_rows(table, page, sort)
        header = table.header()
        ref = table_ref(tables, number)
        order = {} if sort is None else {"sort": sort[0] + 1, "desc": int(sort[1])}
        line = row_range_text(table, page)
        if sort is not None and table.row_count:
            line = "rows in the order of column %d%s, %s" % (sort[0] + 1, ", descending" if sort[1] else "",
                                                           line.replace("rows ", "places ", 1))
        out = table_heading(tables, number, table, line)
        nav = navigation(page, table.pages, lambda p: href("/table", table=ref, page=p, **order), "pages",
                         box=("/table", [("table", ref)] + sorted(order.items())))
        out += nav
        if header is None:
            out.append('<p class="note">(empty file)</p>')
        else:
            out += tools_html(tables, number, table, header)

            out += rows_html(header, rows, limit, numbers, marked, lambda c: sort_href(ref, c, sort))
            out.append('<p class="export"><a href="%s" download>CSV of this page</a></p>' % href(
                "/export.csv", table=ref, first=numbers[0], last=numbers[-1]) if rows and sort is None else "")
            if len(rows) > 10:
                out += nav
        out.append(KEYS_LINE)
        return document("%s, page %d of %d" % (text_html(table.name), page, table.pages), out)

    return make


def search_html(tables, number, table, text, column, start, limit):
    def make():
        header = table.header()
        ref = table_ref(tables, number)
        out = table_heading(tables, number, table, "search for \u201c%s\u201d in %s" % (
            text_html(text), "all columns" if column is None else "column %d" % (column + 1)))
        out += tools_html(tables, number, table, header, text, None if column is None else column + 1)
        matches, upto = search(table, text, column, start) if text and header is not None else ([], None)
        out.append('<p class="note">%s; %s %s</p>' % (
            searched_text(table, start, upto), "{:,}".format(len(matches)), "match" if len(matches) == 1 else "matches"))
        refresh = None
        following = {"table": ref, "q": text, "from": upto}
        if column is not None:
            following["column"] = column + 1
        if matches:
            out += rows_html(header, [row for _, row in matches], limit, [n for n, _ in matches])
        if upto is not None:
            out.append('<nav aria-label="search"><a href="%s" rel="next">more matches &rsaquo;</a></nav>'
                       % href("/search", **following))
            if not matches:
                # Nothing found in this part: the next part follows by itself,
                # each showing how far the search has got.
                refresh = href("/search", **following)
        out.append(KEYS_LINE)
        return document("Search %s" % text_html(table.name), out, refresh)

    return make


def table_list_json(tables, page):
    shown = check_list_page(tables, page)

    def make():
        return dump({"page": page, "pages": list_pages(tables), "tables": [
            {"table": number, "name": table.name, "row_count": table.row_count, "pages": table.pages}
            for number, table in shown]})

    return make


def table_page_json(tables, number, table, page, sort):
    def make():
        first, last = table.row_range(page)
        numbers, rows = page_rows(table, page, sort)
        document = {"table": number, "name": table.name, "page": page, "pages": table.pages,
                    "rows_per_page": table.rows_per_page, "row_count": table.row_count,
                    "first_row": first, "last_row": last, "header": table.header(), "rows": rows}
        if sort is not None:
            document.update(sort=sort[0] + 1, descending=sort[1], row_numbers=numbers)
        return dump(document)

    return make


def search_json(tables, number, table, text, column, start):
    def make():
        matches, upto = search(table, text, column, start) if text and table.header() is not None else ([], None)
        last = table.row_count if upto is None else min(table.row_count, (upto - 1) * table.rows_per_page)
        return dump({"table": number, "name": table.name, "q": text,
                     "column": None if column is None else column + 1, "from": start, "next": upto,
                     "searched_rows": [(start - 1) * table.rows_per_page + 1, last], "row_count": table.row_count,
                     "matches": [{"row": n, "cells": row} for n, row in matches]})

    return make


def dump(document):
    return json.dumps(document, ensure_ascii=False).encode("utf-8")


class _Line:
    """A file-like that keeps what csv.writer writes."""

    def __init__(self):
        self.parts = []

    def write(self, text):
        self.parts.append(text)


def csv_line(row):
    """One row as the csv module writes it, for the rows it refuses: the
    csv module of 3.10 cannot write a NUL at all (3.8, 3.9 and 3.11 on do),
    so such a field is quoted, as 3.8 and 3.9 quote it."""
    fields = []
    for cell in row:
        if any(mark in cell for mark in ',"\r\n\0'):
            cell = '"%s"' % cell.replace('"', '""')
        fields.append(cell)
    return ",".join(fields) + "\r\n"


def write_rows(writer, out, rows):
    """The rows through `writer`, one line each into `out`; a row the csv
    module refuses is written by csv_line."""
    kept = len(out.parts)
    try:
        writer.writerows(rows)
    except csv.Error:
        del out.parts[kept:]
        for row in rows:
            try:
                writer.writerow(row)
            except csv.Error:
                out.write(csv_line(row))


def export_parts(table, first, last):
    """The CSV text of the header and rows `first` to `last`, in parts of
    about EXPORT_PART_BYTES, a page of the store read at a time."""
    out = _Line()
    writer = csv.writer(out, lineterminator="\r\n")
    header = table.header()
    if header is not None:
        write_rows(writer, out, [header])
    size = 0
    row = first
    while row <= last:
        page = (row - 1) // table.rows_per_page + 1
        rows = table.page(page)
        start = (row - 1) % table.rows_per_page
        end = min(len(rows), start + last - row + 1)
        write_rows(writer, out, rows[start:end])
        row += end - start
        size = sum(map(len, out.parts))
        if size >= EXPORT_PART_BYTES:
            yield "".join(out.parts).encode("utf-8")
            out.parts = []
    if out.parts:
        yield "".join(out.parts).encode("utf-8")


def export_csv(table, first, last):
    if table.row_count == 0:
        first, last = 1, 0
    else:
        if first > table.row_count:
            raise PastTheEnd("row %d is past the end: %s has %s" % (first, table.name, plural(table.row_count, "row")))
        last = min(last, table.row_count)
        if last < first:
            raise BadParameter("last (%d) is before first (%d)" % (last, first))
    stem = table.name[:-4] if table.name.lower().endswith(".csv") else table.name
    if (first, last) != (1, table.row_count):
        stem += "-rows-%d-%d" % (first, last)
    plain = re.sub(r"[^A-Za-z0-9._-]", "_", stem) + ".csv"
    disposition = "attachment; filename=\"%s\"; filename*=UTF-8''%s" % (plain, quote(stem + ".csv", safe=""))
    cost = max(table.page_bytes or [0]) * BYTES_PER_FILE_BYTE + EXPORT_PART_BYTES * 2
    return Answer(200, CSV_TYPE, None, cost=cost, stream=lambda: export_parts(table, first, last),
                  headers=[(b"content-disposition", disposition.encode("ascii"))])


# --- routes -----------------------------------------------------------------------

def page_cost(table, page):
    return table.bytes_of(page) * BYTES_PER_FILE_BYTE + SMALL_PAGE_BYTES


def sorting(query, table):
    column = query.number("sort", None)
    if column is None:
        return None
    header = table.header() or []
    if column > max(1, len(header)):
        raise PastTheEnd("column %d is past the end: %s has %s" % (column, table.name, plural(len(header), "column")))
    SORTS.check(table, column - 1)
    return column - 1, query.flag("desc")


def table_route(tables, query, limit, as_json):
    page = query.number("page")
    row = query.number("row", None)
    number, table = query.table(tables)
    if row is not None:
        if row > max(1, table.row_count):
            raise PastTheEnd("row %d is past the end: %s has %s" % (row, table.name, plural(table.row_count, "row")))
        page = (row - 1) // table.rows_per_page + 1
    table.check_page(page)
    sort = sorting(query, table)
    # A sorted page reads rows from many pages of the store.
    cost = page_cost(table, page) * (1 if sort is None else 4)
    if as_json:
        return Answer(200, JSON_TYPE, table_page_json(tables, number, table, page, sort), cost, inline=sort is None)
    return Answer(200, HTML_TYPE, table_page_html(tables, number, table, page, limit, row, sort), cost,
                  inline=sort is None)


def search_route(tables, query, limit, as_json):
    start = query.number("from")
    column = query.number("column", None) if query.given.get("column", "") != "" else None
    text = query.text("q")
    number, table = query.table(tables)
    if start > table.pages:
        table.check_page(start)
    if column is not None and column > len(table.header() or ()):
        raise PastTheEnd("column %d is past the end: %s has %s" % (
            column, table.name, plural(len(table.header() or ()), "column")))
    column = None if column is None else column - 1
    cost = 2 * page_cost(table, start)
    if as_json:
        return Answer(200, JSON_TYPE, search_json(tables, number, table, text, column, start), cost)
    return Answer(200, HTML_TYPE, search_html(tables, number, table, text, column, start, limit), cost)


def export_route(tables, query, limit):
    page = query.number("page", None)
    first, last = query.number("first", None), query.number("last", None)
    number, table = query.table(tables)
    if page is not None:
        if first is not None or last is not None:
            raise BadParameter("give page, or first and last, not both")
        table.check_page(page)
        first, last = table.row_range(page)
    return export_csv(table, first or 1, last or NUMBER_MAX)


# path: (whether errors are JSON, its parameters, what makes its answer from
# the tables, the Query and the longest cell shown whole)
ROUTES = {
    "/": (False, ("page",), lambda tables, q, limit: Answer(200, HTML_TYPE, table_list_html(tables, q.number("page")),
                                                           inline=True)),
    "/table": (False, ("table", "page", "row", "sort", "desc"), lambda t, q, limit: table_route(t, q, limit, False)),
    "/search": (False, ("table", "q", "column", "from"), lambda t, q, limit: search_route(t, q, limit, False)),
    "/export.csv": (False, ("table", "page", "first", "last"), export_route),
    "/keys.js": (False, (), lambda tables, q, limit: Answer(200, SCRIPT_TYPE, lambda: KEYS_SCRIPT, inline=True)),
    "/api/tables": (True, ("page",), lambda tables, q, limit: Answer(200, JSON_TYPE,
                                                                      table_list_json(tables, q.number("page")),
                                                                      inline=True)),
    "/api/page": (True, ("table", "page", "sort", "desc"), lambda t, q, limit: table_route(t, q, limit, True)),
    "/api/search": (True, ("table", "q", "column", "from"), lambda t, q, limit: search_route(t, q, limit, True)),
}


def answer(tables, path, query, cell_chars=DEFAULT_CELL_CHARS):
    """The Answer for an address: its page, or the error that it gets."""
    route = ROUTES.get(path)
    as_json = path.startswith("/api/")
    if route is None:
        return error(404, "no such page: %s (try / or /api/tables)" % path[:200], as_json)
    as_json, names, prepare = route
    try:
        return prepare(tables, Query(query, names), cell_chars)
    except BadParameter as problem:
        return error(400, str(problem), as_json)
    except PastTheEnd as problem:
        return error(404, str(problem), as_json)
    except TooBig as problem:
        return error(413, str(problem), as_json)

REASONS = {400: "Bad Request", 404: "Not Found", 405: "Method Not Allowed", 408: "Request Timeout",
           413: "Content Too Large", 414: "URI Too Long", 431: "Request Header Fields Too Large",
           500: "Internal Server Error", 503: "Service Unavailable", 505: "HTTP Version Not Supported"}


def error(status, line, as_json=False):
    """An error answer: a page with the line and a way back, or JSON."""
    if as_json:
        return Answer(status, JSON_TYPE, lambda: dump({"error": line}))
    title = "%d %s" % (status, REASONS.get(status, "Error"))
    return Answer(status, HTML_TYPE, lambda: document(title, [
        '<h1>%s</h1>' % title, '<p class="message">%s</p>' % text_html(line),
        '<p class="back"><a href="/">&laquo; all tables</a></p>']))
