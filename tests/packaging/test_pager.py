"""examples/pager.py as a person runs it: a page of a CSV table's rows under
its header as aligned text, the list of tables, and one explained line for
what it cannot show."""

import codecs
import fcntl
import os
import pty
import re
import select
import struct
import subprocess
import sys
import termios
import time
import unicodedata
from pathlib import Path

import pytest

from child import example_env

ROOT = Path(__file__).resolve().parents[2]
PAGER = ROOT / "examples" / "pager.py"
SAMPLES = ROOT / "examples" / "data"


def run_pager(*args, cwd=None):
    """(status, stdout, stderr) of the pager run with this interpreter and the
    lorvex module that this test session imported."""
    done = subprocess.run([sys.executable, str(PAGER)] + [str(a) for a in args], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd, env=example_env(), timeout=120)
    return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


@pytest.fixture
def csv_files(tmp_path):
    """Write named CSV texts into tmp_path and give their names, in order."""

    def write(**texts):
        for name, text in texts.items():
            (tmp_path / name).write_text(text, encoding="utf-8")
        return list(texts)

    return write


@pytest.mark.parametrize("args, heading, rows", [
    ([], "cities.csv: table 1 of 5, page 1 of 1, rows 1\u20135 of 5", 5),
    (["--rows-per-page", 2, "--page", 2], "cities.csv: table 1 of 5, page 2 of 3, rows 3\u20134 of 5", 2),
    (["--rows-per-page", 2, "--page", 3], "cities.csv: table 1 of 5, page 3 of 3, rows 5\u20135 of 5", 1),
    (["--rows-per-page", 4, "--table", 2, "--page", 2], "elements.csv: table 2 of 5, page 2 of 2, rows 5\u20136 of 6", 2),
    (["--rows-per-page", 2 ** 70 - 1], None, None),
])
def test_a_page_shows_its_rows_under_the_header(args, heading, rows):
    status, out, err = run_pager(*args, SAMPLES)
    if heading is None:
        assert (status, out) == (2, "") and "--rows-per-page: 1180591620717411303423 is more than 1000000" in err
        return
    assert (status, err) == (0, "")
    lines = out.splitlines()
    assert lines[0] == heading
    assert lines[2].split() == (["city", "country", "population"] if "cities" in heading else
                                ["symbol", "name", "atomic", "number", "standard", "atomic", "weight"])
    assert set(lines[3]) == {"-", " "}
    assert len(lines) == 4 + rows


def test_the_list_names_every_table_with_its_rows_and_pages():
    status, out, err = run_pager("--list", "--rows-per-page", 5, SAMPLES)
    assert (status, err) == (0, "")
    assert out.splitlines() == ["5 tables, 5 rows per page",
                                "   1  cities.csv (5 rows, 1 page)",
                                "   2  elements.csv (6 rows, 2 pages)",
                                "   3  greetings.csv (5 rows, 1 page)",
                                "   4  planets.csv (5 rows, 1 page)",
                                "   5  readings.csv (5 rows, 1 page)"]


def test_columns_are_aligned_by_display_width_and_cells_escaped(csv_files, tmp_path):
    # Wide characters take two columns; a column of numbers is right-aligned,
    # a quoted cell keeps its comma, a short row is padded, and a line break
    # or an escape sequence in a cell is shown, not obeyed.
    names = csv_files(**{"t.csv": 'name,n,note\nab,1,"x, y"\nこ,10\n"two\nlines",2,"\x1b[2J"\n'})
    status, out, err = run_pager(*names, cwd=tmp_path)
    assert (status, err) == (0, "")
    assert out.splitlines() == [
        "t.csv: table 1 of 1, page 1 of 1, rows 1\u20133 of 3",
        "",
        "name        n   note",
        "----------  --  -------",
        "ab           1  x, y",
        "こ          10",
        "two\\nlines   2  \\x1b[2J",
    ]


