"""The table browser's pages: what each address shows, as HTML and as JSON.

Nothing here reads a request or writes to a connection (table_browser.py
does); a page is asked for by its path and query and comes back as bytes.
Every answer is checked before it is made, so that HEAD, which gets only the
status and the headers, never builds a body.

    /                      the list of tables (?page=P, 100 tables a page)
    /table?table=T&page=P  page P of table T, with the table's header row
    /api/tables?page=P     the list as JSON
    /api/page?table=T&page=P  the page as JSON, cells whole
"""

import html
import json
import re
from urllib.parse import parse_qsl, urlencode

from csv_tables import PastTheEnd, check_table, plural

TABLES_PER_LIST_PAGE = 100
DEFAULT_CELL_CHARS = 1000
# Page numbers beyond any store: lorvex counts entries in 64 bits.
NUMBER_MAX = 2 ** 63

HTML_TYPE = "text/html; charset=utf-8"
JSON_TYPE = "application/json"


class BadParameter(Exception):
    """A query parameter that is not usable: HTTP 400."""


class Answer:
    """What an address shows: a status, a content type, and how to make the
    body, which is done only when the body is sent."""

    __slots__ = ("status", "content_type", "make")

    def __init__(self, status, content_type, make):
        self.status = status
        self.content_type = content_type
        self.make = make


# --- parameters ----------------------------------------------------------------

def whole_number(given, name):
    """The parameter `name` as a number from 1 to NUMBER_MAX, 1 when absent.
    Leading zeros are dropped and the digits counted before converting, so
    that a long number costs nothing and never meets the interpreter's limit
    on the digits it converts."""
    if name not in given:
        return 1
    text = given[name]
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


def read_query(query, names):
    """The numbers named in `names` from a query string; other names are
    left alone, a name given twice is refused."""
    given = {}
    for name, value in parse_qsl(query, keep_blank_values=True):
        if name in names:
            if name in given:
                raise BadParameter("%s is given more than once" % name)
            given[name] = value
    return [whole_number(given, name) for name in names]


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


_NEEDS_PICTURES = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f]")


