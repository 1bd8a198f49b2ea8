"""Stand-ins for the values callers hand to a Database, each made to run
Python code, or to fail, at one point of a conversion.

Conversions run the caller's code (__len__, __iter__, __next__, __getitem__,
__index__); these doubles put something there: a lie, an exception, a call
back into the object being converted. Exceptions come from factories, so a
double can make a fresh one each time (no traceback outlives a call) or hand
out one instance that a test then finds again.
"""


class Seq:
    """A sequence served by __getitem__ alone, so that iterating it runs
    Python code for every item.

    Provokes: a length hint that lies (`length`), runs code (`on_len`) or
    raises (`len_raises`); code run before each item lookup (`on_item`, given
    the index), such as a call back into the object; an item lookup that
    raises (`raises` at index `raise_at`). `asked` records the indexes looked
    up, to show where a conversion stopped.
    """

    def __init__(self, items, length=None, len_raises=None, raise_at=None, raises=None,
                 on_item=None, on_len=None):
        self.items = list(items)
        self.length = length
        self.len_raises = len_raises
        self.raise_at = raise_at
        self.raises = raises
        self.on_item = on_item
        self.on_len = on_len
        self.asked = []

    def __len__(self):
        if self.on_len is not None:
            self.on_len()
        if self.len_raises is not None:
            raise self.len_raises()
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, index):
        self.asked.append(index)
        if self.on_item is not None:
            self.on_item(index)
        if index == self.raise_at:
            raise self.raises()
        return self.items[index]  # IndexError past the end ends the iteration

    def __repr__(self):
        return "Seq(%r)" % (self.items,)


class Iterates:
    """Counts as a sequence (it has item lookup), but its contents come from
    the iterator that `make()` returns; looking an item up fails the test.

    Provokes: a conversion that must iterate rather than index, and an
    iterator the conversion holds the only reference to.
    """

    def __init__(self, make):
        self.make = make

    def __getitem__(self, index):
        raise AssertionError("item lookup used instead of __iter__")

    def __iter__(self):
        return self.make()


class Index:
    """An integer only by __index__, which may first run `hook` (a call back
    into the object, a log entry) and may raise what `raises()` makes.

    Provokes: Python code while a count converts, under the shared borrow of
    get_show_data.
    """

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


class StrSub(str):
    """A str subclass whose str() and repr() say something else.

    Provokes: keeping the subclass instead of its text (a cell must come back
    as a plain str), or showing str() where the text itself is due (a
    keyword or type name in a message).
    """

    def __str__(self):
        return "not-the-text"

    def __repr__(self):
        return "StrSub(%r)" % (str.__str__(self),)


def caused_type_error(text):
    """A factory of TypeErrors with the message `text` and a KeyError as
    their __cause__: relabelling one with the argument's name must keep the
    cause."""

    def make():
        error = TypeError(text)
        error.__cause__ = KeyError("why")
        return error

    return make


class TypeErrorSub(TypeError):
    """A TypeError that is not TypeError itself: passed on as it is, never
    relabelled with the argument's name."""


def qualname_meta(qualname):
    """A metaclass whose classes answer `qualname` for __qualname__, or, when
    it is an exception, raise a fresh one like it (a raised instance would
    gather tracebacks from call to call).

    Provokes: a type name that cannot be read (conversion failures then name
    '<failed to extract type name>'), or that is not a plain str.
    """

    class Meta(type):
        def __getattribute__(cls, name):
            if name == "__qualname__":
                if isinstance(qualname, BaseException):
                    raise type(qualname)(*qualname.args)
                return qualname
            return super().__getattribute__(name)

    return Meta


class Nameless(metaclass=qualname_meta(RuntimeError("no name today"))):
    """Its type name cannot be read: conversion failures call it
    '<failed to extract type name>'."""