def test_tables_without_rows_or_cells(csv_files, tmp_path):
    names = csv_files(**{"empty.csv": "", "blank.csv": "\n\n", "header.csv": "a,b\n"})
    got = [run_pager("--table", t, *names, cwd=tmp_path) for t in (1, 2, 3)]
    assert [(status, out.splitlines(), err) for status, out, err in got] == [
        (0, ["empty.csv: table 1 of 3, page 1 of 1, no rows", "", "(empty file)"], ""),
        (0, ["blank.csv: table 2 of 3, page 1 of 1, rows 1\u20131 of 1", "", "(2 rows without cells)"], ""),
        (0, ["header.csv: table 3 of 3, page 1 of 1, no rows", "", "a  b", "-  -"], ""),
    ]


@pytest.mark.parametrize("args, explanation", [
    (["--rows-per-page", 2, "--page", 4], "page 4 is past the end: cities.csv has 5 rows, 3 pages at 2 rows per page"),
    (["--page", 2], "page 2 is past the end: cities.csv has 5 rows, 1 page at 50 rows per page"),
    (["--page", 2 ** 64 + 1], "page 18446744073709551617 is past the end: cities.csv has 5 rows, 1 page at 50 rows "
                              "per page"),
    (["--table", 6], "table 6 is past the end: there are 5 tables"),
])
def test_past_the_end_is_one_explained_line(args, explanation):
    status, out, err = run_pager(*args, SAMPLES)
    assert (status, out) == (1, "")
    assert err == "pager: error: %s\n" % explanation


@pytest.mark.parametrize("args, status, message", [
    (["--page", "0", "a.csv"], 2, "pager: error: argument --page: 0 is less than 1"),
    (["--rows-per-page", "two", "a.csv"], 2, "pager: error: argument --rows-per-page: 'two' is not a whole number"),
    (["--table", "-1", "a.csv"], 2, "pager: error: argument --table: '-1' is not a whole number"),
    (["a.csv", "missing.csv"], 1, "pager: error: cannot read missing.csv: No such file or directory"),
    (["latin1.csv"], 1, "pager: error: cannot read latin1.csv: line 2 is not utf-8 text (byte 0xe9)"),
    (["--encoding", "latin-1", "--table", 2, "a.csv", "latin1.csv"], 0,
     "latin1.csv: table 2 of 2, page 1 of 1, rows 1\u20131 of 1"),
])
def test_bad_input_is_one_line(csv_files, tmp_path, args, status, message):
    csv_files(**{"a.csv": "x\n"})
    (tmp_path / "latin1.csv").write_bytes("h\ncafé\n".encode("latin-1"))
    got_status, out, err = run_pager(*args, cwd=tmp_path)
    assert got_status == status
    if status:
        assert (out, err.splitlines()[-1]) == ("", message)
        assert "Traceback" not in err
    else:
        assert (out.splitlines()[0], out.splitlines()[-1], err) == (message, "café", "")


def test_a_bad_file_in_a_folder_is_skipped_with_a_line(csv_files, tmp_path):
    csv_files(**{"a.csv": "h\n1\n", "c.csv": "h\n3\n"})
    (tmp_path / "b.csv").write_bytes(b"h\n\xff\n")
    status, out, err = run_pager("--list", tmp_path)
    assert (status, err) == (0, "pager: skipped %s: line 2 is not utf-8 text (byte 0xff)\n" % (tmp_path / "b.csv"))
    assert [line.split()[1] for line in out.splitlines()[1:]] == ["a.csv", "c.csv"]


def test_a_long_cell_is_cut_to_the_cell_width_with_a_marker(csv_files, tmp_path):
    # A cell of 5 MB prints as 60 columns, not as 5 MB padded on every line.
    names = csv_files(**{"t.csv": "a,b\n%s,1\nshort,2\n" % ("x" * (5 * 2 ** 20)),
                         "w.csv": "a\n%s\n" % ("こ" * 40)})
    status, out, err = run_pager("--page", 1, *names, cwd=tmp_path)
    assert (status, err) == (0, "")
    assert out.splitlines()[2:] == ["a" + " " * 61 + "b", "-" * 60 + "  -", "x" * 59 + "\u2026  1",
                                    "short" + " " * 57 + "2"]
    status, out, err = run_pager("--table", 2, "--cell-width", 9, *names, cwd=tmp_path)
    # Wide characters count two columns each: four of them and the marker.
    assert out.splitlines()[4] == "ここここ\u2026"


