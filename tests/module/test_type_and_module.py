"""The Database class as the interpreter sees it, and the lorvex module that
exports it."""

import gc
import inspect
import json
import shutil
import subprocess
import sys
import sysconfig
import types
import weakref

import pytest

import lorvex
from child import run_child
from memory_use import MEASURABLE, resident_bytes

Database = lorvex.Database

METHODS = ["insert_data", "get_all", "get_len", "clear_data", "get_show_data"]
TAKE_NO_ARGUMENTS = {"get_all", "get_len", "clear_data"}

Py_TPFLAGS_HEAPTYPE = 1 << 9
Py_TPFLAGS_BASETYPE = 1 << 10
Py_TPFLAGS_HAVE_GC = 1 << 14


def test_class_names_and_layout():
    assert Database.__module__ == "builtins"
    assert Database.__name__ == "Database"
    assert Database.__qualname__ == "Database"
    assert Database.__doc__ is None
    assert Database.__mro__ == (Database, object)
    assert Database.__itemsize__ == 0
    assert Database.__dictoffset__ == 0
    assert Database.__weakrefoffset__ == 0
    flags = Database.__flags__
    assert flags & Py_TPFLAGS_HEAPTYPE
    assert not flags & Py_TPFLAGS_BASETYPE
    assert not flags & Py_TPFLAGS_HAVE_GC
    assert not gc.is_tracked(Database())


def test_class_holds_only_what_the_interpreter_derives():
    assert set(vars(Database)) == {"__module__", "__doc__", "__new__", *METHODS}
    descriptors = [name for name, value in vars(Database).items()
                   if isinstance(value, types.MethodDescriptorType)]
    assert descriptors == METHODS


@pytest.mark.parametrize("name", METHODS)
def test_methods_have_no_docstring_and_no_signature_of_their_own(name):
    descriptor = vars(Database)[name]
    bound = getattr(Database(), name)
    assert descriptor.__doc__ is None
    assert bound.__doc__ is None
    # From 3.13 on, the interpreter gives a method that takes no arguments and
    # has no docstring the signature "($self, /)" of its own; before, none.
    if name in TAKE_NO_ARGUMENTS and sys.version_info >= (3, 13):
        assert descriptor.__text_signature__ == "($self, /)"
        assert str(inspect.signature(bound)) == "()"
    else:
        assert descriptor.__text_signature__ is None
        with pytest.raises(ValueError, match="no signature found"):
            inspect.signature(bound)


def test_cannot_be_subclassed():
    with pytest.raises(TypeError, match="not an acceptable base type"):
        class Sub(Database):
            pass
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (Database,), {})


@pytest.mark.parametrize("name", ["extra", "get_len", "__doc__"])
def test_instances_take_no_attributes(name):
    db = Database()
    with pytest.raises(AttributeError):
        setattr(db, name, 1)
    with pytest.raises(AttributeError):
        delattr(db, name)
    assert not hasattr(db, "__dict__")
    assert db.get_len() == 0


def test_instances_take_no_weak_references():
    with pytest.raises(TypeError):
        weakref.ref(Database())


def test_class_accepts_attributes():
    Database.extra_attribute = 42
    try:
        assert Database.extra_attribute == 42
        assert Database().extra_attribute == 42
    finally:
        del Database.extra_attribute
    assert not hasattr(Database, "extra_attribute")


def test_each_instance_holds_one_class_reference():
    gc.collect()
    before = sys.getrefcount(Database)
    held = [Database() for _ in range(1000)]
    assert sys.getrefcount(Database) == before + 1000
    del held
    assert sys.getrefcount(Database) == before

    # Released empty and released holding an entry.
    for i in range(1000):
        db = Database(i, key=i)
        if i % 2:
            db.insert_data([["cell %d" % i], [], ["\U0001F600"]])
        del db
    gc.collect()
    assert sys.getrefcount(Database) == before


@pytest.mark.skipif(not MEASURABLE, reason="needs /proc")
def test_releasing_instances_frees_their_entries():
    cell = "x" * (1 << 20)
    entry = [[cell] * 8] * 4  # 32 MiB of text in the store per insert

    def round_of_instances():
        alive = []
        for _ in range(4):
            db = Database()
            db.insert_data(entry)
            db.insert_data(entry)
            alive.append(db)
        assert [db.get_len() for db in alive] == [2] * 4
        # Released while holding data; an empty one goes the same way.
        del alive, db
        Database()

    round_of_instances()  # the allocator keeps what it reserved once
    baseline = resident_bytes()
    for _ in range(4):
        round_of_instances()
    # Each round stores 256 MiB; kept rounds would add up to 1 GiB.
    assert resident_bytes() - baseline < (128 << 20)


# ---------------------------------------------------------------------------
# The module.

def test_module_attributes():
    assert lorvex.__name__ == "lorvex"
    assert lorvex.__doc__ == ""
    assert type(lorvex.__all__) is list
    assert lorvex.__all__ == ["Database"]
    own = {name for name in vars(lorvex)
           if not (name.startswith("__") and name.endswith("__"))}
    assert own == {"Database"}
    given_to_every_module = set(vars(types.ModuleType("plain")))
    given_on_import = {"__file__", "__cached__"}
    assert set(vars(lorvex)) - own <= given_to_every_module | given_on_import | {"__all__"}


def test_module_has_no_functions():
    callables = [name for name, value in vars(lorvex).items() if callable(value)]
    assert callables == ["Database"]


def test_star_import_binds_only_database():
    namespace = {}
    exec("from lorvex import *", namespace)
    namespace.pop("__builtins__")
    assert namespace == {"Database": Database}


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_library_exports_only_the_initialiser():
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", lorvex.__file__],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True,
    ).stdout.decode()
    symbols = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    assert symbols == ["PyInit_lorvex"]


