"""The class that lorvex's native failures surface as.

lorvex does not export it, so it is taken from a caught instance: asking for
page 1 of an empty store is a page-range failure.
"""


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
