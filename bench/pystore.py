"""The store as a Python user would write it, with lorvex's copy semantics.

Entries are copied on the way in and on the way out, so no caller ever
shares a list with the store. `str` is immutable, so copying the lists is
the whole deep copy; each cell is checked to be a `str` on the way in, as
lorvex checks it.
"""


class PyStore:
    __slots__ = ("_entries",)

    def __init__(self):
        self._entries = []

    def insert_data(self, data_in):
        entry = []
        for row in data_in:
            row = list(row)
            for cell in row:
                if not isinstance(cell, str):
                    raise TypeError("'%s' object cannot be converted to 'str'" % type(cell).__name__)
            entry.append(row)
        self._entries.append(entry)

    def get_all(self):
        return [[list(row) for row in entry] for entry in self._entries]

    def get_len(self):
        return len(self._entries)

    def clear_data(self):
        self._entries = []

    def get_show_data(self, page, row_len):
        start = page * row_len
        if start > len(self._entries):
            raise IndexError("range start index %d out of range for slice of length %d" % (start, len(self._entries)))
        return [[list(row) for row in entry] for entry in self._entries[start:start + row_len]]
