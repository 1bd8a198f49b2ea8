"""lorvex_extras: a Database and the panic exception through pickle, copy and
worker processes, and the panic class by name."""
import copy
import multiprocessing
import pickle
import re
from concurrent.futures import ProcessPoolExecutor

import pytest

import lorvex
import lorvex_extras
from child import run_child
from extras_workers import append_entry, read_past_end
from panic import REPORT, provoke

TABLES = [
    [["name", "city"], ["Ada", "London"]],
    [],
    [[]],
    [["", "Grüße", "こんにちは", "\U0001F600", "a\x00b"]],
]


def filled():
    db = lorvex.Database()
    for table in TABLES:
        db.insert_data(table)
    return db


def pickled(db):
    return pickle.loads(pickle.dumps(db, protocol=pickle.HIGHEST_PROTOCOL))


def pickled_protocol_0(db):
    return pickle.loads(pickle.dumps(db, protocol=0))


@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy, pickled, pickled_protocol_0])
def test_a_duplicate_holds_the_same_entries_and_shares_nothing(duplicate):
    db = filled()
    twin = duplicate(db)

    assert type(twin) is lorvex.Database and twin is not db
    assert twin.get_all() == TABLES
    twin.insert_data([["only in the twin"]])
    db.clear_data()
    assert twin.get_len() == len(TABLES) + 1 and db.get_len() == 0


def test_pickle_of_an_empty_store():
    assert pickled(lorvex.Database()).get_all() == []


def test_the_panic_class_by_name_is_the_one_lorvex_raises():
    exc = provoke()
    assert type(exc) is lorvex_extras.PanicException
    assert lorvex_extras.PanicException.__bases__ == (BaseException,)
    with pytest.raises(lorvex_extras.PanicException, match="out of range"):
        lorvex.Database().get_show_data(3, 1)


@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy, pickled, pickled_protocol_0])
def test_a_panic_comes_back_as_itself(duplicate):
    exc = provoke()
    exc.note = "kept"
    back = duplicate(exc)
    assert type(back) is lorvex_extras.PanicException
    assert back.args == exc.args and str(back) == str(exc)
    assert back.note == "kept"


def test_import_is_silent_and_leaves_the_first_panic_its_hint():
    # Finding the panic class must not cost a panic: the first real one still
    # writes its report line and the backtrace hint after it.
    status, out, err = run_child("""
        import sys
        import lorvex_extras
        sys.stderr.write("imported\\n")
        sys.stderr.flush()
        try:
            lorvex_extras.lorvex.Database().get_show_data(1, 1)
        except lorvex_extras.PanicException as exc:
            print(type(exc).__name__, exc)
    """)
    assert status == 0, err
    assert out.strip() == "PanicException range start index 1 out of range for slice of length 0"
    lines = err.splitlines()
    assert lines[0] == "imported", err
    assert REPORT.match(lines[1]), err
    assert len(lines) == 3 and "LORVEX_BACKTRACE" in lines[2], err


@pytest.fixture(scope="module", params=["spawn", "forkserver"])
def workers(request):
    if request.param not in multiprocessing.get_all_start_methods():
        pytest.skip("no %s start method here" % request.param)
    with ProcessPoolExecutor(max_workers=1, mp_context=multiprocessing.get_context(request.param)) as pool:
        yield pool


def test_a_store_goes_to_a_worker_and_comes_back(workers):
    db = filled()
    back = workers.submit(append_entry, db, [["from", "the worker"]]).result(timeout=120)
    assert back.get_all() == TABLES + [[["from", "the worker"]]]
    assert db.get_all() == TABLES


def test_a_panic_in_a_worker_reaches_the_parent_as_itself(workers):
    future = workers.submit(read_past_end, filled())
    with pytest.raises(lorvex_extras.PanicException) as caught:
        future.result(timeout=120)
    assert str(caught.value) == "range start index %d out of range for slice of length %d" % (
        len(TABLES) + 1, len(TABLES))
    # The worker is still there for the next task.
    assert workers.submit(append_entry, lorvex.Database(), []).result(timeout=120).get_len() == 1
