"""Whether the checks on a million rows or entries run in this session."""

import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def heavy_checks():
    """Whether the checks on a million rows or entries run here: they take
    seconds, so once per CI run, on the project's default interpreter (the one
    scripts/find-python.sh picks) as built for users, unless
    LORVEX_HEAVY_EXAMPLES=1 or 0 says."""
    asked = os.environ.get("LORVEX_HEAVY_EXAMPLES")
    if asked in ("0", "1"):
        return asked == "1"
    # Under the sanitizers or valgrind, memory is theirs to measure and a
    # million rows take minutes.
    if any(name in os.environ for name in ("ASAN_OPTIONS", "TSAN_OPTIONS", "LORVEX_UNDER_VALGRIND")):
        return False
    try:
        found = subprocess.run([str(ROOT / "scripts" / "find-python.sh")], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, timeout=60, check=True).stdout.decode().strip()
        itself = subprocess.run([found, "-c", "import sys; print(sys.prefix); print(sys.version)"],
                                stdout=subprocess.PIPE, timeout=60, check=True).stdout.decode()
    except (OSError, subprocess.SubprocessError):
        return False
    return itself == "%s\n%s\n" % (sys.base_prefix, sys.version)
