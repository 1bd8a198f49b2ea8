"""The lorvex-stubs package against the module it describes.

The methods that take arguments carry no signature the interpreter can show,
so mypy's stubtest cannot compare their parameters; the binding test below
calls them with the stub's own parameter names instead. stubtest and the
type-checker test need mypy: `make stubtest` installs it and sets
LORVEX_PACKAGING_CHECKS=1, which turns a missing mypy into a failure.
"""

import ast
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import lorvex

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "stubs" / "lorvex-stubs" / "__init__.pyi"

# A valid value for every parameter name the stub may use.
SAMPLE_ARGUMENTS = {"data_in": [["a", "b"]], "page": 0, "row_len": 1}


def stub_methods():
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    (cls,) = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "Database"]
    return {node.name: node.args for node in cls.body if isinstance(node, ast.FunctionDef)}


def mypy_or_skip():
    try:
        import mypy  # noqa: F401
    except ImportError:
        if os.environ.get("LORVEX_PACKAGING_CHECKS") == "1":
            pytest.fail("mypy is not installed in this environment")
        pytest.skip("needs mypy: run `make stubtest`")


@pytest.fixture
def stub_path(tmp_path):
    """A directory to put on MYPYPATH holding the stub as lorvex.pyi: mypy
    finds `-stubs` packages in site-packages only."""

    def place(text=None):
        target = tmp_path / "stubs"
        target.mkdir(exist_ok=True)
        if text is None:
            shutil.copyfile(STUB, target / "lorvex.pyi")
        else:
            (target / "lorvex.pyi").write_text(text, encoding="utf-8")
        return target

    return place


def run_mypy_tool(module_args, stub_dir, cwd):
    env = dict(os.environ)
    env["MYPYPATH"] = str(stub_dir)
    env["PYTHONPATH"] = os.path.dirname(os.path.abspath(lorvex.__file__))
    done = subprocess.run(
        [sys.executable, "-m"] + module_args,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        cwd=str(cwd),
        env=env,
        timeout=600,
    )
    return done.returncode, done.stdout.decode("utf-8", "replace")


def test_stub_describes_every_runtime_method():
    runtime = {name for name in vars(lorvex.Database) if not name.startswith("_")}
    public = {name for name in stub_methods() if not name.startswith("_")}
    assert public == runtime


@pytest.mark.parametrize("name", ["insert_data", "get_all", "get_len", "clear_data", "get_show_data"])
def test_stub_parameters_bind_by_position_and_by_keyword(name):
    signature = stub_methods()[name]
    # Runtime parameters are positional-or-keyword, with no defaults.
    assert not signature.posonlyargs and not signature.kwonlyargs
    assert signature.vararg is None and signature.kwarg is None and not signature.defaults
    params = [arg.arg for arg in signature.args]
    assert params[0] == "self"
    names = params[1:]
    values = [SAMPLE_ARGUMENTS[n] for n in names]

    method = getattr(lorvex.Database(), name)
    method(*values)
    method(**dict(zip(names, values)))
    with pytest.raises(TypeError):
        method(*values, None)
    for n in names:
        with pytest.raises(TypeError, match="unexpected keyword argument '%s_'" % n):
            method(**{n + "_": SAMPLE_ARGUMENTS[n]})


@pytest.mark.parametrize("broken, complaint", [
    (None, None),
    (("def clear_data(self)", "def clear_all(self)"), "lorvex.Database.clear_all is not present at runtime"),
    (('__all__ = ["Database"]', '__all__ = ["Database", "PanicException"]\nPanicException: type'),
     "lorvex.PanicException is not present at runtime"),
])
def test_stubtest_against_the_built_module(stub_path, tmp_path, broken, complaint):
    mypy_or_skip()
    text = STUB.read_text(encoding="utf-8")
    if broken:
        assert broken[0] in text
        text = text.replace(*broken)
    status, out = run_mypy_tool(["mypy.stubtest", "lorvex"], stub_path(text), tmp_path)
    if complaint is None:
        assert status == 0, out
    else:
        # The same run fails on a stub that disagrees with the module.
        assert status == 1 and complaint in out, out


USAGE = '''\
from typing import List, Sequence
import lorvex

db = lorvex.Database()
db.insert_data([["a", "b"], ["c"]])
db.insert_data(data_in=(("a",),))
db.insert_data("ab")
reveal_type(db.get_all())
reveal_type(db.get_len())
reveal_type(db.get_show_data(page=0, row_len=2))
db.get_show_data(True, 2)
db.insert_data([[1]])  # E
db.insert_data(5)  # E
db.insert_data([["a"]], 1)  # E
db.get_show_data(0)  # E
db.get_show_data(0.5, 1)  # E
db.get_show_data(page=0, rows=2)  # E
db.get_len(1)  # E
x: int = db.get_show_data(0, 1)  # E
class Mine(lorvex.Database): ...  # E
'''


def test_type_checker_sees_exact_types(stub_path, tmp_path):
    mypy_or_skip()
    (tmp_path / "usage.py").write_text(USAGE, encoding="utf-8")
    status, out = run_mypy_tool(
        ["mypy", "--no-error-summary", "--no-incremental", "--cache-dir", os.devnull, "usage.py"],
        stub_path(), tmp_path)
    assert status == 1, out
    errors, revealed = set(), []
    for line in out.splitlines():
        if not line.startswith("usage.py:"):
            continue
        lineno = int(line.split(":")[1])
        if "note: Revealed type is" in line:
            # Older mypy spells builtin types out in full.
            revealed.append(line.split("Revealed type is ")[1].strip('"').replace("builtins.", ""))
        elif ": error:" in line:
            errors.add(lineno)
    expected = {n for n, text in enumerate(USAGE.splitlines(), 1) if text.endswith("# E")}
    assert errors == expected, out
    nested = "list[list[list[str]]]"
    assert revealed == [nested, "int", nested], out


EXTRAS_USAGE = '''\
import lorvex
import lorvex_extras

db = lorvex_extras.load("store.lorvex")
reveal_type(db)
reveal_type(lorvex_extras.save(db, "copy.lorvex"))
try:
    db.get_show_data(9, 1)
except lorvex_extras.PanicException as exc:
    reveal_type(exc)
lorvex_extras.save(db, 5)  # E
lorvex_extras.load(b"store.lorvex")  # E
'''


def test_the_companion_is_typed_and_checks_clean(stub_path, tmp_path):
    # Strict on its own source, and its annotations reach a user's code.
    mypy_or_skip()
    import lorvex_extras

    (tmp_path / "usage.py").write_text(EXTRAS_USAGE, encoding="utf-8")
    package = os.path.dirname(os.path.dirname(os.path.abspath(lorvex_extras.__file__)))
    assert (Path(package) / "lorvex_extras" / "py.typed").is_file()
    common = ["mypy", "--no-error-summary", "--no-incremental", "--cache-dir", os.devnull]
    status, out = run_mypy_tool(common + ["--strict", "-p", "lorvex_extras"], stub_path(), package)
    assert status == 0, out
    status, out = run_mypy_tool(common + ["usage.py"], stub_path(), tmp_path)
    assert status == 1, out
    errors = {int(line.split(":")[1]) for line in out.splitlines() if ": error:" in line}
    expected = {n for n, text in enumerate(EXTRAS_USAGE.splitlines(), 1) if text.endswith("# E")}
    assert errors == expected, out
    revealed = [line.split("Revealed type is ")[1].strip('"').replace("builtins.", "")
                for line in out.splitlines() if "Revealed type is" in line]
    assert revealed == ["lorvex.Database", "int", "BaseException"], out
