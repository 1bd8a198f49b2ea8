"""The valgrind verdict on memcheck logs: a block lost through lorvex fails
the run unless the interpreter was started with `-X lorvex_calls_in_flight`;
what the program's text or its own arguments say does not count, and memory
errors count either way. The command lines are as memcheck writes them (a
space inside an argument as "\\ ", a line break as "_")."""
import pytest

from valgrind_verdict import CALLS_IN_FLIGHT, judge

PYTHON = "/venv/bin/python3.8 -u -X dev"
SOURCE = "-c _import\\ lorvex_db\\ =\\ lorvex.Database()"
OURS = "lorvex::Store::append (lorvex.cpython-38-x86_64-linux-gnu.so)"
THEIRS = "PyList_New (listobject.c:150)"


def memcheck_log(command, frame, errors):
    return "".join("==4242== %s\n" % line for line in [
        "Memcheck, a memory error detector",
        "Command: " + command,
        "",
        "64 bytes in 1 blocks are definitely lost in loss record 10 of 20",
        "   at 0x483B7F3: malloc (vg_replace_malloc.c:309)",
        "   by 0x5A1B2C3: " + frame,
        "",
        "ERROR SUMMARY: %d errors from %d contexts (suppressed: 0 from 0)" % (errors, errors),
    ])


@pytest.mark.parametrize("command, frame, judged", [
    ("%s %s" % (PYTHON, SOURCE), OURS, True),
    ("%s %s" % (PYTHON, SOURCE), THEIRS, False),
    ("%s -X %s %s" % (PYTHON, CALLS_IN_FLIGHT, SOURCE), OURS, False),
    ("%s -X%s %s" % (PYTHON, CALLS_IN_FLIGHT, SOURCE), OURS, False),
    ("%s -W error::ResourceWarning -X %s %s" % (PYTHON, CALLS_IN_FLIGHT, SOURCE), OURS, False),
    # Said by the program, not by the interpreter's options.
    ("%s -c _#\\ This\\ program\\ ends\\ with\\ lorvex\\ calls\\ in\\ flight._import\\ lorvex" % PYTHON,
     OURS, True),
    ("%s %s -X %s" % (PYTHON, SOURCE, CALLS_IN_FLIGHT), OURS, True),
    ("%s -m pytest -X %s" % (PYTHON, CALLS_IN_FLIGHT), OURS, True),
], ids=["unmarked", "not-ours", "marked", "marked-joined", "marked-after-W", "said-in-source",
        "program-argument", "module-argument"])
@pytest.mark.parametrize("errors", [0, 3])
def test_a_lost_block_is_judged_unless_the_interpreter_is_marked(tmp_path, command, frame, judged, errors):
    log = tmp_path / "memcheck.4242.log"
    log.write_text(memcheck_log(command, frame, errors))
    found_errors, leaks = judge(str(log))
    assert found_errors == errors
    assert len(leaks) == (1 if judged else 0)
    if judged:
        assert OURS in leaks[0]
