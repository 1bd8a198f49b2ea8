"""lorvex_extras.save and load: a store to a file and back, page by page."""
import gc
import io
import struct
import sys
import tracemalloc

import pytest

from heavy import heavy_checks

import lorvex
import lorvex_extras
from lorvex_extras import FORMAT_VERSION, StoreFileError, load, save

TABLES = [
    [["name", "city"], ["Ada", "London"]],
    [],
    [[]],
    [["", "Grüße", "こんにちは", "\U0001F600"]],
    # What JSON must escape, and the line separators some readers split on.
    [['"quoted"', "back\\slash", "a\x00b", "new\nline", "\u2028\u2029", "\x7f"]],
    [["x"] * 3] * 4,
]


def store_of(tables):
    db = lorvex.Database()
    for table in tables:
        db.insert_data(table)
    return db


def saved(tables, entries_per_page=2):
    out = io.BytesIO()
    assert save(store_of(tables), out, entries_per_page=entries_per_page) == len(tables)
    return out.getvalue()


class Trickle(io.RawIOBase):
    """A stream that hands out at most a few bytes per read, as a pipe may."""

    def __init__(self, data):
        self._data = memoryview(data)

    def readable(self):
        return True

    def readinto(self, buffer):
        n = min(len(buffer), 5, len(self._data))
        buffer[:n] = self._data[:n]
        self._data = self._data[n:]
        return n


@pytest.mark.parametrize("tables", [[], TABLES, TABLES[:2]], ids=["empty", "all", "two"])
@pytest.mark.parametrize("entries_per_page", [1, 2, 6, 1000])
def test_round_trip_through_a_file(tmp_path, tables, entries_per_page):
    path = tmp_path / "store.lorvex"
    assert save(store_of(tables), path, entries_per_page=entries_per_page) == len(tables)
    assert load(path).get_all() == tables
    assert load(str(path)).get_all() == tables


def test_round_trip_through_streams_that_give_a_little_at_a_time():
    assert load(Trickle(saved(TABLES))).get_all() == TABLES


def test_saving_leaves_the_store_as_it_was():
    db = store_of(TABLES)
    save(db, io.BytesIO(), entries_per_page=4)
    assert db.get_all() == TABLES


class FailsOnPage:
    """A store whose second page cannot be read."""

    def get_len(self):
        return 4

    def get_show_data(self, page, row_len):
        if page == 1:
            raise lorvex_extras.PanicException("the store failed")
        return [[["a"]]] * row_len


def test_a_failed_save_leaves_the_file_that_was_there(tmp_path):
    path = tmp_path / "store.lorvex"
    save(store_of(TABLES), path)
    before = path.read_bytes()
    with pytest.raises(lorvex_extras.PanicException):
        save(FailsOnPage(), path, entries_per_page=2)
    assert path.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == ["store.lorvex"]


def test_entries_per_page_must_be_positive():
    with pytest.raises(ValueError, match="entries_per_page"):
        save(lorvex.Database(), io.BytesIO(), entries_per_page=0)


class Sampling(io.RawIOBase):
    """A file on disk that counts the Python objects alive at each read and
    write: a save or load that gathered more than a page or two at any point
    shows in the largest count. Where the interpreter cannot count its blocks
    (its own allocator switched off, as under the sanitizers), every
    allocation is traced instead, which is slower but sees the same."""

    counting = sys.getallocatedblocks() > 0
    # One page of 1000 entries is about 5000 objects, or 0.3 MB; the whole
    # store as Python objects would be 5 * 10**6 of them, or 250 MB.
    limit = 50000 if counting else 8 * 2 ** 20

    def __init__(self, file):
        self._file = file
        self.largest = 0

    def readable(self):
        return True

    def writable(self):
        return True

    def _sample(self):
        if self.counting:
            self.largest = max(self.largest, sys.getallocatedblocks())

    def readinto(self, buffer):
        self._sample()
        return self._file.readinto(buffer)

    def write(self, data):
        self._sample()
        return self._file.write(data)

    def growth(self, action):
        """What `action` gives, and how far the live Python objects grew while
        it ran: in blocks where they are counted, else in bytes."""
        gc.collect()
        if self.counting:
            before = sys.getallocatedblocks()
            result = action()
            return result, self.largest - before
        tracemalloc.start()
        try:
            result = action()
            return result, tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()