def test_reimport_gives_new_module_with_the_same_class():
    code = """
        import importlib, json, sys
        import lorvex
        from panic import provoke

        first = lorvex
        first_all = first.__all__
        cls = first.Database
        db = cls()
        db.insert_data([["kept"]])
        panic_before = type(provoke(cls))

        del sys.modules["lorvex"]
        second = importlib.import_module("lorvex")
        out = {
            "new_module": second is not first,
            "registered": sys.modules["lorvex"] is second,
            "same_class": second.Database is cls,
            "new_instance_type": type(second.Database()) is cls,
            "all": second.__all__,
            "fresh_all": second.__all__ is not first_all,
            "first_all": first.__all__,
            "doc": second.__doc__,
            "old_instance_len": db.get_len(),
            "old_instance_all": db.get_all(),
            "same_panic_class": type(provoke(second.Database)) is panic_before,
        }
        print(json.dumps(out))
    """
    rc, out, err = run_child(code)
    assert rc == 0, err
    assert json.loads(out) == {
        "new_module": True,
        "registered": True,
        "same_class": True,
        "new_instance_type": True,
        "all": ["Database"],
        "fresh_all": True,
        "first_all": ["Database"],
        "doc": "",
        "old_instance_len": 1,
        "old_instance_all": [[["kept"]]],
        "same_panic_class": True,
    }


def test_import_imports_nothing_else():
    # Neither in sys.modules nor through an import hook: on 3.8 and 3.9 the
    # collector's switch is reached without the gc module.
    code = """
        import builtins, json, sys
        before = set(sys.modules)
        asked = []
        plain_import = builtins.__import__

        def recording_import(name, *args, **kwargs):
            asked.append(name)
            return plain_import(name, *args, **kwargs)

        builtins.__import__ = recording_import
        try:
            import lorvex
            lorvex.Database().insert_data([["a"]])
            lorvex.Database().get_all()
        finally:
            builtins.__import__ = plain_import
        print(json.dumps({"new": sorted(set(sys.modules) - before), "asked": asked}))
    """
    rc, out, err = run_child(code, drop_env=("LORVEX_BACKTRACE", "LORVEX_CHECK_PYTHON_CODE"))
    assert rc == 0, err
    assert json.loads(out) == {"new": ["lorvex"], "asked": ["lorvex"]}


@pytest.mark.skipif(sysconfig.get_config_var("Py_GIL_DISABLED"),
                    reason="the free-threaded build's allocator hooks are not reliable under failures")
def test_every_allocation_failure_of_the_first_initialisation_reaches_the_importer():
    # The k-th allocation of the first PyInit_lorvex of a process fails, for
    # every k (each in a child forked before lorvex was ever initialised):
    # each step's failure reaches the importer as its own exception. The
    # initialiser is called through ctypes, without the import machinery,
    # which from 3.12 drops one such failure of its own for any single-phase
    # module. (The interpreter's own attribute lookup still turns a failure
    # while it words its AttributeError for the missing __all__ into that
    # AttributeError, so some allocations fail unseen: ten in a row on
    # Debian's 3.11, so the sweep ends only after a longer run of clean
    # initialisations.)
    code = """
        import ctypes, importlib.util, json, os, _testcapi
        initialise = ctypes.PyDLL(importlib.util.find_spec("lorvex").origin).PyInit_lorvex
        initialise.argtypes = []
        initialise.restype = ctypes.py_object

        def attempt(k):
            read_end, write_end = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(read_end)
                try:
                    _testcapi.set_nomemory(k, k + 1)
                    try:
                        module = initialise()
                    finally:
                        _testcapi.remove_mem_hooks()
                    text = "ok" if module.Database().get_len() == 0 else "wrong"
                except BaseException as exc:
                    text = type(exc).__name__ + ": " + str(exc)
                os.write(write_end, text.encode())
                os._exit(0)
            os.close(write_end)
            with os.fdopen(read_end) as pipe:
                text = pipe.read()
            os.waitpid(pid, 0)
            return text

        outcomes = []
        while len(outcomes) < 50 or outcomes[-50:] != ["ok"] * 50:
            outcomes.append(attempt(len(outcomes)))
            assert len(outcomes) < 5000
        print(json.dumps(outcomes))
    """
    rc, out, err = run_child(code)
    assert rc == 0, err
    outcomes = json.loads(out)
    if sys.version_info[:3] == (3, 13, 0):
        # That release crashes inside PyType_FromSpec when growing the new
        # type's dict fails (a child that wrote nothing); later ones do not.
        outcomes = [o for o in outcomes if o != ""]
    panics = {o for o in outcomes if o.startswith("PanicException")}
    assert set(outcomes) - panics == {"ok", "MemoryError: "}, outcomes
    assert outcomes[0] == "MemoryError: "  # the module object itself
    # Each step that ends in a panic is reached: making the class, making
    # the list or the name, and appending the name to __all__.
    assert {p.split(":")[1] for p in panics} == {" An error occurred while initializing class Database",
                                                 " Python API call failed",
                                                 " could not append __name__ to __all__"}, panics


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="needs a free-threaded interpreter")
def test_importing_leaves_a_free_threaded_interpreter_without_the_gil():
    code = """
        import sys, warnings
        warnings.simplefilter("error")  # the interpreter warns when an import turns the GIL on
        before = sys._is_gil_enabled()
        import lorvex
        lorvex.Database().insert_data([["a"]])
        print(before, sys._is_gil_enabled())
    """
    rc, out, err = run_child(code, drop_env=("LORVEX_BACKTRACE", "PYTHON_GIL"))
    assert rc == 0, err
    assert (out.split(), err) == (["False", "False"], "")
