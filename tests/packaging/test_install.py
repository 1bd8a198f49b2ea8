"""lorvex as a user gets it: `pip install .` into a new virtual environment,
used from a folder outside the source tree, and the wheel and sdist that
the build backend makes.

Each case builds the extension from scratch, so these run through
`make install-check` (which sets LORVEX_INSTALL_CHECK=1) rather than in
every test run.
"""

import json
import os
import subprocess
import sys
import tarfile
import textwrap
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "stubs" / "lorvex-stubs" / "__init__.pyi"

pytestmark = pytest.mark.skipif(
    os.environ.get("LORVEX_INSTALL_CHECK") != "1",
    reason="builds and installs the package: run `make install-check`",
)

ROUND_TRIP = textwrap.dedent('''
    import json, os, sys, sysconfig
    import lorvex

    db = lorvex.Database()
    tables = [[["name", "city"], ["Ada", "London"]], [], [["Grüße", "こんにちは", "\\U0001F600"]]]
    for table in tables:
        db.insert_data(table)
    try:
        db.get_show_data(2, 2)
    except BaseException as exc:
        past_end = [type(exc).__name__, issubclass(type(exc), Exception), str(exc)]
    stubs = os.path.join(sysconfig.get_paths()["platlib"], "lorvex-stubs", "__init__.pyi")
    print(json.dumps({
        "module": os.path.realpath(lorvex.__file__),
        "prefix": os.path.realpath(sys.prefix),
        "all": db.get_all(),
        "page": db.get_show_data(1, 2),
        "len": db.get_len(),
        "past_end": past_end,
        "stubs": open(stubs, encoding="utf-8").read() if os.path.exists(stubs) else None,
    }))
''')


def clean_env():
    """This environment less what points Python at the source tree or at the
    test environment."""
    return {k: v for k, v in os.environ.items()
            if not k.startswith(("PYTHON", "MYPY")) and k != "VIRTUAL_ENV"}


def run(argv, cwd, timeout=900):
    """Run a command in a clean environment; fail with its output."""
    done = subprocess.run(
        [str(a) for a in argv],
        cwd=str(cwd),
        env=clean_env(),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        timeout=timeout,
    )
    out = done.stdout.decode("utf-8", "replace")
    assert done.returncode == 0, "%s failed:\n%s" % (" ".join(map(str, argv)), out)
    return out


def fresh_venv(path):
    run([sys.executable, "-m", "venv", path], cwd=path.parent)
    return path / "bin" / "python"


def test_pip_install_then_use_from_outside_the_tree(tmp_path):
    python = fresh_venv(tmp_path / "venv")
    run([python, "-m", "pip", "install", "--disable-pip-version-check", "-q", ROOT], cwd=tmp_path)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()

    got = json.loads(run([python, "-c", ROUND_TRIP], cwd=elsewhere).splitlines()[-1])

    # The installed module, not one from the source tree's build/.
    assert got["module"].startswith(got["prefix"] + os.sep)
    assert not got["module"].startswith(str(ROOT))
    assert got["all"] == [[["name", "city"], ["Ada", "London"]], [], [["Grüße", "こんにちは", "\U0001F600"]]]
    assert got["page"] == [[["Grüße", "こんにちは", "\U0001F600"]]]
    assert got["len"] == 3
    assert got["past_end"] == ["PanicException", False, "range start index 4 out of range for slice of length 3"]
    assert got["stubs"] == STUB.read_text(encoding="utf-8")

    # A type checker pointed at that environment finds the stub package.
    try:
        import mypy  # noqa: F401
    except ImportError:
        pytest.fail("mypy is not installed in this environment: run `make install-check`")
    (elsewhere / "use.py").write_text(
        "import lorvex\nreveal_type(lorvex.Database().get_show_data(0, 1))\nlorvex.Database().insert_data(5)\n",
        encoding="utf-8")
    checked = subprocess.run(
        [sys.executable, "-m", "mypy", "--python-executable", str(python), "--no-incremental",
         "--cache-dir", os.devnull, "use.py"],
        cwd=str(elsewhere), env=clean_env(), stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600,
    )
    out = checked.stdout.decode("utf-8", "replace")
    assert checked.returncode == 1, out
    assert 'use.py:2: note: Revealed type is "list[list[list[str]]]"' in out.replace("builtins.", ""), out
    assert "use.py:3: error: Argument 1" in out, out
    assert "import-not-found" not in out and "missing library stubs" not in out, out


def names_in_wheel(path):
    with zipfile.ZipFile(str(path)) as wheel:
        return sorted(wheel.namelist())


def test_wheel_and_sdist_carry_what_they_need(tmp_path):
    out_dir = tmp_path / "dist"
    # `python -m build` makes the sdist, then the wheel from that sdist alone.
    run([sys.executable, "-m", "build", "--outdir", out_dir, ROOT], cwd=tmp_path)
    (sdist,) = out_dir.glob("lorvex-*.tar.gz")
    (from_sdist,) = out_dir.glob("lorvex-*.whl")
    run([sys.executable, "-m", "pip", "wheel", "--disable-pip-version-check", "-q", "--no-deps",
         "-w", tmp_path / "pip", ROOT], cwd=tmp_path)
    (from_tree,) = (tmp_path / "pip").glob("lorvex-*.whl")

    version = "cpython-%d%d" % sys.version_info[:2]
    for wheel in (from_sdist, from_tree):
        names = names_in_wheel(wheel)
        modules = [n for n in names if n.startswith("lorvex.") and n.endswith(".so")]
        assert len(modules) == 1 and version in modules[0], names
        assert "lorvex-stubs/__init__.pyi" in names
        assert {"lorvex_extras/__init__.py", "lorvex_extras/py.typed"} <= set(names)
        # Nothing but the module, the stubs, the companion and the metadata.
        assert all(n in modules or n.startswith(("lorvex-stubs/", "lorvex_extras/", "lorvex-0.")) for n in names), names
    assert names_in_wheel(from_sdist) == names_in_wheel(from_tree)

    with tarfile.open(str(sdist)) as archive:
        top = archive.getnames()[0].split("/")[0]
        members = {n.split("/", 1)[1] for n in archive.getnames() if "/" in n}
    for needed in ("pyproject.toml", "CMakeLists.txt", "README.md", "LICENSE", "src/module/exports.map",
                   "stubs/lorvex-stubs/__init__.pyi", "python/lorvex_extras/__init__.py"):
        assert needed in members
    sources = {str(p.relative_to(ROOT)) for p in (ROOT / "src").rglob("*") if p.is_file()}
    assert sources <= members
    assert not any(m.startswith(("build/", ".venv/")) for m in members)
    assert top.startswith("lorvex-")
