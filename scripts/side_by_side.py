"""Prints the summaries of one benchmark run on several interpreters as one.

    python scripts/side_by_side.py LABEL=FILE LABEL=FILE ...

Lines that read the same once their figures are taken out are merged: the
line is printed once, and each figure in it becomes the interpreters'
figures in the order given, as `a | b | c` (once, where they agree). Lines that differ in their words
are printed under the label of the run they come from. Nothing here knows the
benchmark's layout, so its report can change without this changing.
"""

import re
import sys

# A number, a version such as 3.13.5, a percentage.
FIGURE = re.compile(r"\d+(?:\.\d+)*(?:[eE][-+]?\d+)?%?")


def skeleton(line):
    # Columns shift with the width of the figures in them.
    return " ".join(FIGURE.sub("#", line).split())


def shown(values):
    # A figure that every run shares (a size, a count) is shown once.
    return values[0] if len(set(values)) == 1 else " | ".join(values)


def merge(runs):
    labels = [label for label, _ in runs]
    out = ["figures as " + " | ".join(labels)]
    base = runs[0][1]
    others = [lines for _, lines in runs[1:]]
    positions = [0] * len(others)
    for line in base:
        key = skeleton(line)
        matches = []
        for n, lines in enumerate(others):
            found = None
            for i in range(positions[n], len(lines)):
                if skeleton(lines[i]) == key:
                    found = i
                    break
            matches.append(found)
        if any(m is None for m in matches):
            out.append("[%s] %s" % (labels[0], line.rstrip()))
            continue
        figures = [FIGURE.findall(line)] + [FIGURE.findall(others[n][m]) for n, m in enumerate(matches)]
        for n, m in enumerate(matches):
            for skipped in others[n][positions[n]:m]:
                if skipped.strip():
                    out.append("[%s] %s" % (labels[n + 1], skipped.rstrip()))
            positions[n] = m + 1
        slots = iter(zip(*figures))
        out.append(FIGURE.sub(lambda _: shown(next(slots)), line.rstrip()))
    for n, lines in enumerate(others):
        for rest in lines[positions[n]:]:
            if rest.strip():
                out.append("[%s] %s" % (labels[n + 1], rest.rstrip()))
    return "\n".join(out)


def main(argv):
    runs = []
    for arg in argv:
        label, _, path = arg.partition("=")
        with open(path, encoding="utf-8") as f:
            runs.append((label, f.read().splitlines()))
    if not runs:
        sys.exit("usage: side_by_side.py LABEL=FILE ...")
    print(merge(runs))


if __name__ == "__main__":
    main(sys.argv[1:])