def text_html(text):
    if _NEEDS_PICTURES.search(text):
        text = text.replace("\r\n", "\n").translate(_PICTURES)
    return html.escape(text, quote=True)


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
.back a,nav a{color:#1a4fd0}
nav{display:flex;flex-wrap:wrap;align-items:center;gap:.4rem;margin:.8rem 0}
nav a,nav .off{padding:.3rem .7rem;border:1px solid #c9d0dc;border-radius:.4rem;background:#fff;text-decoration:none}
nav .off{color:#a4aab6}
nav .where{font-weight:600;padding:0 .4rem}
nav form{display:flex;gap:.3rem;align-items:center;margin-left:auto}
nav input{width:6rem;padding:.25rem .4rem}
.scroll{overflow-x:auto;width:fit-content;max-width:100%;background:#fff;border:1px solid #dce1e9;border-radius:.5rem}
table{border-collapse:collapse}
th,td{padding:.3rem .75rem;text-align:left;border-bottom:1px solid #e4e8ee;vertical-align:top;
  white-space:pre-wrap;unicode-bidi:isolate;max-width:40rem;overflow-wrap:anywhere}
th{background:#eef1f6}
th.num,td.num{text-align:right;font-variant-numeric:tabular-nums}
tbody tr:nth-child(even){background:#f8f9fb}
.more{color:#566074;font-style:italic;white-space:nowrap}
.note{margin:.5rem 0;color:#566074;font-style:italic}
@media (max-width:30rem){main{padding:.5rem .6rem 1.5rem}th,td{padding:.25rem .5rem}nav form{margin-left:0}}
"""

NUMBER = r"[-+]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][-+]?[0-9]+)?"
# The cells of a column, one a line, that are all numbers.
NUMBERS = re.compile(r"(?:%s\n)*%s" % (NUMBER, NUMBER))


def href(path, **query):
    return html.escape(path + "?" + urlencode(query), quote=True)


def document(title, body):
    return "\n".join(['<!DOCTYPE html>', '<html lang="en">', '<head>', '<meta charset="utf-8">',
                      '<meta name="viewport" content="width=device-width, initial-scale=1">',
                      '<title>%s</title>' % title, '<style>%s</style>' % STYLE, '</head>', '<body>', '<main>']
                     + body + ['</main>', '</body>', '</html>', '']).encode("utf-8")


def navigation(page, pages, target, label, box=None):
    """first / previous / page P of M / next / last, links where they lead
    somewhere; `box`, the hidden fields of a page-number form."""
    def step(text, to, rel):
        if to is None:
            return '<span class="off">%s</span>' % text
        return '<a href="%s" rel="%s">%s</a>' % (target(to), rel, text)

    out = ['<nav aria-label="%s">' % label,
           step("&laquo; first", 1 if page > 1 else None, "first"),
           step("&lsaquo; previous", page - 1 if page > 1 else None, "prev"),
           '<span class="where">page %d of %d</span>' % (page, pages),
           step("next &rsaquo;", page + 1 if page < pages else None, "next"),
           step("last &raquo;", pages if page < pages else None, "last")]
    if box is not None and pages > 1:
        action, fields = box
        out.append('<form method="get" action="%s">%s<label>page <input name="page" type="number" min="1" '
                   'max="%d" value="%d" inputmode="numeric" required></label><button>go</button></form>' % (
                       action, "".join('<input type="hidden" name="%s" value="%d">' % f for f in fields),
                       pages, page))
    out.append('</nav>')
    return out


def rows_html(header, rows, limit):
    """The page's table. Most pages hold no control character and no cell
    past the limit; their cells are escaped in one pass over the page, as
    escaping them one by one costs more than the rest of the page."""
    width = max([len(header)] + [len(row) for row in rows])
    if width == 0:
        return ['<p class="note">(%s without cells)</p>' % plural(len(rows) + 1, "row")]
    table = [list(row) + [""] * (width - len(row)) for row in [header] + rows]
    cells = [cell for row in table for cell in row]
    if _NEEDS_PICTURES.search("".join(cells)) or max(map(len, cells)) > limit:
        cells = [cell_html(cell, limit) for cell in cells]
    else:
        cells = html.escape("\x01".join(cells), quote=True).split("\x01")
    numeric = []
    for c in range(width):
        filled = [row[c] for row in table[1:] if row[c]]
        numeric.append(bool(filled) and NUMBERS.fullmatch("\n".join(filled)) is not None)
    head = "".join('<th scope="col"%s>%%s</th>' % (' class="num"' if num else "") for num in numeric)
    line = "<tr>" + "".join('<td%s>%%s</td>' % (' class="num"' if num else "") for num in numeric) + "</tr>"
    out = ['<div class="scroll"><table><thead><tr>' + head % tuple(cells[:width]) + '</tr></thead><tbody>']
    out.extend(line % tuple(cells[start:start + width]) for start in range(width, len(cells), width))
    out.append('</tbody></table></div>')
    return out


def row_range_text(table, page):
    if table.row_count == 0:
        return "no rows"
    first, last = table.row_range(page)
    return "rows %s\u2013%s of %s" % ("{:,}".format(first), "{:,}".format(last), "{:,}".format(table.row_count))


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
                               number, href("/table", table=number), text_html(table.name),
                               "{:,}".format(table.row_count), "{:,}".format(table.pages)))
            out.append('</tbody></table></div>')
        return document("Tables", out)

    return make


def table_page_html(tables, number, page, limit):
    table = check_table(tables, number)
    table.check_page(page)

    def make():
        rows, header = table.page(page), table.header()
        out = ['<p class="back"><a href="/">&laquo; all tables</a></p>',
               '<h1>%s</h1>' % text_html(table.name),
               '<p class="lead">table %d of %d &middot; %s</p>' % (number, len(tables), row_range_text(table, page))]
        nav = navigation(page, table.pages, lambda p: href("/table", table=number, page=p), "pages",
                         box=("/table", [("table", number)]))
        out += nav
        if header is None:
            out.append('<p class="note">(empty file)</p>')
        else:
            out += rows_html(header, rows, limit)
            if len(rows) > 10:
                out += nav
        return document("%s, page %d of %d" % (text_html(table.name), page, table.pages), out)

    return make


def table_list_json(tables, page):
    shown = check_list_page(tables, page)

    def make():
        return dump({"page": page, "pages": list_pages(tables), "tables": [
            {"table": number, "name": table.name, "row_count": table.row_count, "pages": table.pages}
            for number, table in shown]})

    return make


def table_page_json(tables, number, page):
    table = check_table(tables, number)
    table.check_page(page)

    def make():
        first, last = table.row_range(page)
        return dump({"table": number, "name": table.name, "page": page, "pages": table.pages,
                     "rows_per_page": table.rows_per_page, "row_count": table.row_count,
                     "first_row": first, "last_row": last, "header": table.header(), "rows": table.page(page)})

    return make


def dump(document):
    return json.dumps(document, ensure_ascii=False).encode("utf-8")


# path: (content type, its parameters, what makes its page from the tables,
# the parameters' values and the longest cell shown whole)
ROUTES = {
    "/": (HTML_TYPE, ("page",), lambda tables, numbers, limit: table_list_html(tables, *numbers)),
    "/table": (HTML_TYPE, ("table", "page"), lambda tables, numbers, limit: table_page_html(tables, *numbers, limit)),
    "/api/tables": (JSON_TYPE, ("page",), lambda tables, numbers, limit: table_list_json(tables, *numbers)),
    "/api/page": (JSON_TYPE, ("table", "page"), lambda tables, numbers, limit: table_page_json(tables, *numbers)),
}


def answer(tables, path, query, cell_chars=DEFAULT_CELL_CHARS):
    """The Answer for an address: its page, or the error that it gets."""
    route = ROUTES.get(path)
    as_json = path.startswith("/api/")
    if route is None:
        return error(404, "no such page: %s (try / or /api/tables)" % path[:200], as_json)
    content_type, names, prepare = route
    try:
        make = prepare(tables, read_query(query, names), cell_chars)
    except BadParameter as problem:
        return error(400, str(problem), as_json)
    except PastTheEnd as problem:
        return error(404, str(problem), as_json)
    return Answer(200, content_type, make)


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
