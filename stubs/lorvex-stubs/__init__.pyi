# Types of the lorvex extension module. A .pyi beside a top-level extension
# is not picked up by type checkers, so these ship as the lorvex-stubs
# package in the same wheel (PEP 561).
from typing import List, Sequence, SupportsIndex, final

__all__ = ["Database"]

@final
class Database:
    """An in-memory store of tables of text, kept in arrival order.

    Each entry is one table: a list of rows, each a list of str. Reads return
    new lists; nothing returned shares anything with the store.
    """

    def __new__(cls, *args: object, **kwargs: object) -> Database:
        """Make an empty store. Any arguments are accepted and ignored."""

    def insert_data(self, data_in: Sequence[Sequence[str]]) -> None:
        """Store `data_in` as one new entry.

        Raises TypeError "argument 'data_in': ..." when `data_in`, a row or a
        cell has the wrong type; the store is then unchanged.
        """

    def get_all(self) -> List[List[List[str]]]:
        """Every entry, oldest first, as new lists."""

    def get_len(self) -> int:
        """The number of entries."""

    def clear_data(self) -> None:
        """Remove every entry."""

    def get_show_data(self, page: SupportsIndex, row_len: SupportsIndex) -> List[List[List[str]]]:
        """The `row_len` entries of page number `page`, counted from 0.

        The last page may be shorter; a page that starts exactly at the end is
        empty. A page that starts beyond the end raises the panic exception,
        which derives from BaseException, not Exception. Both numbers are
        unsigned 64-bit: a negative value or one of 2**64 or more raises
        OverflowError.
        """
