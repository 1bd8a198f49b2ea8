"""Run a snippet in a fresh interpreter, for behaviour that is process-wide
(the first-report hint, re-importing the module) or that writes to the
process's own standard error stream."""

import functools
import os
import subprocess
import sys
import textwrap


def _absolute_path_list(value):
    return os.pathsep.join(os.path.abspath(p) if p else p for p in value.split(os.pathsep))


def interpreter_options():
    """The running interpreter's own development mode and warning options,
    for a child that must be held to the same."""
    options = ["-X", "dev"] if sys.flags.dev_mode else []
    for option in sys.warnoptions:
        options += ["-W", option]
    return options


def example_env():
    """The environment for running one of the examples: this one, with the
    lorvex module this session imported first on the import path, UTF-8
    output, and no backtrace request."""
    import lorvex

    env = dict(os.environ)
    env.pop("LORVEX_BACKTRACE", None)
    env["PYTHONPATH"] = os.path.dirname(os.path.abspath(lorvex.__file__))
    env["PYTHONIOENCODING"] = "utf-8"
    return env


def child_command(code, env=None, drop_env=("LORVEX_BACKTRACE",), extra_paths=(), options=()):
    """(argv, environment) that run `code` as run_child does, for a test
    that must talk to the child while it runs."""
    child_env = dict(os.environ)
    for name in drop_env:
        child_env.pop(name, None)
    paths = [os.path.abspath(p) for p in extra_paths] + [os.path.dirname(os.path.abspath(__file__))]
    if child_env.get("PYTHONPATH"):
        paths.append(_absolute_path_list(child_env["PYTHONPATH"]))
    loaded = sys.modules.get("lorvex")
    if loaded is not None:
        paths.insert(0, os.path.dirname(os.path.abspath(loaded.__file__)))
    child_env["PYTHONPATH"] = os.pathsep.join(paths)
    child_env.pop("PYTHONSTARTUP", None)
    if env:
        child_env.update(env)
    argv = [sys.executable, "-u"] + interpreter_options() + list(options) + ["-c", textwrap.dedent(code)]
    return argv, child_env


def run_child(code, env=None, drop_env=("LORVEX_BACKTRACE",), timeout=300, extra_paths=(), options=()):
    """Run `code` with the running interpreter and return
    (returncode, stdout, stderr) as text.

    The child sees the parent's environment and import path, minus the
    variables in `drop_env`, plus `env`, with this folder (the test support
    modules) and `extra_paths` added to its import path. It runs unbuffered so that lines the
    module writes to the C-level stream and lines Python prints to
    sys.stderr arrive in the order they were produced. `options` are
    interpreter options beyond the running interpreter's own.
    """
    argv, child_env = child_command(code, env, drop_env, extra_paths, options)
    done = subprocess.run(
        argv,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=child_env,
        timeout=timeout,
    )
    return (
        done.returncode,
        done.stdout.decode("utf-8", "replace"),
        done.stderr.decode("utf-8", "replace"),
    )


# Plain Python making lists at their final length (as a read does) while
# allocations fail one at a time. The free-threaded 3.13 build corrupts its
# heap when such a list's item array cannot be allocated; the corruption
# shows as a crash or as a collection that never ends.
_SIZED_LISTS_CONTROL = """
    import gc, _testcapi
    a, b = "a", "b"
    for start in range(60):
        try:
            _testcapi.set_nomemory(start, start + 1)
            try:
                [[a, b], [b, a], []]
            finally:
                _testcapi.remove_mem_hooks()
        except MemoryError:
            pass
        gc.collect()
"""


@functools.lru_cache(maxsize=None)
def survives_sized_lists_under_failures():
    """Whether this interpreter survives the control above: tests that fail
    allocations while lists are made run only where it does."""
    try:
        rc, _, _ = run_child(_SIZED_LISTS_CONTROL, timeout=60)
    except subprocess.TimeoutExpired:
        return False
    return rc == 0
