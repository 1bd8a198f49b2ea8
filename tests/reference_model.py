"""A plain Python model of what lorvex.Database promises its callers.

It is deliberately naive: lists of lists of str, Python integers masked to
64 bits, and the same texts for every failure a caller can see. The
randomized comparisons take its answers as the right ones; fixed cases run on
it and on the extension alike keep it honest (see conftest.py).
"""
import operator

MASK = 2 ** 64 - 1
UNNAMED_TYPE = "<failed to extract type name>"


class ReferencePanic(BaseException):
    """Stands in for the extension's panic class."""


def _object_text(value):
    text = str(value)
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        text = text.encode("utf-8", "surrogatepass").decode("utf-8", "replace")
    return text


def _type_name(kind):
    try:
        name = kind.__qualname__
    except Exception:
        return UNNAMED_TYPE
    if not isinstance(name, str):
        return UNNAMED_TYPE
    try:
        return str.encode(name, "utf-8").decode("utf-8")
    except UnicodeEncodeError:
        return UNNAMED_TYPE


def conversion_failure(value, target):
    return TypeError(
        "'%s' object cannot be converted to '%s'" % (_type_name(type(value)), target)
    )


def _is_sequence(value):
    # Like PySequence_Check: dicts never count, anything with item lookup does.
    kind = type(value)
    if issubclass(kind, dict):
        return False
    return any("__getitem__" in vars(k) for k in kind.__mro__)


def _to_cell(value):
    if not issubclass(type(value), str):
        raise conversion_failure(value, "str")
    # Round trip through UTF-8: rejects lone surrogates and drops the subclass.
    return str.encode(value, "utf-8").decode("utf-8")


def _to_list(value, convert_item):
    if not _is_sequence(value):
        raise conversion_failure(value, "Sequence")
    try:
        len(value)  # only a size hint; a failing one is ignored
    except Exception:
        pass
    return [convert_item(item) for item in iter(value)]


def _to_row(value):
    return _to_list(value, _to_cell)


def _to_entry(value):
    return _to_list(value, _to_row)


def _to_count(value):
    number = int(operator.index(value))
    if number < 0:
        raise OverflowError("can't convert negative int to unsigned")
    if number > MASK:
        raise OverflowError("int too big to convert")
    return number


def _convert(name, convert, value):
    try:
        return convert(value)
    except TypeError as exc:
        if type(exc) is not TypeError:
            raise
        failure = exc
    raise TypeError("argument '%s': %s" % (name, _object_text(failure))) from failure.__cause__


_EMPTY = object()


def _bind(function, parameters, args, kwargs):
    display = "Database.%s()" % function
    if len(args) > len(parameters):
        raise TypeError(
            "%s takes %d positional arguments but %d %s given"
            % (display, len(parameters), len(args), "was" if len(args) == 1 else "were")
        )
    slots = list(args) + [_EMPTY] * (len(parameters) - len(args))
    for name, value in kwargs.items():
        try:
            text = str.encode(name, "utf-8").decode("utf-8")
        except UnicodeEncodeError:
            text = None
        if text not in parameters:
            raise TypeError(
                "%s got an unexpected keyword argument '%s'" % (display, _object_text(name))
            )
        index = parameters.index(text)
        if slots[index] is not _EMPTY:
            raise TypeError("%s got multiple values for argument '%s'" % (display, text))
        slots[index] = value
    missing = ["'%s'" % p for p, slot in zip(parameters, slots) if slot is _EMPTY]
    if missing:
        if len(missing) <= 2:
            names = " and ".join(missing)
        else:
            names = ", ".join(missing[:-1]) + ", and " + missing[-1]
        raise TypeError(
            "%s missing %d required positional %s: %s"
            % (display, len(missing), "argument" if len(missing) == 1 else "arguments", names)
        )
    return slots


def _copy(entries):
    return [[list(row) for row in entry] for entry in entries]


class ReferenceDatabase:
    def __init__(self, *args, **kwargs):
        self._entries = []

    def insert_data(self, *args, **kwargs):
        (data_in,) = _bind("insert_data", ["data_in"], args, kwargs)
        self._entries.append(_convert("data_in", _to_entry, data_in))

    def get_all(self):
        return _copy(self._entries)

    def get_len(self):
        return len(self._entries)

    def clear_data(self):
        self._entries = []

    def get_show_data(self, *args, **kwargs):
        page, row_len = _bind("get_show_data", ["page", "row_len"], args, kwargs)
        page = _convert("page", _to_count, page)
        row_len = _convert("row_len", _to_count, row_len)
        n = len(self._entries)
        start = (page * row_len) & MASK
        end = (((page + 1) & MASK) * row_len) & MASK
        if n < end:
            if start > n:
                raise ReferencePanic(
                    "range start index %d out of range for slice of length %d" % (start, n)
                )
            return _copy(self._entries[start:n])
        if end < start:
            raise ReferencePanic("slice index starts at %d but ends at %d" % (start, end))
        return _copy(self._entries[start:end])
