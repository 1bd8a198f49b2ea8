"""A lorvex store in a file, written and read back one page at a time.

Layout (integers little-endian):

    header   b"LORVEXDB", format version (u16)
    page     b"P", entries (u32), payload bytes (u64), CRC-32 of the payload (u32),
             payload: the page's entries as UTF-8 JSON, a list of entries,
             each a list of rows, each a list of str
    ...
    end      b"E", entries in the whole file (u64)

Only one page is held in memory at a time, on either side. JSON keeps the
file readable by any later Python and safe to parse whatever it holds; the
checksum and the closing count tell a damaged or cut-off file from a good
one before a store is handed back.
"""
import json
import os
import stat
import struct
import tempfile
import zlib
from typing import IO, BinaryIO, Iterator, List, Optional, Union

import lorvex

__all__ = ["FORMAT_VERSION", "StoreFileError", "load", "save"]

FORMAT_VERSION = 1
"""The version written by save; load reads this version only."""

_MAGIC = b"LORVEXDB"
_HEADER = struct.Struct("<8sH")
_PAGE = struct.Struct("<IQI")
_END = struct.Struct("<Q")
_PAGE_TAG = b"P"
_END_TAG = b"E"
# Reads of a declared length go in pieces of this size, so a damaged length
# field costs an error, not an allocation of what it claims.
_CHUNK = 1 << 20

PathOrFile = Union[str, "os.PathLike[str]", BinaryIO]


class StoreFileError(ValueError):
    """The file is not a lorvex store file, is of another format version, is
    cut off, or is damaged. The message says which and where."""


def save(db: lorvex.Database, file: PathOrFile, *, entries_per_page: int = 1000) -> int:
    """Write every entry of `db` to `file` (a path, or a binary file open for
    writing), oldest first, and return how many were written. A path gets
    the whole file or, when the save fails, keeps what it held.

    The store is read `entries_per_page` entries at a time, so memory beyond
    the store itself is bounded by one page.
    """
    if entries_per_page < 1:
        raise ValueError("entries_per_page must be at least 1, not %d" % entries_per_page)
    if not isinstance(file, (str, os.PathLike)):
        return _write(db, file, entries_per_page)
    # Written to a new file of its own beside the target (made with O_EXCL,
    # so no other save and no planted link shares it), flushed to the disk,
    # and renamed over the target once complete: a reader, or a save that
    # fails, always finds the whole file that was there or the whole new one.
    path = os.fspath(file)
    folder, base = os.path.split(path)
    descriptor, partial = tempfile.mkstemp(prefix="." + base + ".", suffix=".partial", dir=folder or ".")
    try:
        with os.fdopen(descriptor, "wb") as out:
            os.fchmod(out.fileno(), _mode_for(path))
            written = _write(db, out, entries_per_page)
            out.flush()
            os.fsync(out.fileno())
        os.replace(partial, path)
    except BaseException:
        try:
            os.remove(partial)
        except FileNotFoundError:
            pass
        raise
    _sync_folder(folder or ".")
    return written


def _mode_for(path: str) -> int:
    """The permissions the saved file gets: those of the file it replaces,
    else those a new file gets from open() under the process's umask."""
    try:
        return stat.S_IMODE(os.stat(path).st_mode)
    except FileNotFoundError:
        return 0o666 & ~_umask()


def _umask() -> int:
    # Read, not set and restored: os.umask would change it for every thread
    # meanwhile. Where the kernel does not say, the strictest guess.
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    return 0o077


def _sync_folder(folder: str) -> None:
    # The rename itself reaches the disk only with the folder's own record.
    try:
        descriptor = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(descriptor)
    except OSError:
        pass
    finally:
        os.close(descriptor)


def load(file: PathOrFile) -> lorvex.Database:
    """A new Database holding the entries that `save` wrote to `file` (a path,
    or a binary file open for reading), read one page at a time.

    Raises StoreFileError for a file that is not one save wrote, one of
    another format version, a truncated one, or a damaged one.
    """
    if isinstance(file, (str, os.PathLike)):
        try:
            source = open(file, "rb")
        except IsADirectoryError:
            raise StoreFileError("%s is not a lorvex store file (it is a folder)" % (file,)) from None
        with source:
            return _read(source, str(file))
    return _read(file, str(getattr(file, "name", "<file>")))


