"""Fixtures shared by the lorvex test suites.

lorvex is imported lazily so that suites which do not need the extension
(the native store checks) still collect when it has not been built.

Behaviour that the pure-Python reference model also describes is tested on
both, so that a disagreement points at one of the two: through `store` (a new
object of each) and `page_failure` (the class a page past the end raises),
and through `flagged` where the borrow flag matters. Tests of what only the
extension has (native failures, the class's make-up, what the interpreter
itself checks) take `db`.
"""
import pytest

from panic import panic_class


@pytest.fixture
def db():
    import lorvex

    return lorvex.Database()


@pytest.fixture(scope="session")
def panic():
    return panic_class()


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


@pytest.fixture(params=["lorvex", "model"])
def flagged(request):
    """An empty object of each kind whose borrow flag the tests provoke: a
    Database, and the reference model with its flag."""
    if request.param == "lorvex":
        import lorvex

        return lorvex.Database()
    from borrowing_reference import BorrowingReference

    return BorrowingReference(request.getfixturevalue("panic"))
