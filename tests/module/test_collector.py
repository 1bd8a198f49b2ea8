"""Results and the cyclic garbage collector.

Reads build their lists out of the collector's sight and hand them over
whole; what the caller gets must be indistinguishable from lists made any
other way: every one tracked, cycles made through them collected, and the
collector itself left exactly as the caller set it.
"""
import gc
import json
import sys
import weakref

import pytest

from child import run_child, survives_sized_lists_under_failures

READS = {
    "get_all": lambda db: db.get_all(),
    "get_show_data": lambda db: db.get_show_data(0, 3),
    "get_show_data-last-page": lambda db: db.get_show_data(1, 2),
}
ENTRIES = [[["a", "b"], [], ["c"]], [], [["d"]], [["\u00e9", ""]]]


def lists_in(result):
    yield result
    for entry in result:
        yield entry
        yield from entry


@pytest.fixture
def filled(db):
    for entry in ENTRIES:
        db.insert_data(entry)
    return db


@pytest.fixture
def large(db):
    # Enough lists that collections start while a result is being built.
    for i in range(3000):
        db.insert_data([[str(i), "x"], ["y"]])
    return db


@pytest.mark.parametrize("read", READS)
@pytest.mark.parametrize("collector", ["enabled", "disabled"])
def test_every_list_handed_over_is_tracked(filled, read, collector):
    was_enabled = gc.isenabled()
    if collector == "disabled":
        gc.disable()
    try:
        result = READS[read](filled)
    finally:
        if was_enabled:
            gc.enable()
    lists = list(lists_in(result))
    assert len(lists) > 1 and all(type(x) is list for x in lists)
    assert [x for x in lists if not gc.is_tracked(x)] == []


@pytest.mark.parametrize("collector", ["enabled", "disabled"])
def test_a_large_result_built_across_collections_is_tracked_throughout(large, collector):
    if collector == "disabled":
        gc.disable()
    try:
        result = large.get_all()
    finally:
        gc.enable()
    assert all(gc.is_tracked(x) for x in lists_in(result))
    assert result[2999] == [["2999", "x"], ["y"]]


# One allocation fails at a time, before and after the collector is paused
# or the result hidden from it; each half-built result must be released
# (tracking one of its lists twice, or leaving one untracked, would end the
# process or show), the failure must be reported with the collector as the
# caller left it, and the store must read back whole afterwards. The
# program imports the gc module first or only after the reads (on 3.8 and
# 3.9 importing lorvex imports it either way, to pause the collector through
# its own functions). In a child: a fatal error there is a failed test here.
ABANDONED = r"""
import json, sys, _testcapi, lorvex
if EARLY:
    import gc
seen = []
def hook(kind, value, traceback):
    seen.append(sys.modules["gc"].isenabled() if "gc" in sys.modules else "not imported")
sys.excepthook = hook
db = lorvex.Database()
for i in range(3000):
    db.insert_data([[str(i), "x"], ["y"]])
failed = 0
for k in list(range(1, 40)) + list(range(2000, 30000, 331)):
    try:
        _testcapi.set_nomemory(k, k + 1)
        try:
            db.get_all()
        finally:
            _testcapi.remove_mem_hooks()
    except BaseException:
        failed += 1
result = db.get_all()
import gc
gc.collect()
lists = [result] + result + [row for entry in result for row in entry]
print(json.dumps({"failed": failed, "untracked": sum(not gc.is_tracked(x) for x in lists),
                  "whole": result[2999] == [["2999", "x"], ["y"]] and len(result) == 3000,
                  "hook saw": sorted(set(map(str, seen))), "enabled": gc.isenabled()}))
"""


@pytest.mark.parametrize("gc_imported", ["first", "after the reads"])
def test_a_large_result_abandoned_half_way_is_released(gc_imported):
    pytest.importorskip("_testcapi")
    if not hasattr(sys.modules["_testcapi"], "set_nomemory"):
        pytest.skip("this interpreter's _testcapi cannot fail allocations")
    if not survives_sized_lists_under_failures():
        pytest.skip("this interpreter crashes under the same failures making lists in plain Python")
    rc, out, err = run_child("EARLY = %r\n%s" % (gc_imported == "first", ABANDONED))
    assert rc == 0, err[-2000:]
    report = json.loads(out.splitlines()[-1])
    assert report["failed"] > 40
    assert report["untracked"] == 0 and report["whole"] and report["enabled"]
    assert report["hook saw"] in (["True"], ["not imported"])


class Node:
    pass


@pytest.mark.parametrize("read", READS)
@pytest.mark.parametrize("level", ["result", "entry", "row"])
def test_a_cycle_through_a_returned_list_is_collected(filled, read, level):
    result = READS[read](filled)
    target = {"result": result, "entry": result[0], "row": result[0][0]}[level]
    node = Node()
    node.back = target
    target.append(node)
    probe = weakref.ref(node)
    del result, target, node
    gc.collect()
    assert probe() is None


def test_reads_leave_the_collector_as_they_found_it(large):
    phases = []

    def callback(phase, info):
        phases.append(phase)

    saved = gc.get_threshold()
    gc.set_threshold(100, 3, 3)
    gc.callbacks.append(callback)
    try:
        for read in READS.values():
            read(large)
            assert gc.isenabled()
            assert gc.get_threshold() == (100, 3, 3)
            assert gc.callbacks[-1] is callback
        gc.disable()
        try:
            for read in READS.values():
                read(large)
                assert not gc.isenabled()
        finally:
            gc.enable()
        # Collections go on as usual. (The free-threaded build weighs new
        # objects against all it holds, so it may take more of them.)
        junk = []
        while "start" not in phases and len(junk) < 10 ** 6:
            junk.append([])
        assert "start" in phases
        del junk
    finally:
        gc.callbacks.remove(callback)
        gc.set_threshold(*saved)
