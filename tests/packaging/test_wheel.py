"""The installed wheel, when `make wheel-check` runs the suite against it
(LORVEX_WHEEL_CHECK names the wheel): the suite must be testing what the
wheel installed, not a build from the tree."""
import os
import sys
import sysconfig
import zipfile
from importlib import metadata
from pathlib import Path

import pytest

WHEEL = os.environ.get("LORVEX_WHEEL_CHECK")
ROOT = Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(not WHEEL, reason="checks an installed wheel: run `make wheel-check`")


def test_the_modules_come_from_the_installed_wheel():
    import lorvex
    import lorvex_extras

    site = Path(sysconfig.get_paths()["platlib"]).resolve()
    extension = Path(lorvex.__file__).resolve()
    assert extension.parent == site
    assert Path(lorvex_extras.__file__).resolve().parent == site / "lorvex_extras"
    with zipfile.ZipFile(WHEEL) as wheel:
        assert wheel.read(extension.name) == extension.read_bytes()
    assert (ROOT / "build").resolve() not in {Path(p).resolve() for p in sys.path if p}


def test_the_installed_metadata_names_the_licence():
    meta = metadata.metadata("lorvex")
    assert meta["License-Expression"] == "MIT"
    files = {str(f) for f in metadata.files("lorvex")}
    assert "lorvex-stubs/__init__.pyi" in files
    licence = [f for f in metadata.files("lorvex") if f.name == "LICENSE"]
    assert len(licence) == 1 and licence[0].read_text() == (ROOT / "LICENSE").read_text()
