"""Page through CSV files as aligned text tables.

Each file is loaded into a lorvex.Database as one entry, so a page of
--rows entries shows that many files, one table each:

    python examples/pager.py --rows 2 --page 1 examples/data/*.csv

A page past the end is refused with a one-line explanation; lorvex itself
reports it by raising its panic exception, which is caught here.
"""

import argparse
import os
import sys
import unicodedata

import lorvex
from csv_tables import Unreadable, read_table
from native_report import native_report_held
from page_words import past_end_text

PROG = "pager"


class Refusal(Exception):
    """A problem the user can fix, reported in one line with exit status 1."""


def at_least_one(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a whole number" % text) from None
    if value < 1:
        raise argparse.ArgumentTypeError("%s is less than 1" % text)
    return value


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Show one page of CSV files as aligned text tables, one table per file.",
    )
    parser.add_argument("files", nargs="+", metavar="FILE", help="CSV files (UTF-8), in the order to page through")
    parser.add_argument("--page", type=at_least_one, default=1, metavar="P", help="page to show, counted from 1 (default: 1)")
    parser.add_argument("--rows", type=at_least_one, default=2, metavar="N", help="tables per page (default: 2)")
    parser.add_argument(
        "--verbose",
        action="store_true",
        help="let lorvex's own failure report through to standard error",
    )
    return parser.parse_args(argv)


def load(paths):
    """One entry per file: the file's rows, each a list of its cells."""
    db = lorvex.Database()
    for path in paths:
        try:
            rows = read_table(path)
        except Unreadable as exc:
            raise Refusal(str(exc)) from None
        db.insert_data(rows)
    return db


def columns(text):
    """How many terminal columns `text` takes: wide East Asian characters
    take two, combining marks none."""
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


def render(title, table):
    """The lines of one table: its title, the header row, a rule under it and
    the other rows, each column as wide as its widest cell. Columns whose
    cells below the header are all numbers are right-aligned."""
    lines = [title]
    if not table:
        return lines + ["(empty file)"]
    ncols = max(len(row) for row in table)
    if ncols == 0:
        return lines + ["(%d empty rows)" % len(table)]
    rows = [list(row) + [""] * (ncols - len(row)) for row in table]
    widths = [max(columns(row[c]) for row in rows) for c in range(ncols)]
    body = rows[1:]
    numeric = [bool(body) and all(looks_numeric(row[c]) for row in body if row[c]) and any(row[c] for row in body)
               for c in range(ncols)]

    def line(row, header=False):
        cells = []
        for c, cell in enumerate(row):
            pad = " " * (widths[c] - columns(cell))
            cells.append(pad + cell if numeric[c] and not header else cell + pad)
        return "  ".join(cells).rstrip()

    lines.append(line(rows[0], header=True))
    lines.append("  ".join("-" * w for w in widths))
    lines.extend(line(row) for row in body)
    return lines


def show_page(db, names, page, rows, verbose):
    count = db.get_len()
    pages = -(-count // rows)
    index = page - 1
    past_end = past_end_text(page, count, rows, pages)
    # A page can hold no more tables than there are; asking lorvex for fewer
    # per page keeps its page arithmetic clear of 64-bit wrap-around.
    per_page = min(rows, count)
    try:
        with native_report_held(verbose):
            tables = db.get_show_data(index, per_page)
    except OverflowError:
        raise Refusal(past_end) from None
    except Exception:
        raise
    except BaseException as failure:
        if isinstance(failure, (KeyboardInterrupt, SystemExit, GeneratorExit)):
            raise
        # lorvex's panic exception: it derives from BaseException, so a plain
        # `except Exception` would let it end the program with a traceback.
        raise Refusal("%s (lorvex: %s)" % (past_end, failure)) from None
    start = index * per_page
    if not tables or start >= count:
        # A page that starts exactly at the end comes back empty.
        raise Refusal(past_end)

    out = ["page %d of %d" % (page, pages)]
    for offset, table in enumerate(tables):
        out.append("")
        out.extend(render("%s (table %d of %d)" % (names[start + offset], start + offset + 1, count), table))
    return "\n".join(out)


def main(argv=None):
    args = parse_arguments(argv)
    try:
        db = load(args.files)
        text = show_page(db, args.files, args.page, args.rows, args.verbose)
    except Refusal as refusal:
        print("%s: error: %s" % (PROG, refusal), file=sys.stderr)
        return 1
    try:
        print(text)
        sys.stdout.flush()
    except BrokenPipeError:  # the reader (head, a closed pager) left early
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
