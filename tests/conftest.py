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
