"""Judges memcheck logs written by `make valgrind` (one per process).

A run fails on any memory error memcheck counted (invalid read or write, use
of uninitialised memory, bad free, overlapping copy, ...) and on any block
definitely lost whose allocation stack passes through lorvex. Blocks the
interpreter itself loses at exit are listed in the logs but are not this
module's to answer for. Logs of programs other than the interpreter (tools a
test may start) are skipped.

A program that ends on purpose while other threads are inside lorvex calls
(a daemon thread at interpreter exit, a fork's child without the threads
that were inside calls) is started with the interpreter option
`-X lorvex_calls_in_flight` (run_python(..., calls_in_flight=True)), which
its log's command line shows: the memory those unfinished calls hold is not
lost, so its blocks are not judged there; its memory errors still are.

Usage: valgrind_verdict.py LOG...
"""
import re
import sys

SUMMARY = re.compile(r"^==\d+== ERROR SUMMARY: (\d+) errors")
LOSS = re.compile(r"^==\d+== [\d,]+ (?:\(.*\) )?bytes in [\d,]+ blocks are definitely lost")
COMMAND = re.compile(r"^==\d+== Command: (.*)$")
OURS = re.compile(r"lorvex")
# An -X option: the interpreter keeps it in sys._xoptions and does nothing else with it.
CALLS_IN_FLIGHT = "lorvex_calls_in_flight"
# memcheck shows a space inside an argument as "\ ".
ARGUMENT_BREAK = re.compile(r"(?<!\\) ")


def interpreter_options(command):
    """The -X options of a logged interpreter command, read up to where the
    program (-c, -m, a file or -) begins: the program's own text and
    arguments never count."""
    words = ARGUMENT_BREAK.split(command)[1:]
    options = []
    i = 0
    while i < len(words) and words[i].startswith("-") and words[i] not in ("-", "-c", "-m"):
        if words[i] in ("-X", "-W"):
            i += 1
            if words[i - 1] == "-X" and i < len(words):
                options.append(words[i])
        elif words[i].startswith("-X"):
            options.append(words[i][2:])
        i += 1
    return options


def judge(path):
    with open(path, encoding="utf-8", errors="replace") as log:
        lines = log.read().splitlines()
    command = next((m.group(1) for m in map(COMMAND.match, lines) if m), "")
    program = command.split(" ", 1)[0].rsplit("/", 1)[-1]
    if not program.startswith("python"):
        return None, []
    in_flight = CALLS_IN_FLIGHT in interpreter_options(command)
    errors = None
    leaks = []
    for i, line in enumerate(lines):
        m = SUMMARY.match(line)
        if m:
            errors = int(m.group(1))
        if LOSS.match(line):
            record = [line]
            for follow in lines[i + 1:]:
                if follow.rstrip().endswith("==") or not follow.split("== ", 1)[-1].strip():
                    break
                record.append(follow)
            if not in_flight and any(OURS.search(frame) for frame in record[1:]):
                leaks.append("\n".join(record))
    return errors, leaks


def main(paths):
    failed = False
    judged = 0
    for path in paths:
        errors, leaks = judge(path)
        if errors is None and not leaks:
            continue  # not the interpreter, or a fork that exec'd something else
        judged += 1
        if errors:
            failed = True
            print("%s: %d memory error(s)" % (path, errors))
        for record in leaks:
            failed = True
            print("%s: block definitely lost from lorvex:\n%s" % (path, record))
    print("valgrind: %d interpreter process(es) checked, %s"
          % (judged, "FAILED" if failed else "no errors, nothing lost from lorvex"))
    if judged == 0:
        print("valgrind: no logs to judge")
        return 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
