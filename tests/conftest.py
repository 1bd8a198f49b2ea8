"""Fixtures shared by the lorvex test suites.

lorvex is imported lazily so that suites which do not need the extension
(the native store checks) still collect when it has not been built.
"""
import pytest

_panic_class = None


def panic_type():
    """The class that native failures surface as.

    lorvex does not export it, so it is taken from a caught instance: asking
    for page 1 of an empty store is a page-range failure.
    """
    global _panic_class
    if _panic_class is None:
        import lorvex

        try:
            lorvex.Database().get_show_data(1, 1)
        except BaseException as exc:  # the class derives from BaseException
            _panic_class = type(exc)
        else:
            raise AssertionError("page 1 of an empty store did not fail")
    return _panic_class


@pytest.fixture
def db():
    import lorvex

    return lorvex.Database()


@pytest.fixture(scope="session")
def panic():
    return panic_type()
