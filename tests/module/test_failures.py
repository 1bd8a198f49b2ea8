"""How failures inside lorvex reach the Python caller: the panic exception,
ordinary error values, exceptions raised by the caller's own code, and what
is (and is not) written to the process's standard error on the way."""

import builtins
import json
import sys

import pytest

import lorvex
from child import run_child, survives_sized_lists_under_failures
from doubles import Index, Seq
from panic import REPORT

Database = lorvex.Database

PAGE_BEYOND_THREE = "range start index 4 out of range for slice of length 3"
END_WRAPPED = "slice index starts at 18446744073709551615 but ends at 0"
UNWRAPPED = "Unwrapped panic from Python code"
API_CALL_FAILED = "Python API call failed"


def three_entries():
    db = Database()
    for i in range(3):
        db.insert_data([["row%d" % i, "cell"], []])
    return db


def test_panic_class_shape(panic):
    assert panic.__bases__ == (BaseException,)
    assert panic.__mro__ == (panic, BaseException, object)

    # A newline opens the docstring; then one line, an empty line, three
    # lines, and a closing newline.
    doc = panic.__doc__
    assert isinstance(doc, str) and doc.startswith("\n")
    lines = doc.split("\n")
    assert len(lines) == 7, doc
    assert lines[0] == "" and lines[2] == "" and lines[-1] == ""
    assert all(lines[i].strip() for i in (1, 3, 4, 5)), doc

    module_part = panic.__module__
    assert module_part and module_part != "lorvex"
    assert panic.__qualname__ == panic.__name__
    assert "." not in panic.__name__


def test_panic_class_is_not_published_anywhere(panic):
    assert all(value is not panic for value in vars(lorvex).values())
    assert all(value is not panic for value in vars(builtins).values())
    home = sys.modules.get(panic.__module__)
    if home is not None:
        assert all(value is not panic for value in vars(home).values())


# Ordinary error values prepared by the module: (method, args, kwargs,
# exception type, message).
ERROR_VALUES = [
    pytest.param("insert_data", (5,), {}, TypeError,
                 "argument 'data_in': 'int' object cannot be converted to 'Sequence'",
                 id="conversion"),
    pytest.param("insert_data", (), {}, TypeError,
                 "Database.insert_data() missing 1 required positional argument: 'data_in'",
                 id="missing-argument"),
    pytest.param("insert_data", (), {"x": 1}, TypeError,
                 "Database.insert_data() got an unexpected keyword argument 'x'",
                 id="unexpected-keyword"),
    pytest.param("get_show_data", (0, 5, 9), {}, TypeError,
                 "Database.get_show_data() takes 2 positional arguments but 3 were given",
                 id="surplus-positional"),
    pytest.param("get_show_data", (1.5, 1), {}, TypeError,
                 "argument 'page': 'float' object cannot be interpreted as an integer",
                 id="labelled-interpreter-error"),
]


@pytest.mark.parametrize("method, args, kwargs, exc_type, message", ERROR_VALUES)
def test_error_value_reaches_caller_as_plain_exception(method, args, kwargs, exc_type, message):
    db = three_entries()
    here = sys._getframe()
    try:
        getattr(db, method)(*args, **kwargs)
    except BaseException as exc:
        caught = exc
    else:
        pytest.fail("the call returned instead of raising")
    assert type(caught) is exc_type
    assert caught.args == (message,)
    assert str(caught) == message
    # The module adds no frames of its own: the traceback starts and ends at
    # the caller.
    tb = caught.__traceback__
    assert tb.tb_frame is here
    assert tb.tb_next is None
    assert db.get_len() == 3


def test_error_values_write_nothing_to_stderr():
    calls = [(p.values[0], p.values[1], p.values[2]) for p in ERROR_VALUES]
    code = """
        import lorvex
        from doubles import Index, Seq
        db = lorvex.Database()
        db.insert_data([["a"]])

        outcomes = []
        for method, args, kwargs in CALLS:
            try:
                getattr(db, method)(*args, **kwargs)
            except Exception as exc:
                outcomes.append(type(exc).__name__)
        for call in (lambda: db.get_show_data(Index(raises=lambda: ValueError("from __index__")), 1),
                     lambda: db.insert_data(Seq([["a"]], on_item=lambda index: db.get_len()))):
            try:
                call()
            except Exception as exc:
                outcomes.append(type(exc).__name__)
        print(",".join(outcomes))
    """.replace("CALLS", repr(calls))
    rc, out, err = run_child(code)
    assert rc == 0, err
    assert out.strip() == ",".join(["TypeError"] * len(calls) + ["ValueError", "RuntimeError"])
    assert err == ""


