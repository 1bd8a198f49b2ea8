"""Holding back lorvex's failure report, for the examples.

A native failure writes one report line straight to the process's standard
error (file descriptor 2, not sys.stderr) before it is raised as the panic
exception. A program that expects the failure and explains it in its own
words can keep that line off the terminal for a moment.
"""
import contextlib
import os
import sys
import tempfile


@contextlib.contextmanager
def native_report_held(let_through=False):
    """Keep what native code writes to the process's standard error off it
    while the block runs, unless `let_through`. The descriptor is the whole
    process's, so use it only where no other thread writes there meanwhile."""
    if let_through:
        yield
        return
    sys.stderr.flush()
    try:
        saved = os.dup(2)
    except OSError:  # no standard error to protect
        yield
        return
    with tempfile.TemporaryFile() as held:
        os.dup2(held.fileno(), 2)
        try:
            yield
        finally:
            os.dup2(saved, 2)
            os.close(saved)