def test_a_million_entries_go_through_one_page_at_a_time(tmp_path):
    if not heavy_checks():
        pytest.skip("a million entries are saved and loaded once per run, on the default interpreter "
                    "(LORVEX_HEAVY_EXAMPLES=1 runs it here)")
    count = 10 ** 6
    # 997 distinct entries over and over: no page of 1000 is like another.
    distinct = [[["%03d" % i, "value"]] for i in range(997)]
    db = lorvex.Database()
    for i in range(count):
        db.insert_data(distinct[i % 997])
    path = tmp_path / "big.lorvex"

    with open(path, "wb") as out:
        sink = Sampling(out)
        written, save_growth = sink.growth(lambda: save(db, sink))
    with open(path, "rb", buffering=0) as raw:
        source = Sampling(raw)
        back, load_growth = source.growth(lambda: load(io.BufferedReader(source)))

    assert written == count and path.stat().st_size > 15 * 2 ** 20
    assert save_growth < Sampling.limit and load_growth < Sampling.limit, (save_growth, load_growth)
    assert back.get_len() == count
    for page in (0, 1, count // 20000, count // 10000 - 1):
        assert back.get_show_data(page, 10000) == db.get_show_data(page, 10000)


def page_record(payload, entries, checksum=None):
    import zlib

    crc = zlib.crc32(payload) if checksum is None else checksum
    return b"P" + struct.pack("<IQI", entries, len(payload), crc) + payload


HEADER = b"LORVEXDB" + struct.pack("<H", FORMAT_VERSION)
GOOD = HEADER + page_record(b'[[["a"]]]', 1) + b"E" + struct.pack("<Q", 1)


def test_the_handmade_file_is_what_save_writes():
    # The damaged files below are made from this one.
    assert saved([[["a"]]]) == GOOD


@pytest.mark.parametrize("data, message", [
    (b"", "is not a lorvex store file"),
    (b"PK\x03\x04 a zip file, say", "is not a lorvex store file"),
    (b"LORVEXDB" + struct.pack("<H", FORMAT_VERSION + 1) + GOOD[len(HEADER):], "format version 2"),
    (GOOD[:-1], "truncated inside its closing record"),
    (GOOD[:len(HEADER)], "truncated: it ends after page 0"),
    (GOOD[:len(HEADER) + 5], "truncated inside the heading of page 1"),
    (GOOD[:len(HEADER) + 18], "truncated: page 1 holds 1 of its 9 bytes"),
    (GOOD + b"\x00", "more after its closing record"),
    (GOOD.replace(b'"a"', b'"b"'), "page 1 does not match its checksum"),
    (HEADER + b"X", "page 1 starts with b'X'"),
    (HEADER + page_record(b'[[["a"]]]', 2) + b"E" + struct.pack("<Q", 2), "does not hold the 2 entries"),
    (HEADER + page_record(b'[[["a"]]]', 1) + b"E" + struct.pack("<Q", 5), "closes with 5 entries but holds 1"),
    (HEADER + page_record(b"[[[1]]]", 1), "is not a table of text"),
    (HEADER + page_record(b'[[["\\ud800"]]]', 1), "is not a table of text"),
    (HEADER + page_record(b"[[", 1), "page 1 is not readable"),
    (HEADER + page_record(b"\xff", 1), "page 1 is not readable"),
    # A length field that claims far more than the file holds.
    (HEADER + b"P" + struct.pack("<IQI", 1, 2 ** 62, 0), "holds 0 of its 4611686018427387904 bytes"),
    (HEADER + b"P" + struct.pack("<IQI", 10 ** 9, 9, 0) + b'[[["a"]]]', "declares 1000000000 entries in 9 bytes"),
    # Shapes that JSON allows and save never writes: lorvex itself would
    # take a str as a row of one-character cells.
    (HEADER + page_record(b'["ab",["cd"]]', 2), "is not a table of text"),
    (HEADER + page_record(b'[[["a"]],"ab"]', 2), "is not a table of text"),
    (HEADER + page_record(b'[["ab"]]', 1), "is not a table of text"),
    (HEADER + page_record(b'[[[["a"]]]]', 1), "is not a table of text"),
    (HEADER + page_record(b'[[null]]', 1), "is not a table of text"),
    (HEADER + page_record(b'{"a":1}', 1), "does not hold the 1 entries"),
    # Nested deeper than the parser goes.
    (HEADER + page_record(b"[" * 100000 + b"]" * 100000, 1), "page 1 is not readable"),
])
def test_a_damaged_or_foreign_file_is_refused_with_what_is_wrong(data, message):
    with pytest.raises(StoreFileError, match="^<file> .*" + _escaped(message)):
        load(io.BytesIO(data))


def _escaped(text):
    import re

    return re.escape(text)


def test_every_cut_of_a_file_is_refused():
    data = saved(TABLES)
    for end in range(len(data)):
        with pytest.raises(StoreFileError, match="truncated|not a lorvex store file"):
            load(io.BytesIO(data[:end]))


def test_errors_name_the_file(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_bytes(b"just some notes")
    with pytest.raises(StoreFileError, match="^%s is not a lorvex store file" % _escaped(str(path))):
        load(path)


def test_a_folder_is_refused_as_a_store_file(tmp_path):
    with pytest.raises(StoreFileError, match="^%s is not a lorvex store file" % _escaped(str(tmp_path))):
        load(tmp_path)


def test_a_length_past_the_end_is_refused_before_anything_is_read(tmp_path):
    # A page that declares 2**60 bytes, in a file that holds 32 MiB more:
    # the length is checked against what is left before the page is read.
    path = tmp_path / "store.lorvex"
    path.write_bytes(HEADER + b"P" + struct.pack("<IQI", 1, 2 ** 60, 0) + b"x" * (32 << 20))
    tracemalloc.start()
    try:
        with pytest.raises(StoreFileError, match="truncated: page 1 holds 33554432 of its"):
            load(path)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < (1 << 20), peak


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604])
def test_save_keeps_the_permissions_of_the_file_it_replaces(tmp_path, mode):
    import os

    path = tmp_path / "store.lorvex"
    path.write_bytes(b"old")
    os.chmod(path, mode)
    save(store_of(TABLES), path)
    assert os.stat(path).st_mode & 0o7777 == mode
    assert [t for t in load(path).get_all()] == TABLES


