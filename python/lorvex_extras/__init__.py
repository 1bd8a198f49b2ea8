"""What the lorvex module itself leaves out, in pure Python.

The extension has a fixed surface: one class and no functions. This package
adds, on import:

- pickling, ``copy`` and ``deepcopy`` for ``lorvex.Database`` (a store is
  rebuilt from its entries), so a store can be handed to a process started
  with spawn or forkserver;
- pickling for the panic exception (rebuilt as the same class with the same
  arguments), so a panic in a worker process reaches the parent as itself;
- ``PanicException``, the panic class by name, for ``except`` clauses;
- ``save`` and ``load``, a store to a file and back, page by page.
"""
import copyreg
from typing import Any, Dict, List, Optional, Tuple, Type

import lorvex

from lorvex_extras._store_file import FORMAT_VERSION, StoreFileError, load, save

__all__ = ["FORMAT_VERSION", "PanicException", "StoreFileError", "load", "save"]

# The name lorvex gives its panic class; it keeps the class out of its own
# module, so it is found among BaseException's direct subclasses.
_PANIC_MODULE = "native_runtime"
_PANIC_NAME = "PanicException"


class _Probe(Exception):
    pass


class _RefusedIndex:
    def __index__(self) -> int:
        raise _Probe


def _find_panic_class() -> Type[BaseException]:
    # lorvex makes its panic class the first time it takes an exception from
    # Python code: an __index__ that raises makes it without a panic, so no
    # report line reaches standard error and the first real panic still gets
    # its backtrace hint.
    try:
        lorvex.Database().get_show_data(_RefusedIndex(), 0)
    except _Probe:
        pass
    for cls in BaseException.__subclasses__():
        if cls.__module__ == _PANIC_MODULE and cls.__qualname__ == _PANIC_NAME:
            return cls
    raise ImportError("lorvex_extras: lorvex made no %s.%s class" % (_PANIC_MODULE, _PANIC_NAME))


PanicException: Type[BaseException] = _find_panic_class()
"""The class of lorvex's panic exception. It derives from BaseException, not
Exception: an ``except Exception`` clause does not catch it."""


def _database_from_entries(entries: List[List[List[str]]]) -> lorvex.Database:
    db = lorvex.Database()
    for entry in entries:
        db.insert_data(entry)
    return db


def _reduce_database(db: lorvex.Database) -> Tuple[Any, Tuple[List[List[List[str]]]]]:
    return _database_from_entries, (db.get_all(),)


def _panic_from_args(*args: object) -> BaseException:
    return PanicException(*args)


def _reduce_panic(exc: BaseException) -> Tuple[Any, Tuple[object, ...], Optional[Dict[str, Any]]]:
    # As BaseException.__reduce__ does, but naming a function that is
    # importable: the class itself lives in no module.
    return _panic_from_args, tuple(exc.args), (exc.__dict__ or None)


copyreg.pickle(lorvex.Database, _reduce_database)
copyreg.pickle(PanicException, _reduce_panic)
