"""The limits the README states, held to: they are what users meet."""
import sys

import pytest

from child import run_child


@pytest.mark.skipif(sys.version_info < (3, 12), reason="isolated subinterpreters came with CPython 3.12")
def test_an_isolated_subinterpreter_refuses_the_module():
    # The module initialises in one phase; the interpreter refuses such a
    # module in an interpreter of its own.
    status, out, err = run_child("""
        import os, sys, lorvex
        path = os.path.dirname(lorvex.__file__)
        code = "import sys; sys.path.insert(0, %r); import lorvex" % path
        try:
            import _interpreters
        except ImportError:
            import _xxsubinterpreters as _interpreters
        interp = _interpreters.create()
        try:
            failure = _interpreters.run_string(interp, code)
            print(failure.formatted if failure else "imported")
        except Exception as exc:  # 3.12 raises what 3.13 returns
            print(exc)
        finally:
            _interpreters.destroy(interp)
    """)
    assert status == 0, err
    assert "ImportError" in out and "module lorvex does not support loading in subinterpreters" in out, out


def test_without_the_companion_a_store_does_not_pickle():
    status, out, err = run_child("""
        import pickle, sys, lorvex
        try:
            pickle.dumps(lorvex.Database())
        except TypeError as exc:
            print(exc)
        print("lorvex_extras" in sys.modules)
    """)
    assert status == 0, err
    assert out.splitlines() == ["cannot pickle 'builtins.Database' object", "False"], out
