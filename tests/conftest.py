"""Fixtures shared by the lorvex test suites.

lorvex is imported lazily so that suites which do not need the extension
(the native store checks) still collect when it has not been built.

The "model" runs of `store`, `page_failure` (the class a page past the end
raises) and `flagged` (with the borrow flag) never execute lorvex: they check
the oracle. The randomized and property suites (reliability/test_model.py,
reliability/test_properties.py) take the reference model's word for what is
right, so the fixed cases of the behaviour those suites compare (binding,
conversion and its failures, paging, the flag) hold the model to the same
answers as the extension. A case the model cannot fail, or whose behaviour
no comparison relies on, runs on the extension only: it takes `db`, or the
"lorvex" run of its fixture alone.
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