def test_a_new_file_gets_the_permissions_open_would_give(tmp_path):
    import os

    previous = os.umask(0o027)
    try:
        save(store_of(TABLES), tmp_path / "store.lorvex")
        open(tmp_path / "plain", "wb").close()
    finally:
        os.umask(previous)
    assert os.stat(tmp_path / "store.lorvex").st_mode & 0o7777 == os.stat(tmp_path / "plain").st_mode & 0o7777 == 0o640


def test_save_follows_no_link_planted_beside_the_target(tmp_path):
    # The name the partial file once had, predictable from the process id:
    # a link planted there must not lead the save to write elsewhere.
    import os

    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    path = tmp_path / "store.lorvex"
    os.symlink(victim, "%s.%d.partial" % (path, os.getpid()))
    save(store_of(TABLES), path)
    assert victim.read_bytes() == b"precious"
    assert load(path).get_all() == TABLES


def test_concurrent_saves_to_one_path_leave_one_whole_store(tmp_path):
    # Threads save different stores to one path while another loads it:
    # every load, and the file at the end, is one of the stores, whole.
    import threading

    path = tmp_path / "store.lorvex"
    stores = [[[["writer %d" % w, "entry %d" % e]] for e in range(200 + 50 * w)] for w in range(4)]
    save(store_of(stores[0]), path)
    failures = []
    done = threading.Event()

    def writer(tables):
        try:
            for _ in range(15):
                save(store_of(tables), path, entries_per_page=7)
        except BaseException as exc:  # noqa: B902 - collected for the assertion below
            failures.append(exc)

    def reader():
        try:
            while not done.is_set():
                assert load(path).get_all() in stores
        except BaseException as exc:  # noqa: B902
            failures.append(exc)

    threads = [threading.Thread(target=writer, args=(tables,)) for tables in stores]
    watcher = threading.Thread(target=reader)
    watcher.start()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    done.set()
    watcher.join()
    assert failures == []
    assert load(path).get_all() in stores
    assert [p.name for p in tmp_path.iterdir()] == ["store.lorvex"]