@pytest.mark.parametrize("method, make_args, raiser", [
    pytest.param("get_show_data", lambda o: (o, 1), "__index__", id="page"),
    pytest.param("get_show_data", lambda o: (0, o), "__index__", id="row_len"),
    pytest.param("insert_data", lambda o: (o,), "__getitem__", id="data_in"),
])
def test_callers_own_exception_passes_through_unchanged(method, make_args, raiser):
    raised = []

    def fresh():
        raised.append(KeyError(1) if method == "insert_data" else ValueError("no index today"))
        return raised[-1]

    # Rows fail on the second; a count fails at once.
    source = Seq([["first"]], length=3, raise_at=1, raises=fresh) if method == "insert_data" else Index(raises=fresh)
    db = three_entries()
    before = db.get_all()
    here = sys._getframe()
    try:
        getattr(db, method)(*make_args(source))
    except BaseException as exc:
        caught = exc
    else:
        pytest.fail("the call returned instead of raising")
    assert len(raised) == 1
    assert caught is raised[0]
    assert caught.__cause__ is None and caught.__context__ is None
    frames = []
    tb = caught.__traceback__
    while tb is not None:
        frames.append(tb.tb_frame)
        tb = tb.tb_next
    assert frames[0] is here
    assert [f.f_code.co_name for f in frames[1:]] == [raiser]
    assert db.get_all() == before


# ---------------------------------------------------------------------------
# The failure report on the process's standard error (child interpreters:
# the first-report mark is process-wide).

MARK = "--- lorvex test mark ---"

TWO_FAILURES = """
    import sys, lorvex
    db = lorvex.Database()
    for i in range(3):
        db.insert_data([["a"]])
    for call in (lambda: db.get_show_data(2, 2),
                 lambda: lorvex.Database().get_show_data(18446744073709551615, 1)):
        try:
            call()
        except BaseException as exc:
            print(repr(str(exc)))
        sys.stderr.write("MARK\\n")
""".replace("MARK", MARK)


def segments(err):
    """stderr lines grouped by the marks the child writes after each step."""
    parts = err.split(MARK + "\n")
    return [part.splitlines() for part in parts]


@pytest.fixture(scope="module")
def default_report():
    rc, out, err = run_child(TWO_FAILURES)
    assert rc == 0, err
    assert out.splitlines() == [repr(PAGE_BEYOND_THREE), repr(END_WRAPPED)]
    return segments(err)


def test_report_line_then_hint_only_after_the_first(default_report):
    first, second, rest = default_report
    assert rest == []

    assert len(first) == 2, first
    report = REPORT.match(first[0])
    assert report, first[0]
    assert report.group("message") == PAGE_BEYOND_THREE
    assert int(report.group("line")) > 0
    assert "LORVEX_BACKTRACE" in first[1]

    assert len(second) == 1, second
    report = REPORT.match(second[0])
    assert report, second[0]
    assert report.group("message") == END_WRAPPED


def test_backtrace_setting_replaces_the_hint(default_report):
    hint = default_report[0][1]
    rc, out, err = run_child(TWO_FAILURES, env={"LORVEX_BACKTRACE": "1"})
    assert rc == 0, err
    first, second, rest = segments(err)
    report = REPORT.match(first[0])
    assert report and report.group("message") == PAGE_BEYOND_THREE, first
    backtrace = [line for line in first[1:] if line.strip()]
    assert backtrace, "no backtrace after the report"
    assert hint not in err.splitlines()
    assert [REPORT.match(line).group("message") for line in err.splitlines()
            if REPORT.match(line)] == [PAGE_BEYOND_THREE, END_WRAPPED]


