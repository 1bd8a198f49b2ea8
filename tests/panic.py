"""The class that lorvex's native failures surface as, and the report line
each writes to the process's standard error.

lorvex does not export the class, so it is taken from a caught instance:
asking for page 1 of an empty store is a page-range failure.
"""
import re

REPORT = re.compile(
    r"^thread '<unnamed>' panicked at '(?P<message>.*)', "
    r"(?P<file>\S.*):(?P<line>\d+):(?P<column>\d+)$"
)


def provoke(database=None):
    """A new panic exception, from a new instance of `database` (by default
    lorvex.Database)."""
    if database is None:
        import lorvex

        database = lorvex.Database
    try:
        database().get_show_data(1, 1)
    except BaseException as exc:  # the class derives from BaseException alone
        return exc
    raise AssertionError("page 1 of an empty store did not fail")


_panic_class = None


def panic_class():
    global _panic_class
    if _panic_class is None:
        _panic_class = type(provoke())
    return _panic_class
