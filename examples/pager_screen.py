"""The pager on a terminal: curses, from the standard library.

The tables are loaded once (pager.py); each key then asks one store for one
page. A page shows the rows under the header with their numbers, lines cut
to the terminal's width with a marker; the arrows scroll within the page and
sideways. A search goes forward a page of the store at a time and can be
stopped with any key; it says how far it has got while it runs.
"""

import curses
import time

from csv_tables import escaped, plural
from pager import CUT, columns, render, where

HELP = "n/p next/previous  g/G first/last  j row  / search  t/T table  arrows scroll  q quit"
SIDEWAYS = 8


class View:
    def __init__(self, tables, number, cell_width):
        self.tables = tables
        self.number = number
        self.cell_width = cell_width
        self.page = 1
        self.top = 0          # the first row of the page on the screen
        self.left = 0         # columns scrolled sideways
        self.marked = None    # a row number, after a jump or a search
        self.message = ""
        self.searched = ""
        self._lines = None

    @property
    def table(self):
        return self.tables[self.number - 1]

    def go(self, page=None, number=None):
        if number is not None:
            self.number, self.left, self.marked = number, 0, None
        self.page = max(1, min(self.table.pages, page or 1))
        self.top = 0
        self._lines = None

    def lines(self):
        """The page as lines: the header, the rule, then (row number, line)."""
        if self._lines is None:
            table = self.table
            header = table.header()
            if header is None:
                self._lines = (["(empty file)"], [])
            else:
                rows = table.page(self.page)
                first, last = table.row_range(self.page)
                text = render(header, rows, self.cell_width)
                width = len("{:,}".format(max(last, 1)))
                if len(text) == 1:  # rows without cells
                    self._lines = (text, [])
                else:
                    numbers = list(range(first, last + 1))
                    self._lines = ([" " * width + "  " + text[0], " " * width + "  " + text[1]],
                                   [(n, "{:,}".format(n).rjust(width) + "  " + line)
                                    for n, line in zip(numbers, text[2:])])
        return self._lines

    def show_row(self, row, rows_on_screen):
        """Go to the page of `row` and scroll it into view, marked."""
        self.go((row - 1) // self.table.rows_per_page + 1)
        self.marked = row
        offset = (row - 1) % self.table.rows_per_page
        self.top = max(0, offset - rows_on_screen + 1) if offset >= rows_on_screen else 0


def sideways(line, left, width):
    """The part of `line` from column `left` on, in `width` columns, with
    CUT at either end where the line goes on past what is shown."""
    start = skipped = 0
    while start < len(line) and skipped < left:
        skipped += columns(line[start])
        start += 1
    prefix = CUT if start else ""
    room = width - len(prefix)
    out, used = [], 0
    for char in line[start:]:
        w = columns(char)
        if used + w > room:
            while out and used + 1 > room:
                used -= columns(out.pop())
            out.append(CUT)
            break
        out.append(char)
        used += w
    return prefix + "".join(out)


def draw(screen, view):
    screen.erase()
    height, width = screen.getmaxyx()
    width -= 1  # the last column of the last line cannot be written
    table = view.table
    screen.addstr(0, 0, sideways(where(view.tables, view.number, table, view.page), 0, width), curses.A_BOLD)
    head, rows = view.lines()
    room = max(0, height - 2 - len(head))
    y = 1
    for line in head:
        screen.addstr(y, 0, sideways(line, view.left, width), curses.A_BOLD if y == 1 else curses.A_DIM)
        y += 1
    for number, line in rows[view.top:view.top + room]:
        screen.addstr(y, 0, sideways(line, view.left, width), curses.A_REVERSE if number == view.marked else 0)
        y += 1
    screen.addstr(height - 1, 0, sideways(view.message or HELP, 0, width), curses.A_DIM)
    screen.refresh()


def cursor(visibility):
    try:
        curses.curs_set(visibility)
    except curses.error:  # a terminal that cannot hide its cursor shows it
        pass


def ask(screen, prompt):
    """A line typed on the last line of the screen; None on Escape."""
    height, width = screen.getmaxyx()
    typed = ""
    cursor(1)
    try:
        while True:
            shown = sideways(prompt + escaped(typed), 0, width - 1)
            screen.move(height - 1, 0)
            screen.clrtoeol()
            screen.addstr(height - 1, 0, shown)
            screen.refresh()
            key = screen.get_wch()
            if key in ("\n", "\r", curses.KEY_ENTER):
                return typed
            if key == "\x1b":
                return None
            if key in ("\x7f", "\b", curses.KEY_BACKSPACE):
                typed = typed[:-1]
            elif isinstance(key, str) and key.isprintable() and len(typed) < 1000:
                typed += key
    finally:
        cursor(0)


def search(screen, view, text, rows_on_screen):
    """The next row from the one after the mark (or the page's first) that
    holds `text`, case left aside; any key stops the search."""
    table = view.table
    needle = text.casefold()
    start = view.marked + 1 if view.marked else table.row_range(view.page)[0]
    page = (start - 1) // table.rows_per_page + 1
    screen.nodelay(True)
    shown = time.monotonic()
    try:
        while page <= table.pages and table.row_count:
            base = (page - 1) * table.rows_per_page
            for offset, row in enumerate(table.page(page)):
                n = base + offset + 1
                if n >= start and needle in "\x1f".join(row).casefold():
                    view.show_row(n, rows_on_screen)
                    view.message = "row %s holds %s" % ("{:,}".format(n), escaped(text))
                    return
            page += 1
            if time.monotonic() - shown > 0.2:
                shown = time.monotonic()
                view.message = "searching: page %s of %s (any key stops)" % (
                    "{:,}".format(page), "{:,}".format(table.pages))
                draw(screen, view)
                if screen.getch() != -1:
                    view.message = "search stopped at page %s" % "{:,}".format(page)
                    return
        view.message = "no row from %s on holds %s" % ("{:,}".format(start), escaped(text))
    finally:
        screen.nodelay(False)


def main(screen, tables, number, cell_width):
    cursor(0)
    view = View(tables, number, cell_width)
    while True:
        draw(screen, view)
        height, width = screen.getmaxyx()
        rows_on_screen = max(1, height - 4)
        key = screen.getkey()
        view.message = ""
        table = view.table
        if key in ("q", "Q"):
            return 0
        elif key in ("n", " ", "KEY_NPAGE"):
            view.go(view.page + 1)
        elif key in ("p", "b", "KEY_PPAGE"):
            view.go(view.page - 1)
        elif key in ("g", "KEY_HOME"):
            view.go(1)
        elif key in ("G", "KEY_END"):
            view.go(table.pages)
        elif key == "KEY_DOWN":
            view.top = min(view.top + 1, max(0, len(view.lines()[1]) - rows_on_screen))
        elif key == "KEY_UP":
            view.top = max(0, view.top - 1)
        elif key == "KEY_RIGHT":
            view.left += SIDEWAYS
        elif key == "KEY_LEFT":
            view.left = max(0, view.left - SIDEWAYS)
        elif key in ("t", "T"):
            view.go(1, (view.number % len(tables)) + 1 if key == "t" else (view.number - 2) % len(tables) + 1)
        elif key == "j":
            typed = ask(screen, "row (1 to %s): " % "{:,}".format(table.row_count))
            if typed:
                digits = typed.strip().replace(",", "")
                if digits.isascii() and digits.isdigit() and 1 <= int(digits) <= table.row_count:
                    view.show_row(int(digits), rows_on_screen)
                else:
                    view.message = "%s is not a row: %s has %s" % (escaped(typed), escaped(table.name),
                                                                   plural(table.row_count, "row"))
        elif key == "/":
            typed = ask(screen, "search: ")
            if typed is not None:
                typed = typed or view.searched  # an empty search repeats the last one
                if typed:
                    view.searched = typed
                    search(screen, view, typed, rows_on_screen)


def run(tables, number, cell_width):
    """The interactive pager, from table `number`; its exit status."""
    try:
        return curses.wrapper(main, tables, number, cell_width)
    except KeyboardInterrupt:
        return 0
