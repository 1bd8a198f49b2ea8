"""A method of Database bound to another receiver through its C method
record (PyMethodDef), as C code could bind it: the only way to hand the
module's own receiver check an object of another type.

Finding the record reads CPython's layout; `_method_record` checks the
record's name against the method's, so a layout that differs fails there,
once.
"""
import ctypes


class PyMethodDef(ctypes.Structure):
    _fields_ = [
        ("ml_name", ctypes.c_char_p),
        ("ml_meth", ctypes.c_void_p),
        ("ml_flags", ctypes.c_int),
        ("ml_doc", ctypes.c_void_p),
    ]


def _method_record(name):
    """The PyMethodDef of Database.<name>."""
    import lorvex

    descriptor = vars(lorvex.Database)[name]
    # PyMethodDescrObject: the object header (object's own size: two words,
    # four on a free-threaded build), d_type, d_name, d_qualname, d_method.
    offset = object.__basicsize__ + 3 * ctypes.sizeof(ctypes.c_void_p)
    address = ctypes.c_void_p.from_address(id(descriptor) + offset).value
    record = PyMethodDef.from_address(address)
    assert record.ml_name == name.encode(), (record.ml_name, name)
    return record


def foreign_receiver(name, receiver):
    """The C function behind Database.<name>, bound to `receiver`.

    Calling through the class checks the receiver before lorvex sees it; only
    a method bound from its record reaches the module's own receiver check."""
    bind = ctypes.pythonapi.PyCFunction_NewEx
    bind.restype = ctypes.py_object
    bind.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_void_p]
    return bind(ctypes.addressof(_method_record(name)), receiver, None)
