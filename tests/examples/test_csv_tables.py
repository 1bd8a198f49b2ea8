"""examples/csv_tables.py, the loading that the pager and the browser share:
rows streamed into pages, the files a user has (encodings, delimiters, long
and multi-line cells), and the files that cannot be read or should not be."""

import os
import threading

import pytest

from browser_support import example, numbered_csv

tables_module = example("csv_tables")
load_tables = tables_module.load_tables


def load(*paths, **options):
    """(tables, notes) of a load."""
    notes = []
    tables = load_tables([str(p) for p in paths], note=notes.append, **options)
    return tables, notes


def write(path, text, encoding="utf-8"):
    path.write_bytes(text.encode(encoding))
    return path


@pytest.mark.parametrize("rows, per_page, pages", [
    (0, 5, 1), (1, 5, 1), (10, 5, 2), (23, 7, 4), (3, 1, 3), (50, 50, 1), (51, 50, 2),
])
def test_every_page_holds_its_rows_and_the_last_the_remainder(tmp_path, rows, per_page, pages):
    table = load(numbered_csv(tmp_path / "n.csv", rows), rows_per_page=per_page)[0][0]
    assert (table.row_count, table.pages, table.header()) == (rows, pages, ["c0", "c1", "c2"])
    # The header is stored once; each page is one entry after it.
    assert table.db.get_len() == 1 + -(-rows // per_page)
    seen = []
    for page in range(1, pages + 1):
        first, last = table.row_range(page)
        got = table.page(page)
        assert [int(row[0]) for row in got] == list(range(first, last + 1))
        assert len(got) == (per_page if page < pages else rows - (pages - 1) * per_page)
        seen += got
    assert [int(row[0]) for row in seen] == list(range(1, rows + 1))
    for past in (0, pages + 1, pages + 2, 2 ** 64):
        with pytest.raises(tables_module.PastTheEnd, match=r"^page %d is past the end: n\.csv has " % past):
            table.page(past)


@pytest.mark.parametrize("encoding, option, data", [
    ("utf-8", "utf-8", "h1,h2\nGrüße,こんにちは\n"),
    ("utf-8-sig", "utf-8", "h1,h2\nGrüße,こんにちは\n"),  # the byte order mark is not part of h1
    ("utf-16", "utf-16", "h1,h2\nGrüße,こんにちは\n"),
    ("latin-1", "latin-1", "h1,h2\nGrüße,café\n"),
    ("cp1252", "cp1252", "h1,h2\n\u20ac 5,\u201cquoted\u201d\n"),
])
def test_encodings(tmp_path, encoding, option, data):
    table = load(write(tmp_path / "t.csv", data, encoding), encoding=option)[0][0]
    assert [table.header()] + table.page(1) == [line.split(",") for line in data.splitlines()]


@pytest.mark.parametrize("text, option, expected", [
    ("a;b;c\n1;2,5;3\n4;5;6\n", None, [["a", "b", "c"], ["1", "2,5", "3"], ["4", "5", "6"]]),
    ("a\tb\n1\t2\n3\t4\n", None, [["a", "b"], ["1", "2"], ["3", "4"]]),
    ("a|b\n1|2\n3|4\n", None, [["a", "b"], ["1", "2"], ["3", "4"]]),
    ("a,b\n1,2\n3,4\n", None, [["a", "b"], ["1", "2"], ["3", "4"]]),
    ("one column\nx\ny\n", None, [["one column"], ["x"], ["y"]]),  # nothing to sniff: commas
    ("a;b\n1;2\n", ",", [["a;b"], ["1;2"]]),
    ("a,b;c\n1,2;3\n", ";", [["a,b", "c"], ["1,2", "3"]]),
    ("a\tb\n1\t2\n", "\t", [["a", "b"], ["1", "2"]]),
])
def test_delimiters_sniffed_or_given(tmp_path, text, option, expected):
    table = load(write(tmp_path / "t.csv", text), delimiter=option)[0][0]
    assert [table.header()] + table.page(1) == expected


def test_long_and_multi_line_cells_load_whole(tmp_path):
    # Longer than the csv module's own field limit (128 KiB).
    long_cell = "x" * (300 * 1024)
    path = tmp_path / "t.csv"
    path.write_text('h,i\n"%s",1\n"two\nlines, and ""quotes""",2\n' % long_cell, encoding="utf-8")
    table = load(path, rows_per_page=1)[0][0]
    assert (table.row_count, table.page(1), table.page(2)) == (
        2, [[long_cell, "1"]], [['two\nlines, and "quotes"', "2"]])


@pytest.mark.parametrize("data, line, byte", [
    (b"h\n\xff\n", 2, 0xFF),
    (b"h\nok\nok\nnot \xe9 here\n", 4, 0xE9),
    (b"\xc3", 1, None),  # ends inside a character
])
def test_a_named_file_that_does_not_decode_is_refused_with_its_line(tmp_path, data, line, byte):
    path = tmp_path / "bad.csv"
    path.write_bytes(data)
    with pytest.raises(tables_module.Refusal) as refused:
        load(path)
    detail = "byte 0x%02x" % byte if byte is not None else "the file ends inside a character"
    assert str(refused.value) == "cannot read %s: line %d is not utf-8 text (%s)" % (path, line, detail)


def test_a_file_that_does_not_decode_in_a_folder_is_skipped_with_a_note(tmp_path):
    write(tmp_path / "a.csv", "h\n1\n")
    (tmp_path / "b.csv").write_bytes(b"h\n" + b"ok\n" * 20000 + b"caf\xe9\n")  # past the first block read
    write(tmp_path / "c.csv", "h\n3\n")
    tables, notes = load(tmp_path)
    assert [t.name for t in tables] == ["a.csv", "c.csv"]
    assert notes == ["skipped %s: line 20002 is not utf-8 text (byte 0xe9)" % (tmp_path / "b.csv")]


def test_a_missing_file_is_refused():
    with pytest.raises(tables_module.Refusal, match=r"^cannot read missing\.csv: No such file or directory$"):
        load("missing.csv")


needs_fifo = pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs here")


@needs_fifo
def test_a_fifo_is_refused_without_waiting_for_a_writer(tmp_path):
    os.mkfifo(str(tmp_path / "pipe.csv"))
    outcome = []

    def try_load():
        try:
            load(tmp_path / "pipe.csv")
        except tables_module.Refusal as refusal:
            outcome.append(str(refusal))

    worker = threading.Thread(target=try_load, daemon=True)
    worker.start()
    worker.join(30)
    if worker.is_alive():  # free the stuck open, so the test ends
        os.close(os.open(str(tmp_path / "pipe.csv"), os.O_WRONLY | os.O_NONBLOCK))
    assert outcome == ["cannot read %s: not a regular file (a FIFO)" % (tmp_path / "pipe.csv")]


@needs_fifo
def test_what_is_not_a_regular_file_in_a_folder_is_skipped_with_a_note(tmp_path):
    os.mkfifo(str(tmp_path / "pipe.csv"))
    (tmp_path / "folder.csv").mkdir()
    write(tmp_path / "real.csv", "h\n1\n")
    tables, notes = load(tmp_path)
    assert [t.name for t in tables] == ["real.csv"]
    assert notes == ["skipped %s: not a regular file (a folder)" % (tmp_path / "folder.csv"),
                     "skipped %s: not a regular file (a FIFO)" % (tmp_path / "pipe.csv")]


def test_links_out_of_a_folder_are_skipped_unless_followed(tmp_path):
    served, elsewhere = tmp_path / "served", tmp_path / "elsewhere"
    served.mkdir()
    elsewhere.mkdir()
    write(elsewhere / "secret.csv", "h\nsecret\n")
    write(served / "a.csv", "h\na\n")
    os.symlink(str(elsewhere / "secret.csv"), str(served / "out.csv"))
    os.symlink("a.csv", str(served / "in.csv"))
    tables, notes = load(served)
    assert [t.name for t in tables] == ["a.csv", "in.csv"]
    assert notes == ["skipped %s: a link to %s, outside the folder (--follow-links follows it)"
                     % (served / "out.csv", elsewhere / "secret.csv")]
    tables, notes = load(served, follow_links=True)
    assert ([t.name for t in tables], notes) == (["a.csv", "in.csv", "out.csv"], [])
    assert tables[2].page(1) == [["secret"]]


@pytest.mark.skipif(os.name != "posix" or os.path.supports_unicode_filenames,
                    reason="file names here are not bytes")
def test_a_name_that_is_not_utf8_is_shown_with_replacement_characters_and_noted(tmp_path):
    raw = os.fsencode(str(tmp_path)) + b"/caf\xe9\x1b.csv"
    with open(raw, "wb") as stream:
        stream.write(b"h\n1\n")
    tables, notes = load(tmp_path)
    assert [t.name for t in tables] == ["caf\ufffd\x1b.csv"]
    assert notes == ["the name %s is not UTF-8: shown as caf\ufffd\\x1b.csv" % ascii(raw)[1:]]


@pytest.mark.parametrize("text, shown, logged", [
    ("plain text, Grüße, こんにちは, 😀", "plain text, Grüße, こんにちは, 😀", None),
    ("two\nlines\r\n", "two\\nlines\\r\\n", None),
    ("\x1b[31mred\x07\x7f\x9b", "\\x1b[31mred\\x07\\x7f\\x9b", None),
    ("\u202egnp.exe\u2028", "\\u202egnp.exe\\u2028", None),
    ("tab\there", "tab\\there", None),
    ("back\\slash", "back\\slash", "back\\\\slash"),
])
def test_escaped_text_stays_on_one_line_and_cannot_steer_a_terminal(text, shown, logged):
    assert tables_module.escaped(text) == shown
    assert tables_module.escaped(text, backslash=True) == (logged or shown)


def test_a_million_rows_page_alike_from_first_to_last(million_rows):
    table = load(million_rows)[0][0]
    assert (table.row_count, table.pages) == (10 ** 6, 20000)
    expected = 1
    for page in range(1, table.pages + 1):
        rows = table.page(page)
        assert (len(rows), rows[0][0], rows[-1][0]) == (50, str(expected), str(expected + 49)), page
        expected += 50


@pytest.mark.parametrize("data, rows", [
    (b"h\na\x00b\n", [["a\x00b"]]),
    (b'h,i\n"x\x00\ny",\x00\n', [["x\x00\ny", "\x00"]]),
    # The private-use characters that stand in for a NUL before 3.11 come
    # through as they are, beside a NUL or not.
    ("h,i\n\ue000\x00\ue001,\ue000\ue000\ue001\n".encode(), [["\ue000\x00\ue001", "\ue000\ue000\ue001"]]),
    ("h\n\ue000\ue001\n".encode(), [["\ue000\ue001"]]),
])
def test_a_nul_is_a_character_like_any_other_on_every_version(tmp_path, data, rows):
    (tmp_path / "n.csv").write_bytes(data)
    table = load(tmp_path / "n.csv")[0][0]
    assert table.page(1) == rows
