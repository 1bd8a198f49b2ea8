"""Shared pieces of the reliability tests: how long to run, a fresh
interpreter for process-wide experiments, and a way to keep the module's
standard-error output out of long loops."""

import contextlib
import os
import sys

from child import run_child

# `make soak` sets this: more seeds, operations, rounds and the big data.
SOAK = os.environ.get("LORVEX_SOAK") == "1"

# Under valgrind or a sanitizer the interpreter runs ten to fifty times
# slower; the loops shrink so that the same paths still run, fewer times.
INSTRUMENTED = (
    os.environ.get("LORVEX_UNDER_VALGRIND") == "1"
    or "asan" in os.environ.get("LD_PRELOAD", "")
)


def scaled(normal, soak=None, instrumented=None):
    if SOAK and soak is not None:
        return soak
    if INSTRUMENTED and instrumented is not None:
        return instrumented
    return normal


def run_python(code, env=None, timeout=600):
    """Runs `code` in a fresh interpreter that imports the same lorvex as
    this one and these helpers; gives (returncode, stdout, stderr) as text."""
    import lorvex  # noqa: F401 - the child is pointed at this very build

    here = os.path.dirname(os.path.abspath(__file__))
    return run_child(code, env=env, timeout=timeout, extra_paths=[here, os.path.dirname(here)])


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


# --- Python objects that exercise the conversions -------------------------


class Seq:
    """A sequence served by __getitem__ (so iteration runs Python code per
    item), whose __len__ may lie or raise, and whose items may raise or call
    a hook first. `raises` and `len_raises` make a fresh exception each time,
    so that no traceback outlives a call."""

    def __init__(self, items, length=None, len_raises=None, raise_at=None, raises=None,
                 on_item=None):
        self.items = list(items)
        self.length = length
        self.len_raises = len_raises
        self.raise_at = raise_at
        self.raises = raises
        self.on_item = on_item

    def __len__(self):
        if self.len_raises is not None:
            raise self.len_raises()
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, index):
        if self.on_item is not None:
            self.on_item(index)
        if index == self.raise_at:
            raise self.raises()
        return self.items[index]  # IndexError past the end ends the iteration

    def __repr__(self):
        return "Seq(%r)" % (self.items,)


class StrSub(str):
    """A str subclass: stored as its text, given back as a plain str."""


class Index:
    """An integer by __index__, which may raise or call a hook first."""

    def __init__(self, value=0, raises=None, hook=None):
        self.value = value
        self.raises = raises
        self.hook = hook

    def __index__(self):
        if self.hook is not None:
            self.hook()
        if self.raises is not None:
            raise self.raises()
        return self.value

    def __repr__(self):
        return "Index(%r)" % (self.value,)


class _NamelessMeta(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise RuntimeError("no name today")
        return super().__getattribute__(name)


class Nameless(metaclass=_NamelessMeta):
    """Its type name cannot be read: conversion failures call it
    '<failed to extract type name>'."""


def foreign_receiver(method, receiver):
    """The C function behind Database.<method>, bound to `receiver`.

    Calling through the class checks the receiver before lorvex sees it, so
    the module's own receiver check is reached by binding the method's C
    definition to another object, as C code could."""
    import ctypes

    import lorvex

    descriptor = vars(lorvex.Database)[method]
    # PyMethodDescrObject: object header (larger without the GIL), d_type,
    # d_name, d_qualname, d_method.
    offset = object.__basicsize__ + 3 * ctypes.sizeof(ctypes.c_void_p)
    method_def = ctypes.c_void_p.from_address(id(descriptor) + offset)
    name = ctypes.c_char_p.from_address(method_def.value).value
    assert name == method.encode(), name  # the layout is the one assumed
    bind = ctypes.pythonapi.PyCFunction_NewEx
    bind.restype = ctypes.py_object
    bind.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_void_p]
    return bind(method_def.value, receiver, None)
