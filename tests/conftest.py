"""Fixtures shared by the lorvex test suites.

lorvex is imported lazily so that suites which do not need the extension
(the native store checks) still collect when it has not been built.

Behaviour that the pure-Python reference model also describes is tested on
both, through `store` (a new object of each) and `page_failure` (the class a
page past the end raises): a disagreement points at one of the two. Tests of
what only the extension has (the borrow flag, native failures, the class's
make-up) take `db`.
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


@pytest.fixture(params=["lorvex", "model"])
def implementation(request):
    """(the class under test, the class its page failures raise)."""
    if request.param == "lorvex":
        import lorvex

        return lorvex.Database, request.getfixturevalue("panic")
    from reference_model import ReferenceDatabase, ReferencePanic

    return ReferenceDatabase, ReferencePanic


@pytest.fixture
def store(implementation):
    return implementation[0]()


@pytest.fixture
def page_failure(implementation):
    return implementation[1]
