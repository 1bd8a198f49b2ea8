"""Big data (only under `make soak`): a single cell larger than 4 GiB, and an
entry of more than 2^32 bytes in total, go in and come back byte for byte,
and a page of them too. Each case runs in an interpreter of its own, which
reports its peak resident memory: it must stay under 16 GiB, so that the
module copies each cell no more often than its contract says (once in, once
per result), and a 32-bit length anywhere on the way would show as a wrong
or truncated result.
"""
import json

import pytest

from reliability_support import SOAK, run_python

GIB = 1 << 30
PEAK_LIMIT = 16 * GIB
# What a case needs at its peak, with room to spare: beyond that the
# machine cannot run it, which says nothing about the module.
NEEDED = 14 * GIB

pytestmark = pytest.mark.skipif(not SOAK, reason="big data runs under `make soak`")


def available_memory():
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


CASES = {
    # One ASCII cell of 4 GiB + 3 bytes: input 4 GiB, stored 4 GiB, result
    # 4 GiB at the peak.
    "cell-over-4-GiB": r"""
        cell = "ab\x00" * ((4 * GIB + 3) // 3)
        assert len(cell) > 4 * GIB
        db.insert_data([["head", cell, "tail"]])
        assert db.get_len() == 1
        out = db.get_all()
        check(out == [[["head", cell, "tail"]]])
        check(type(out[0][0][1]) is str and len(out[0][0][1]) == len(cell))
        del out
        page = db.get_show_data(0, 1)
        check(page[0][0][1] == cell)
    """,
    # 1.67 GiB of ASCII twice and 1 GiB of two-byte UTF-8 (0.5 GiB of text)
    # in one entry: 4.33 GiB stored, no cell alone over 4 GiB.
    "entry-over-4-GiB": r"""
        wide = "ascii" * (GIB // 3)
        narrow = "\u00e9" * (GIB // 2)
        entry = [[wide, ""], [], [narrow, wide[:7]], [wide]]
        db.insert_data(entry)
        db.insert_data([["small"]])
        check(db.get_show_data(1, 1) == [[["small"]]])
        out = db.get_show_data(0, 1)
        check(out == [entry])
        del out
        check(db.get_len() == 2)
    """,
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_big_values_round_trip(name):
    if available_memory() < NEEDED:
        pytest.skip("needs %d GiB of free memory" % (NEEDED // GIB))
    code = r"""
import json, resource, lorvex
GIB = 1 << 30
failures = []
def check(ok):
    if not ok:
        failures.append("a round trip differs")
db = lorvex.Database()
""" + "\n".join(line[8:] for line in CASES[name].splitlines()) + r"""
db.clear_data()
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"failures": failures, "peak": peak}))
"""
    rc, out, err = run_python(code, timeout=1800)
    assert rc == 0, err[-3000:]
    report = json.loads(out.splitlines()[-1])
    assert report["failures"] == []
    print("%s: peak resident memory %.2f GiB" % (name, report["peak"] / GIB))
    assert report["peak"] < PEAK_LIMIT, "peak resident memory %.1f GiB" % (report["peak"] / GIB)