RESUME = """
    import json, sys, lorvex
    db = lorvex.Database()
    for i in range(3):
        db.insert_data([["row%d" % i, "x"]])
    try:
        db.get_show_data(2, 2)
    except BaseException as exc:
        original = exc
    before = db.get_all()

    from doubles import Index, Seq
    calls = {
        "__getitem__": lambda: db.insert_data(Seq([["served"]], length=3, raise_at=1, raises=lambda: original)),
        "__len__": lambda: db.insert_data(Seq([["served"]], len_raises=lambda: original)),
        "__index__": lambda: db.get_show_data(Index(raises=lambda: original), 1),
    }
    sys.stderr.write("MARK\\n")
    resumed = None
    try:
        calls[WHICH]()
    except BaseException as exc:
        resumed = exc
    sys.stderr.write("MARK\\n")
    out = {
        "raised": resumed is not None,
        "same_class": type(resumed) is type(original),
        "fresh": resumed is not original,
        "args": list(resumed.args) if resumed is not None else None,
        "last_type_set": hasattr(sys, "last_type"),
        "unchanged": db.get_all() == before,
    }
    db.insert_data([["z"]])
    out["usable"] = db.get_len() == 4 and db.get_all()[-1] == [["z"]]
    print(json.dumps(out))
""".replace("MARK", MARK)


@pytest.mark.parametrize("raiser", ["__getitem__", "__len__", "__index__"])
def test_panic_raised_by_python_code_is_resumed(raiser):
    rc, out, err = run_child(RESUME.replace("WHICH", repr(raiser)))
    assert rc == 0, err
    assert json.loads(out) == {
        "raised": True,
        "same_class": True,
        "fresh": True,
        "args": [UNWRAPPED],
        "last_type_set": False,
        "unchanged": True,
        "usable": True,
    }, err

    before, during, after = segments(err)
    assert after == []
    # Only the original range failure wrote a report.
    assert [line for line in err.splitlines() if "panicked at" in line] == [before[0]]

    assert len(during) >= 4, during
    banner, stack_note, header = during[:3]
    assert banner.strip() and banner != "Python stack trace below:"
    assert stack_note == "Python stack trace below:"
    assert header == "Traceback (most recent call last):"
    assert any(line.strip().endswith(", in " + raiser) for line in during[3:]), during
    assert during[-1].endswith(": " + PAGE_BEYOND_THREE), during


# Standard error is a pipe that a Python thread of the same process drains,
# as in notebook kernels and log collectors: the thread needs the
# interpreter lock to come back from each read, so a report must never wait
# for room in the pipe while the calling thread holds it.
DRAINED = """
    import os, sys, threading, lorvex
    from doubles import Seq
    from panic import REPORT, provoke

    original = provoke()
    sys.stderr.flush()
    saved = os.dup(2)
    read_end, write_end = os.pipe()
    os.dup2(write_end, 2)
    os.close(write_end)
    received = []

    def drain():
        while True:
            chunk = os.read(read_end, 1 << 16)
            if not chunk:
                return
            received.append(chunk)

    drainer = threading.Thread(target=drain, daemon=True)
    drainer.start()
    db = lorvex.Database()
    failing = {
        "report": lambda: db.get_show_data(1, 1),
        "resumed": lambda: db.insert_data(Seq([["x"]], len_raises=lambda: type(original)())),
    }[KIND]
    for _ in range(COUNT):
        try:
            failing()
        except BaseException:
            pass
    os.dup2(saved, 2)
    drainer.join()
    lines = b"".join(received).decode().splitlines()
    print(sum(1 for line in lines if REPORT.match(line)))
    print(lines.count("Python stack trace below:"))
    print(sum(1 for line in lines if line.startswith("lorvex: resuming")))
"""


@pytest.mark.parametrize("kind, count, expected", [
    ("report", 20000, [20000, 0, 0]),
    ("resumed", 5000, [0, 5000, 5000]),
])
def test_lines_reach_a_pipe_drained_by_a_python_thread(kind, count, expected):
    # Before, the process hung for good once the pipe was full (3 runs in 5
    # at 600 reports); now it ends, and every line arrives whole.
    code = DRAINED.replace("KIND", repr(kind)).replace("COUNT", str(count))
    rc, out, err = run_child(code, timeout=120)
    assert rc == 0, err
    assert [int(n) for n in out.split()] == expected, out


