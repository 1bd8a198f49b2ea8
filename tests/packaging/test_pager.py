"""examples/pager.py as a person runs it: a page of a CSV table's rows under
its header as aligned text, the list of tables, and one explained line for
what it cannot show."""

import subprocess
import sys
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
