"""Shared pieces of the reliability tests: how long to run, a fresh
interpreter for process-wide experiments, and a way to keep the module's
standard-error output out of long loops. The values the tests hand to a
Database are in doubles.py."""

import contextlib
import os
import sys

from child import run_child
from valgrind_verdict import CALLS_IN_FLIGHT

# `make soak` sets this: more seeds, operations, rounds and the big data.
SOAK = os.environ.get("LORVEX_SOAK") == "1"

# Under valgrind or a sanitizer the interpreter runs ten to fifty times
# slower; the loops shrink so that the same paths still run, fewer times.
INSTRUMENTED = (
    os.environ.get("LORVEX_UNDER_VALGRIND") == "1"
    or "asan" in os.environ.get("LD_PRELOAD", "")
    or "TSAN_OPTIONS" in os.environ
)


def scaled(normal, soak=None, instrumented=None):
    if SOAK and soak is not None:
        return soak
    if INSTRUMENTED and instrumented is not None:
        return instrumented
    return normal


def run_python(code, env=None, timeout=600, calls_in_flight=False):
    """Runs `code` in a fresh interpreter that imports the same lorvex as
    this one and these helpers; gives (returncode, stdout, stderr) as text.

    `calls_in_flight` says that the program ends on purpose while other
    threads are inside lorvex calls; its command line says so to the
    valgrind verdict, which then does not count what those calls hold as
    lost."""
    import lorvex  # noqa: F401 - the child is pointed at this very build

    return run_child(code, env=env, timeout=timeout, extra_paths=[os.path.dirname(os.path.abspath(__file__))],
                     options=["-X", CALLS_IN_FLIGHT] if calls_in_flight else [])


class _Sink:
    """A text stream that keeps nothing, so it allocates nothing that lasts."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


@contextlib.contextmanager
def quiet_stderr():
    """Sends both the process's standard error stream (failure reports) and
    sys.stderr (printed tracebacks of resumed panics) to nowhere."""
    sys.stderr.flush()
    saved_fd = os.dup(2)
    saved_stream = sys.stderr
    with open(os.devnull, "w") as sink:
        os.dup2(sink.fileno(), 2)
        sys.stderr = _Sink()
        try:
            yield
        finally:
            sys.stderr = saved_stream
            os.dup2(saved_fd, 2)
            os.close(saved_fd)