def _write(db: lorvex.Database, out: IO[bytes], entries_per_page: int) -> int:
    out.write(_HEADER.pack(_MAGIC, FORMAT_VERSION))
    written = 0
    for page in _pages(db, entries_per_page):
        payload = json.dumps(page, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
        out.write(_PAGE_TAG + _PAGE.pack(len(page), len(payload), zlib.crc32(payload)))
        out.write(payload)
        written += len(page)
    out.write(_END_TAG + _END.pack(written))
    return written


def _pages(db: lorvex.Database, entries_per_page: int) -> Iterator[List[List[List[str]]]]:
    # Page numbers rather than offsets: a page that starts exactly at the end
    # is empty, and a store that shrinks meanwhile ends the walk there rather
    # than raising lorvex's page-past-the-end panic.
    number = 0
    while True:
        if number * entries_per_page > db.get_len():
            return
        page = db.get_show_data(number, entries_per_page)
        if not page:
            return
        yield page
        if len(page) < entries_per_page:
            return
        number += 1


def _read(source: IO[bytes], name: str) -> lorvex.Database:
    header = _exactly(source, _HEADER.size)
    if len(header) < _HEADER.size or header[: len(_MAGIC)] != _MAGIC:
        raise StoreFileError("%s is not a lorvex store file (it starts with %r)" % (name, header[: len(_MAGIC)]))
    _, version = _HEADER.unpack(header)
    if version != FORMAT_VERSION:
        raise StoreFileError(
            "%s is a lorvex store file of format version %d; this lorvex_extras reads version %d"
            % (name, version, FORMAT_VERSION)
        )
    db = lorvex.Database()
    entries = 0
    pages = 0
    while True:
        tag = _exactly(source, 1)
        if tag == _END_TAG:
            break
        if tag != _PAGE_TAG:
            if not tag:
                raise StoreFileError("%s is truncated: it ends after page %d with no closing record" % (name, pages))
            raise StoreFileError("%s is damaged: page %d starts with %r, not a page or closing record" % (name, pages + 1, tag))
        pages += 1
        fields = _exactly(source, _PAGE.size)
        if len(fields) < _PAGE.size:
            raise StoreFileError("%s is truncated inside the heading of page %d" % (name, pages))
        count, size, checksum = _PAGE.unpack(fields)
        left = _bytes_left(source)
        if left is not None and size > left:
            raise StoreFileError("%s is truncated: page %d holds %d of its %d bytes" % (name, pages, left, size))
        if count > size:
            # Each entry takes at least the two bytes of "[]".
            raise StoreFileError("%s is damaged: page %d declares %d entries in %d bytes" % (name, pages, count, size))
        payload = _exactly(source, size)
        if len(payload) < size:
            raise StoreFileError("%s is truncated: page %d holds %d of its %d bytes" % (name, pages, len(payload), size))
        if zlib.crc32(payload) != checksum:
            raise StoreFileError("%s is damaged: page %d does not match its checksum" % (name, pages))
        try:
            page = json.loads(payload.decode("utf-8"))
        except (ValueError, RecursionError) as exc:
            # RecursionError: lists nested deeper than the parser goes.
            raise StoreFileError("%s is damaged: page %d is not readable (%s)" % (name, pages, exc)) from exc
        del payload
        if type(page) is not list or len(page) != count:
            raise StoreFileError("%s is damaged: page %d does not hold the %d entries it declares" % (name, pages, count))
        for entry in page:
            # Exactly what save writes: lorvex itself would also take a str
            # as a row of one-character cells, or as a table of such rows.
            if not _is_table_of_text(entry):
                raise StoreFileError(
                    "%s is damaged: an entry of page %d is not a table of text (a list of lists of str)" % (name, pages)
                )
            try:
                db.insert_data(entry)
            except UnicodeEncodeError as exc:
                raise StoreFileError("%s is damaged: an entry of page %d is not a table of text (%s)" % (name, pages, exc)) from exc
        entries += count
    closing = _exactly(source, _END.size)
    if len(closing) < _END.size:
        raise StoreFileError("%s is truncated inside its closing record" % name)
    (declared,) = _END.unpack(closing)
    if declared != entries:
        raise StoreFileError("%s is damaged: it closes with %d entries but holds %d" % (name, declared, entries))
    if _exactly(source, 1):
        raise StoreFileError("%s is damaged: there is more after its closing record" % name)
    return db


def _is_table_of_text(entry: object) -> bool:
    return type(entry) is list and all(
        type(row) is list and all(type(cell) is str for cell in row) for row in entry
    )


def _bytes_left(source: IO[bytes]) -> Optional[int]:
    """How many bytes the source holds past its position, where that can be
    known (a file or a buffer in memory); None for a pipe or socket."""
    try:
        if not source.seekable():
            return None
        here = source.tell()
        end = source.seek(0, os.SEEK_END)
        source.seek(here)
    except (OSError, ValueError, AttributeError):
        return None
    return max(end - here, 0)


def _exactly(source: IO[bytes], size: int) -> bytes:
    """`size` bytes, or fewer only where the file ends (a pipe or a raw file
    may give fewer at a time)."""
    pieces = []
    left = size
    while left:
        piece = source.read(min(left, _CHUNK))
        if not piece:
            break
        pieces.append(piece)
        left -= len(piece)
    return b"".join(pieces)