# --- interactive, on a pseudo-terminal -------------------------------------------

class Screen:
    """The text on a terminal that a program writes to, for the control
    sequences curses sends to a vt100 (positions, erasing; attributes are
    left aside)."""

    SEQUENCE = re.compile(r"\x1b\[([0-9;?]*)([A-Za-z@])|\x1b[()][0-9A-Za-z]|\x1b[=>78]|[\r\n\b\x0e\x0f\x07]"
                          r"|[^\x1b\r\n\b\x0e\x0f\x07]+")

    def __init__(self, rows, cols):
        self.rows, self.cols = rows, cols
        self.cells = [[" "] * cols for _ in range(rows)]
        self.y = self.x = 0

    def feed(self, text):
        for match in self.SEQUENCE.finditer(text):
            token, (params, final) = match.group(), match.groups()
            if final is not None:
                numbers = [int(p) if p.isdigit() else 0 for p in params.lstrip("?").split(";")] if params else []
                first = numbers[0] if numbers and numbers[0] else 1
                if final in "Hf":
                    self.y, self.x = (numbers + [1, 1])[0] - 1 if numbers else 0, (numbers + [1, 1])[1] - 1 \
                        if len(numbers) > 1 else 0
                elif final == "K":
                    row = self.cells[self.y]
                    start, end = {0: (self.x, self.cols), 1: (0, self.x + 1), 2: (0, self.cols)}[
                        numbers[0] if numbers else 0]
                    row[start:end] = [" "] * (end - start)
                elif final == "J":
                    if (numbers or [0])[0] == 2:
                        self.cells = [[" "] * self.cols for _ in range(self.rows)]
                    else:
                        self.cells[self.y][self.x:] = [" "] * (self.cols - self.x)
                        for y in range(self.y + 1, self.rows):
                            self.cells[y] = [" "] * self.cols
                elif final in "ABCD":
                    dy, dx = {"A": (-first, 0), "B": (first, 0), "C": (0, first), "D": (0, -first)}[final]
                    self.y, self.x = max(0, self.y + dy), max(0, self.x + dx)
            elif token == "\r":
                self.x = 0
            elif token == "\n":
                self.y = min(self.rows - 1, self.y + 1)
            elif token == "\b":
                self.x = max(0, self.x - 1)
            elif not token.startswith("\x1b") and token not in ("\x0e", "\x0f", "\x07"):  # not a charset shift
                for char in token:
                    if self.x < self.cols and self.y < self.rows:
                        self.cells[self.y][self.x] = char
                        # A wide character takes two cells.
                        if unicodedata.east_asian_width(char) in ("W", "F") and self.x + 1 < self.cols:
                            self.x += 1
                            self.cells[self.y][self.x] = ""
                    self.x += 1

    def lines(self):
        return ["".join(row).rstrip() for row in self.cells]


