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
import struct
import zlib
from typing import IO, BinaryIO, Iterator, List, Union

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
    # Written beside the target and renamed over it once complete, so that a
    # save that fails leaves the file that was there.
    path = os.fspath(file)
    partial = "%s.%d.partial" % (path, os.getpid())
    try:
        with open(partial, "wb") as out:
            written = _write(db, out, entries_per_page)
        os.replace(partial, path)
    except BaseException:
        if os.path.exists(partial):
            os.remove(partial)
        raise
    return written


def load(file: PathOrFile) -> lorvex.Database:
    """A new Database holding the entries that `save` wrote to `file` (a path,
    or a binary file open for reading), read one page at a time.

    Raises StoreFileError for a file that is not one save wrote, one of
    another format version, a truncated one, or a damaged one.
    """
    if isinstance(file, (str, os.PathLike)):
        with open(file, "rb") as source:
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
        payload = _exactly(source, size)
        if len(payload) < size:
            raise StoreFileError("%s is truncated: page %d holds %d of its %d bytes" % (name, pages, len(payload), size))
        if zlib.crc32(payload) != checksum:
            raise StoreFileError("%s is damaged: page %d does not match its checksum" % (name, pages))
        try:
            page = json.loads(payload.decode("utf-8"))
        except ValueError as exc:
            raise StoreFileError("%s is damaged: page %d is not readable (%s)" % (name, pages, exc)) from exc
        del payload
        if not isinstance(page, list) or len(page) != count:
            raise StoreFileError("%s is damaged: page %d does not hold the %d entries it declares" % (name, pages, count))
        for entry in page:
            try:
                db.insert_data(entry)
            except (TypeError, UnicodeEncodeError) as exc:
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
