"""Reading the examples' CSV files: one table per file, rows of str cells."""
import csv


class Unreadable(Exception):
    """A file that cannot be read as a UTF-8 CSV table; the text says why."""


def read_table(path):
    """The rows of the CSV file at `path`, each a list of its cells. A byte
    order mark at the start is not part of the first cell."""
    try:
        with open(path, newline="", encoding="utf-8-sig") as stream:
            return list(csv.reader(stream))
    except OSError as exc:
        raise Unreadable("cannot read %s: %s" % (path, exc.strerror or exc)) from None
    except (UnicodeDecodeError, csv.Error) as exc:
        raise Unreadable("cannot read %s as UTF-8 CSV: %s" % (path, exc)) from None