class Terminal:
    """The pager on a pseudo-terminal of 24 x 100, as a person runs it."""

    def __init__(self, *args, cwd=None):
        self.screen = Screen(24, 100)
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
        env = dict(example_env(), TERM="vt100", LINES="24", COLUMNS="100")
        self.process = subprocess.Popen([sys.executable, str(PAGER)] + [str(a) for a in args], stdin=slave,
                                        stdout=slave, stderr=slave, cwd=cwd, env=env, start_new_session=True)
        os.close(slave)
        self.master = master
        self.written = 0

    def wait_for(self, text, seconds=30):
        """The screen's lines once `text` shows on it and the screen has
        been still for a moment (the rest of it drawn)."""
        deadline = time.monotonic() + seconds
        decoder = codecs.getincrementaldecoder("utf-8")("replace")
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.2)
            if not ready and any(text in line for line in self.screen.lines()):
                return self.screen.lines()
            if ready:
                try:
                    data = os.read(self.master, 65536)
                except OSError:
                    break
                self.written += len(data)
                self.screen.feed(decoder.decode(data))
        raise AssertionError("%r never showed; the screen:\n%s" % (text, "\n".join(self.screen.lines())))

    def keys(self, keys):
        os.write(self.master, keys.encode("utf-8"))

    def close(self):
        """The exit status; a pager still running after a moment is killed."""
        try:
            status = self.process.wait(10)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            os.close(self.master)
        return status


HELP_LINE = "n/p next/previous  g/G first/last  j row  / search  t/T table  arrows scroll  q quit"


def test_the_interactive_pager_turns_pages_jumps_and_searches():
    term = Terminal("--rows-per-page", 2, SAMPLES)
    try:
        screen = term.wait_for("cities.csv: table 1 of 5, page 1 of 3, rows 1\u20132 of 5")
        assert screen[1].split() == ["city", "country", "population"] and screen[3].split()[:2] == ["1", "Tokyo"]
        assert screen[23] == HELP_LINE
        # (key, what the first line then says, the first row number shown)
        for key, heading, first in [
            ("n", "cities.csv: table 1 of 5, page 2 of 3, rows 3\u20134 of 5", "3"),
            ("G", "cities.csv: table 1 of 5, page 3 of 3, rows 5\u20135 of 5", "5"),
            ("n", "cities.csv: table 1 of 5, page 3 of 3, rows 5\u20135 of 5", "5"),  # no page past the last
            ("p", "cities.csv: table 1 of 5, page 2 of 3, rows 3\u20134 of 5", "3"),
            ("g", "cities.csv: table 1 of 5, page 1 of 3, rows 1\u20132 of 5", "1"),
            ("t", "elements.csv: table 2 of 5, page 1 of 3, rows 1\u20132 of 6", "1"),
            ("j5\r", "elements.csv: table 2 of 5, page 3 of 3, rows 5\u20136 of 6", "5"),
            ("T", "cities.csv: table 1 of 5, page 1 of 3, rows 1\u20132 of 5", "1"),
            ("/mexico\r", "cities.csv: table 1 of 5, page 3 of 3, rows 5\u20135 of 5", "5"),
        ]:
            term.keys(key)
            screen = term.wait_for(heading)
            assert screen[0] == heading and screen[3].split()[0] == first, (key, screen)
        assert term.wait_for("row 5 holds mexico")[23] == "row 5 holds mexico"
        term.keys("/nowhere\r")
        assert term.wait_for("no row from 6 on")[23] == "no row from 6 on holds nowhere"
        term.keys("q")
    finally:
        status = term.close()
    assert status == 0


def test_the_interactive_pager_cuts_lines_to_the_terminal_with_a_marker(csv_files, tmp_path):
    names = csv_files(**{"t.csv": "a,b,c\n%s,%s,end\n" % ("x" * (5 * 2 ** 20), "y" * 50)})
    term = Terminal(*names, cwd=tmp_path)
    try:
        screen = term.wait_for("t.csv: table 1 of 1")
        # 100 columns, the last left free: the row number, 60 of the cell,
        # then as much of the next as fits, and the marker.
        assert screen[3] == ("1  " + "x" * 59 + "\u2026  " + "y" * 35)[:98] + "\u2026"
        term.keys("\x1bOC" * 10)  # the right arrow in keypad mode, ten steps of 8 columns
        screen = term.wait_for("end")
        assert screen[3].startswith("\u2026") and screen[3].endswith("end")
        term.keys("q")
    finally:
        status = term.close()
    assert status == 0
    # The 5 MB cell never went to the terminal whole.
    assert term.written < 64 * 1024
