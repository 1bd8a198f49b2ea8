"""Page through the rows of CSV files as aligned text tables.

Each file is streamed into a lorvex store a page of rows at a time (the
header row kept once and shown on every page), so any page of any table
comes back at the same cost, however big the file.

On a terminal the pager is interactive (curses): the files load once, then
keys turn the pages (n next, p previous, g first, G last), jump to a row (j),
search forward (/), change table (t, T), scroll sideways (arrows) and quit (q).
Given --page or --list, or with its output not a terminal, it prints once and
ends, for scripts:

    python examples/pager.py --rows-per-page 20 --table 2 --page 3 examples/data/
    python examples/pager.py --list examples/data/

Tables and pages count from 1. A page past the end is refused with a
one-line explanation and status 1. A cell is shown at most --cell-width
columns wide, cut with a marker, so that a huge cell never prints whole.
"""

import argparse
import os
import sys
import unicodedata

from csv_tables import (PastTheEnd, Refusal, add_reading_options, check_table, escaped, load_progress, load_tables,
                        plural, whole_number_from)

PROG = "pager"
DEFAULT_CELL_WIDTH = 60
# What shows that a cell, or a line, goes on past what is shown.
CUT = "\u2026"


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog=PROG, description="Show one page of rows of a CSV table as aligned text, with its header row.")
    parser.add_argument("paths", nargs="+", metavar="FILE_OR_FOLDER",
                        help="CSV files, each one table, in the order given; a folder adds its *.csv files "
                             "in name order")
    parser.add_argument("--table", type=whole_number_from(1), default=1, metavar="T",
                        help="table to show, counted from 1 in the order loaded (default: 1)")
    parser.add_argument("--page", type=whole_number_from(1), default=None, metavar="P",
                        help="print page P of that table, counted from 1, and end (without it, on a terminal, "
                             "the pager is interactive; elsewhere it prints page 1)")
    parser.add_argument("--cell-width", type=whole_number_from(4, 10 ** 6), default=DEFAULT_CELL_WIDTH, metavar="W",
                        help="columns a cell is shown in at most, cut with %s past that (default: %d)" % (
                            CUT, DEFAULT_CELL_WIDTH))
    parser.add_argument("--list", action="store_true", help="list the tables with their rows and pages instead")
    add_reading_options(parser)
    return parser.parse_args(argv)


def columns(text):
    """How many terminal columns `text` takes: wide East Asian characters
    take two, combining marks none."""
    if text.isascii():
        return len(text)
    width = 0
    for char in text:
        if unicodedata.combining(char):
            continue
        width += 2 if unicodedata.east_asian_width(char) in ("W", "F") else 1
    return width


def looks_numeric(text):
    try:
        float(text)
    except ValueError:
        return False
    return True


def cut(text, width):
    """`text` escaped, in at most `width` terminal columns: cut with CUT
    where it is wider. Only as much of it as can show is escaped, so that a
    cell of 50 MB costs no more than a short one."""
    shown = escaped(text[:width + 1])
    if len(text) <= width and columns(shown) <= width:
        return shown
    out, used = [], 0
    for char in shown:
        w = columns(char)
        if used + w > width - 1:
            break
        out.append(char)
        used += w
    return "".join(out) + CUT


def render(header, rows, cell_width=DEFAULT_CELL_WIDTH):
    """The lines of a page: the header row, a rule under it and the rows,
    each column as wide as its widest cell on the page (at most
    `cell_width`). Columns whose cells below the header are all numbers are
    right-aligned. Cells are escaped, so a line break or a control character
    in one cannot break the layout or reach the terminal."""
    table = [[cut(cell, cell_width) for cell in row] for row in [header] + rows]
    ncols = max(len(row) for row in table)
    if ncols == 0:
        return ["(%s without cells)" % plural(len(table), "row")]
    table = [row + [""] * (ncols - len(row)) for row in table]
    widths = [max(columns(row[c]) for row in table) for c in range(ncols)]
    body = table[1:]
    numeric = [any(row[c] for row in body) and all(looks_numeric(row[c]) for row in body if row[c])
               for c in range(ncols)]

    def line(row, is_header=False):
        cells = []
        for c, cell in enumerate(row):
            pad = " " * (widths[c] - columns(cell))
            cells.append(pad + cell if numeric[c] and not is_header else cell + pad)
        return "  ".join(cells).rstrip()

    return [line(table[0], is_header=True), "  ".join("-" * w for w in widths)] + [line(row) for row in body]


def where(tables, number, table, page):
    """The heading of a page: which table, which page, which rows."""
    first, last = table.row_range(page)
    rows = "rows %s\u2013%s of %s" % ("{:,}".format(first), "{:,}".format(last), "{:,}".format(table.row_count))
    if table.row_count == 0:
        rows = "no rows"
    return "%s: table %d of %d, page %d of %d, %s" % (escaped(table.name), number, len(tables), page,
                                                      table.pages, rows)


def show_page(tables, number, page, cell_width=DEFAULT_CELL_WIDTH):
    table = check_table(tables, number)
    rows = table.page(page)
    header = table.header()
    out = [where(tables, number, table, page), ""]
    if header is None:
        out.append("(empty file)")
    else:
        out.extend(render(header, rows, cell_width))
    return "\n".join(out)


def show_list(tables, rows_per_page):
    out = ["%s, %s per page" % (plural(len(tables), "table"), plural(rows_per_page, "row"))]
    for number, table in enumerate(tables, 1):
        out.append("%4d  %s (%s, %s)" % (number, escaped(table.name), plural(table.row_count, "row"),
                                        plural(table.pages, "page")))
    return "\n".join(out)


def main(argv=None):
    args = parse_arguments(argv)
    # Text a terminal cannot show becomes escapes rather than a traceback.
    sys.stdout.reconfigure(errors="backslashreplace")

    def note(line):
        print("%s: %s" % (PROG, line), file=sys.stderr)

    interactive = args.page is None and not args.list and sys.stdin.isatty() and sys.stdout.isatty()
    try:
        tables = load_tables(args.paths, args.rows_per_page, args.encoding, args.delimiter, args.follow_links, note,
                             progress=load_progress(PROG) if sys.stderr.isatty() else None)
        if interactive:
            check_table(tables, args.table)
            import pager_screen
            return pager_screen.run(tables, args.table, args.cell_width)
        text = show_list(tables, args.rows_per_page) if args.list else show_page(tables, args.table, args.page or 1,
                                                                                 args.cell_width)
    except (Refusal, PastTheEnd) as refusal:
        print("%s: error: %s" % (PROG, refusal), file=sys.stderr)
        return 1
    except KeyboardInterrupt:  # Ctrl-C while a big file loads
        return 130
    try:
        print(text)
        sys.stdout.flush()
    except BrokenPipeError:  # the reader (head, a closed pager) left early
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
