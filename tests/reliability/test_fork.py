"""fork() while calls are in progress.

A child forked while other threads are inside calls on a Database inherits
their borrows, but not the threads that would give them back. In the child
those borrows are given back: every method works and the data is whole. The
forking thread may itself be inside a call (it can fork from a callback);
its own borrow stays until that call returns, in the child as in the parent.
"""
import json
import os

import pytest

from reliability_support import run_python, scaled

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")

CHILD = """
import json, os, sys, threading, warnings
import lorvex
from doubles import Index, Seq

# 3.12+ warns that forking a process with threads may deadlock; this test
# forks with threads on purpose.
warnings.simplefilter("ignore", DeprecationWarning)

db = lorvex.Database()
db.insert_data([["a"]])
db.insert_data([["b"]])
parked, go_on = threading.Event(), threading.Event()
forked_child = False


def park():
    parked.set()
    go_on.wait()


def refusal(call):
    try:
        call()
    except RuntimeError as exc:
        return str(exc)
    return "worked"


def fork_here(inside):
    '''Forks; the child records what it sees now (`inside`), then goes on.'''
    global forked_child, seen_inside
    pid = os.fork()
    if pid == 0:
        forked_child = True
        seen_inside = inside()
        return
    _, status = os.waitpid(pid, 0)
    report("child_status", os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode")
           else status >> 8)


def report(key, value):
    print(json.dumps({"who": "child" if forked_child else "parent", key: value}), flush=True)


def finish_child():
    '''In the child: every method works and the data is whole.'''
    seen = {"inside": seen_inside, "len": db.get_len(), "all": db.get_all()}
    db.insert_data([["child"]])
    seen["last"] = db.get_show_data(db.get_len() - 1, 1)
    db.clear_data()
    seen["cleared"] = db.get_len()
    report("seen", seen)
    os._exit(0)


def fork_inside():
    fork_here(lambda: [refusal(db.get_len), refusal(db.clear_data)])


def at_first_row(action):
    '''Rows that run `action` before the first of them, ["c"], is given.'''
    return Seq([["c"]], on_item=lambda index: action() if index == 0 else None)


def in_thread(call):
    thread = threading.Thread(target=call)
    thread.start()
    parked.wait()
    return thread


SCENARIO
if forked_child:
    finish_child()
go_on.set()
for thread in threading.enumerate():
    if thread is not threading.main_thread():
        thread.join()
report("after", [db.get_len(), refusal(db.clear_data), db.get_len()])
"""

SCENARIOS = {
    # Another thread holds the exclusive borrow, parked in insert_data.
    "other thread inserting": (
        "in_thread(lambda: db.insert_data(at_first_row(park)))\nfork_here(lambda: None)",
        {"inside": None, "len": 2}, 3),
    # Another thread holds a shared borrow, parked in get_show_data.
    "other thread reading": (
        "in_thread(lambda: db.get_show_data(Index(0, hook=park), 1))\nfork_here(lambda: None)",
        {"inside": None, "len": 2}, 2),
    # The forking thread is inside insert_data: in the child its own
    # exclusive borrow holds until the insert returns, then the entry is in.
    "forking from an insert's row": (
        "db.insert_data(at_first_row(fork_inside))",
        {"inside": ["Already mutably borrowed", "Already borrowed"], "len": 3}, 3),
    # Both: another thread reads, and the forking thread reads too. Only the
    # other thread's shared borrow is given back in the child.
    "forking from a read while another thread reads": (
        "in_thread(lambda: db.get_show_data(Index(0, hook=park), 1))\ndb.get_show_data(Index(0, hook=fork_inside), 1)",
        {"inside": ["worked", "Already borrowed"], "len": 2}, 2),
}


@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_the_child_gets_a_usable_database(scenario):
    code, expected_child, count_in_parent = SCENARIOS[scenario]
    # The child ends without the threads that were inside calls when it forked.
    status, out, err = run_python(CHILD.replace("SCENARIO", code), timeout=120, calls_in_flight=True)
    assert status == 0, err
    lines = [json.loads(line) for line in out.splitlines()]
    child = [line["seen"] for line in lines if line["who"] == "child"]
    parent = {key: value for line in lines if line["who"] == "parent" for key, value in line.items()}
    assert len(child) == 1, out
    seen = child[0]
    assert {key: seen[key] for key in expected_child} == expected_child
    stored = [[["a"]], [["b"]], [["c"]]][:expected_child["len"]]
    assert seen["all"] == stored
    assert seen["last"] == [[["child"]]] and seen["cleared"] == 0
    # The parent is unaffected: its threads finish their calls as usual.
    assert parent["child_status"] == 0
    assert parent["after"] == [count_in_parent, "worked", 0]


WAITING = """
import os, sys, threading, time, warnings
import lorvex

warnings.simplefilter("ignore", DeprecationWarning)
db = lorvex.Database()
for i in range(ENTRIES):
    db.insert_data([["r%d-%d" % (i, c) for c in range(8)]] * 20)
stop = False


def read():
    while not stop:
        db.get_all()


def write():
    # The store stays bounded, or each read would grow with it.
    while not stop:
        db.insert_data([["w"]])
        if db.get_len() > 2 * ENTRIES:
            db.clear_data()


threads = [threading.Thread(target=work) for work in (read, read, write, write)]
for thread in threads:
    thread.start()
time.sleep(0.5)
pid = os.fork()
if pid == 0:
    count = db.get_len()
    db.insert_data([["child"]])
    assert db.get_len() == count + 1 and db.get_all()[-1] == [["child"]]
    db.clear_data()
    assert db.get_len() == 0
    os._exit(0)
stop = True
for thread in threads:
    thread.join()
for _ in range(600):
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print("child status", status >> 8 if os.WIFEXITED(status) else -1)
        break
    time.sleep(0.1)
else:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    print("child stuck")
"""


@pytest.mark.skipif(os.environ.get("LORVEX_UNDER_VALGRIND") == "1",
                    reason="valgrind runs one thread at a time: the busy threads hold up the fork for minutes")
def test_the_child_does_not_wait_for_threads_that_did_not_come():
    """Without the GIL, calls wait for another's native work (readers for a
    writer, a writer for readers, readers behind a waiting writer); threads
    that waited when the process forked are gone in the child, and nothing
    there waits for them. With the GIL nobody waits, and this holds too."""
    status, out, err = run_python(WAITING.replace("ENTRIES", str(scaled(4000, instrumented=20))), timeout=600)
    assert status == 0, err
    assert out.split() == ["child", "status", "0"], out + err
