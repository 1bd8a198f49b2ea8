"""examples/pager.py as a person runs it: a page of CSV files as aligned
tables, and one explained line for what it cannot show."""

import subprocess
import sys
from pathlib import Path

import pytest

from child import example_env
from panic import REPORT

ROOT = Path(__file__).resolve().parents[2]
PAGER = ROOT / "examples" / "pager.py"
SAMPLES = sorted((ROOT / "examples" / "data").glob("*.csv"))


def run_pager(*args, cwd=None, env=None):
    """(status, stdout, stderr) of the pager run with this interpreter and the
    lorvex module that this test session imported."""
    child_env = example_env()
    child_env.update(env or {})
    done = subprocess.run(
        [sys.executable, str(PAGER)] + [str(a) for a in args],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        cwd=cwd,
        env=child_env,
        timeout=120,
    )
    return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


def titles(stdout):
    """The file names of the tables on the page, in order."""
    return [line.split(" (table ")[0] for line in stdout.splitlines() if " (table " in line]


@pytest.fixture
def csv_files(tmp_path):
    """Write named CSV texts into tmp_path and give their names, in order."""

    def write(**texts):
        for name, text in texts.items():
            (tmp_path / name).write_text(text, encoding="utf-8")
        return list(texts)

    return write


def test_samples_are_five_tables():
    # The paging cases below are worked out for five sample files.
    assert [p.name for p in SAMPLES] == ["cities.csv", "elements.csv", "greetings.csv", "planets.csv", "readings.csv"]


@pytest.mark.parametrize("rows, page, header, shown", [
    (2, 1, "page 1 of 3", ["cities.csv", "elements.csv"]),
    (2, 2, "page 2 of 3", ["greetings.csv", "planets.csv"]),
    (2, 3, "page 3 of 3", ["readings.csv"]),
    (3, 2, "page 2 of 2", ["planets.csv", "readings.csv"]),
    (1, 5, "page 5 of 5", ["readings.csv"]),
    (5, 1, "page 1 of 1", ["cities.csv", "elements.csv", "greetings.csv", "planets.csv", "readings.csv"]),
    (2 ** 70, 1, "page 1 of 1", ["cities.csv", "elements.csv", "greetings.csv", "planets.csv", "readings.csv"]),
])
def test_a_page_shows_its_tables_under_a_header(rows, page, header, shown):
    status, out, err = run_pager("--rows", rows, "--page", page, *[p.name for p in SAMPLES], cwd=SAMPLES[0].parent)
    assert (status, err) == (0, "")
    assert out.splitlines()[0] == header
    assert titles(out) == shown


def test_defaults_are_the_first_page_of_two(csv_files, tmp_path):
    names = csv_files(**{"a.csv": "x\n", "b.csv": "y\n", "c.csv": "z\n"})
    status, out, _ = run_pager(*names, cwd=tmp_path)
    assert status == 0
    assert out.splitlines()[0] == "page 1 of 2"
    assert titles(out) == ["a.csv", "b.csv"]


def test_columns_are_aligned_by_display_width(csv_files, tmp_path):
    # Wide characters take two columns; a column of numbers is right-aligned,
    # a quoted cell keeps its comma, and a short row is padded.
    names = csv_files(**{"t.csv": 'name,n,note\nab,1,"x, y"\nこ,10\n'})
    status, out, err = run_pager(*names, cwd=tmp_path)
    assert (status, err) == (0, "")
    assert out.splitlines() == [
        "page 1 of 1",
        "",
        "t.csv (table 1 of 1)",
        "name  n   note",
        "----  --  ----",
        "ab     1  x, y",
        "こ    10",
    ]


def test_tables_without_cells(csv_files, tmp_path):
    names = csv_files(**{"empty.csv": "", "blank.csv": "\n\n"})
    status, out, _ = run_pager("--rows", 2, *names, cwd=tmp_path)
    assert status == 0
    assert out.splitlines()[2:] == ["empty.csv (table 1 of 2)", "(empty file)", "", "blank.csv (table 2 of 2)", "(2 empty rows)"]


# Five tables at two per page make three pages. A page that starts past the
# store is refused by lorvex with its panic exception; one that starts exactly
# at the end (page 2 at five per page) comes back empty from lorvex; a page
# index of 2**64 or more does not convert at all.
@pytest.mark.parametrize("rows, page, explanation", [
    (2, 4, "page 4 is past the end: 5 tables at 2 per page make 3 pages"
           " (lorvex: range start index 6 out of range for slice of length 5)"),
    (3, 3, "page 3 is past the end: 5 tables at 3 per page make 2 pages"
           " (lorvex: range start index 6 out of range for slice of length 5)"),
    (5, 2, "page 2 is past the end: 5 tables at 5 per page make 1 page"),
    (1, 2 ** 63 + 1, "page 9223372036854775809 is past the end: 5 tables at 1 per page make 5 pages"
                     " (lorvex: range start index 9223372036854775808 out of range for slice of length 5)"),
    (2, 2 ** 64 + 1, "page 18446744073709551617 is past the end: 5 tables at 2 per page make 3 pages"),
])
def test_a_page_past_the_end_is_one_explained_line(rows, page, explanation):
    status, out, err = run_pager("--rows", rows, "--page", page, *SAMPLES)
    assert (status, out) == (1, "")
    assert err == "pager: error: %s\n" % explanation


def test_wrapped_page_arithmetic_is_not_shown_as_a_page():
    # Page index 2**63 at 2 per page wraps to position 0 in lorvex's unsigned
    # arithmetic and would give the first two tables.
    status, out, err = run_pager("--rows", 2, "--page", 2 ** 63 + 1, *SAMPLES)
    assert (status, out) == (1, "")
    assert err.startswith("pager: error: page 9223372036854775809 is past the end")
    assert len(err.splitlines()) == 1


def test_verbose_lets_the_native_report_through():
    status, _, err = run_pager("--verbose", "--page", 4, *SAMPLES)
    assert status == 1
    lines = err.splitlines()
    report = REPORT.match(lines[0])
    assert report and report.group("message") == "range start index 6 out of range for slice of length 5", lines[0]
    assert lines[-1].startswith("pager: error: page 4 is past the end")


@pytest.mark.parametrize("args, status, message", [
    (["--page", "0", "a.csv"], 2, "pager: error: argument --page: 0 is less than 1"),
    (["--rows", "two", "a.csv"], 2, "pager: error: argument --rows: 'two' is not a whole number"),
    (["--rows", "-1", "a.csv"], 2, "pager: error: argument --rows: -1 is less than 1"),
    (["a.csv", "missing.csv"], 1, "pager: error: cannot read missing.csv: No such file or directory"),
    (["latin1.csv"], 1, "pager: error: cannot read latin1.csv as UTF-8 CSV: "),
])
def test_bad_input_is_one_line(csv_files, tmp_path, args, status, message):
    csv_files(**{"a.csv": "x\n"})
    (tmp_path / "latin1.csv").write_bytes("café\n".encode("latin-1"))
    got_status, out, err = run_pager(*args, cwd=tmp_path)
    assert (got_status, out) == (status, "")
    assert err.splitlines()[-1].startswith(message)
    assert "Traceback" not in err
