"""The limits the README states, held to: they are what users meet."""
import sys
import sysconfig

import pytest

from child import run_child


SUBINTERPRETER = """
    import importlib.util, os, sys
    kind, main_first, result_file = KIND, MAIN_FIRST, RESULT
    path = os.path.dirname(importlib.util.find_spec("lorvex").origin)
    extras = os.path.dirname(os.path.dirname(importlib.util.find_spec("lorvex_extras").origin))
    if main_first:
        import lorvex
    # The subinterpreter imports the module and meets a panic there.
    code = (
        "import sys\\n"
        "sys.path[:0] = [%r, %r]\\n"
        "try:\\n"
        "    import lorvex\\n"
        "    try:\\n"
        "        lorvex.Database().get_show_data(1, 1)\\n"
        "    except BaseException as exc:\\n"
        "        outcome = 'panicked: ' + type(exc).__name__\\n"
        "except ImportError as exc:\\n"
        "    outcome = 'ImportError: ' + str(exc)\\n"
        "open(%r, 'w').write(outcome)\\n"
    ) % (path, extras, result_file)
    if kind == "isolated":
        try:
            import _interpreters
        except ImportError:
            import _xxsubinterpreters as _interpreters
        interp = _interpreters.create()
        try:
            _interpreters.run_string(interp, code)
        finally:
            _interpreters.destroy(interp)
    else:
        import _testcapi
        assert _testcapi.run_in_subinterp(code) == 0
    print(open(result_file).read())
    # The main interpreter afterwards, with whatever the subinterpreter made.
    import lorvex, lorvex_extras
    print(lorvex.Database in object.__subclasses__())
    print(lorvex_extras.PanicException in BaseException.__subclasses__())
    try:
        lorvex.Database().get_show_data(1, 1)
    except lorvex_extras.PanicException:
        print("caught")
"""

REFUSED = "ImportError: module lorvex does not support loading in subinterpreters"
MAIN_FIRST_312 = ("ImportError: module lorvex must be imported in the main interpreter "
                  "before a subinterpreter imports it")


def legacy_outcome(main_first):
    # A free-threaded interpreter refuses a single-phase module in any
    # subinterpreter. Only 3.12 registers the classes a subinterpreter makes
    # with that interpreter alone, so only there the module waits for the
    # main one.
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        return REFUSED
    if sys.version_info[:2] == (3, 12) and not main_first:
        return MAIN_FIRST_312
    return "panicked: PanicException"


@pytest.mark.parametrize("kind, main_first, expected", [
    pytest.param("isolated", False, lambda: REFUSED, id="isolated-first"),
    pytest.param("isolated", True, lambda: REFUSED, id="isolated-after-main"),
    pytest.param("legacy", False, lambda: legacy_outcome(False), id="legacy-first"),
    pytest.param("legacy", True, lambda: legacy_outcome(True), id="legacy-after-main"),
])
def test_subinterpreters_leave_the_main_interpreter_whole(tmp_path, kind, main_first, expected):
    # The module initialises in one phase, so an isolated subinterpreter
    # (3.12 and later) refuses it; whichever interpreter imports it first,
    # the main interpreter then finds the class and the panic class among
    # the subclasses of their bases, which is how lorvex_extras finds the
    # panic class.
    if kind == "isolated" and sys.version_info < (3, 12):
        pytest.skip("isolated subinterpreters came with CPython 3.12")
    code = (SUBINTERPRETER.replace("KIND", repr(kind)).replace("MAIN_FIRST", repr(main_first))
            .replace("RESULT", repr(str(tmp_path / "outcome"))))
    status, out, err = run_child(code)
    assert status == 0, err
    assert out.splitlines() == [expected(), "True", "True", "caught"], err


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