# Nobody reads the pipe: the child's report waits for room until an
# interrupt arrives, and the interrupt must end that wait.
STALLED = """
    import os, signal, sys, lorvex
    signal.signal(signal.SIGINT, lambda *_: os._exit(7))
    db = lorvex.Database()
    print("ready", flush=True)
    while True:
        try:
            db.get_show_data(1, 1)
        except BaseException:
            pass
"""


def test_interrupt_ends_a_report_waiting_for_room():
    import fcntl
    import signal
    import subprocess
    import termios
    import time

    from child import child_command

    argv, env = child_command(STALLED)
    child = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    try:
        assert child.stdout.readline() == b"ready\n"
        capacity = fcntl.fcntl(child.stderr.fileno(), getattr(fcntl, "F_GETPIPE_SZ", 1032))
        # Within two pages of full: where pipes do not take a write that
        # must not wait, the module polls for room, which a pipe shows only
        # while one of its pages is unused, a page short of full; and each
        # page ends short by the part of a line it could not take.
        full = capacity - 2 * 4096
        waiting = bytearray(4)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            fcntl.ioctl(child.stderr.fileno(), termios.FIONREAD, waiting)
            if int.from_bytes(waiting, sys.byteorder) > full:
                break
            time.sleep(0.05)
        else:
            pytest.fail("the child never filled its standard error")
        time.sleep(0.5)  # the child is now waiting for room
        assert child.poll() is None
        child.send_signal(signal.SIGINT)
        assert child.wait(timeout=60) == 7
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()
        child.stderr.close()


NOMEMORY = """
    import json, sys, _testcapi, lorvex

    from panic import provoke
    panic_class = type(provoke())

    data = [[["cell-%d-%d-%d" % (e, r, c) for c in range(3)] for r in range(2)]
            for e in range(3)]
    db = lorvex.Database()
    for entry in data:
        db.insert_data(entry)

    outcomes = []
    for start in range(5000):
        for name in ("last_type", "last_value", "last_traceback"):
            if hasattr(sys, name):
                delattr(sys, name)
        result = error = None
        try:
            # Exactly one allocation fails: the (start + 1)-th from here on.
            _testcapi.set_nomemory(start, start + 1)
            try:
                result = db.get_all()
            finally:
                _testcapi.remove_mem_hooks()
        except BaseException as exc:
            error = exc
        if error is None:
            outcomes.append({"kind": "ok", "equal": result == data})
            break
        last_type = getattr(sys, "last_type", None)
        outcomes.append({
            "kind": "panic" if type(error) is panic_class else type(error).__name__,
            "args": [str(a) for a in error.args],
            "last_type": last_type.__name__ if last_type else None,
            "last_value": type(getattr(sys, "last_value", None)).__name__,
        })
        del error

    db.insert_data([["after"]])
    print(json.dumps({
        "outcomes": outcomes,
        "intact": db.get_all() == data + [[["after"]]],
    }))
"""


def test_interpreter_allocation_failure_in_get_all():
    if not survives_sized_lists_under_failures():
        pytest.skip("this interpreter crashes under the same failures making lists in plain Python")
    rc, out, err = run_child(NOMEMORY)
    assert rc == 0, err[-4000:]
    result = json.loads(out)
    outcomes = result["outcomes"]
    assert result["intact"]
    assert outcomes[-1] == {"kind": "ok", "equal": True}, outcomes[-3:]

    # The very first allocation is the outer result list.
    assert outcomes[0]["kind"] == "panic", outcomes[0]
    panics = 0
    for outcome in outcomes[:-1]:
        if outcome["kind"] == "panic":
            panics += 1
            assert outcome == {"kind": "panic", "args": [API_CALL_FAILED],
                               "last_type": "MemoryError", "last_value": "MemoryError"}
        else:
            assert outcome["kind"] == "MemoryError", outcome

    reports = [m.group("message") for m in map(REPORT.match, err.splitlines()) if m]
    assert reports[0] == "range start index 1 out of range for slice of length 0"
    assert reports[1:] == [API_CALL_FAILED] * panics
    assert "MemoryError" in err
