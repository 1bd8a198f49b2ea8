"""The benchmark's figures as one self-contained SVG, written by hand.

Time is drawn as the ratio to the floor, so every dataset and operation
shares one axis; memory as bytes per cell beyond the text, on a log axis
because the anchors span two orders of magnitude.
"""

import math
from xml.sax.saxutils import escape

COLOURS = {
    "lorvex": "#d95f02",
    "floor": "#1b9e77",
    "marshal": "#7570b3",
    "pickle5": "#e7298a",
    "pystore": "#66a61e",
}
SUBJECT_NAMES = {
    "lorvex": "lorvex",
    "floor": "floor (least work)",
    "marshal": "marshal",
    "pickle5": "pickle protocol 5",
    "pystore": "pure-Python store",
}
OP_NAMES = {"insert": "insert_data", "get_all": "get_all", "walk": "page walk"}
DATASET_NAMES = {
    "a": "(a) 20x8 ASCII",
    "b": "(b) mixed text",
    "c": "(c) 1-4 KiB cells",
    "d": "(d) 1 cell",
    "l": "(l) Latin-1",
    "j": "(j) CJK",
    "e": "(e) emoji",
}

WIDTH = 960
LEFT = 190  # labels
BAR_W = 560
RATIO_MAX = 4.0
BAR_H = 9
FONT = "font-family='DejaVu Sans, Arial, sans-serif'"


class Canvas:
    def __init__(self):
        self.parts = []
        self.y = 0

    def text(self, x, y, s, size=12, anchor="start", weight="normal", fill="#222"):
        self.parts.append("<text x='%.1f' y='%.1f' font-size='%d' text-anchor='%s' font-weight='%s' fill='%s' %s>"
                          "%s</text>" % (x, y, size, anchor, weight, fill, FONT, escape(s)))

    def rect(self, x, y, w, h, fill, opacity=1.0):
        self.parts.append("<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='%s' fill-opacity='%.2f'/>"
                          % (x, y, max(w, 0.5), h, fill, opacity))

    def line(self, x1, y1, x2, y2, stroke="#999", dash=None, width=1):
        extra = " stroke-dasharray='%s'" % dash if dash else ""
        self.parts.append("<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='%s' stroke-width='%s'%s/>"
                          % (x1, y1, x2, y2, stroke, width, extra))


def legend(c, subjects):
    x = LEFT
    for subject in subjects:
        c.rect(x, c.y - 9, 12, 10, COLOURS[subject])
        c.text(x + 16, c.y, SUBJECT_NAMES[subject], size=11)
        x += 26 + 7 * len(SUBJECT_NAMES[subject])
    c.y += 18


def ratio_axis(c, top, scale):
    """Ticks at 0x, 1x, ... under the bars drawn since `top`, 1x marked."""
    bottom = c.y
    for tick in range(int(RATIO_MAX) + 1):
        x = LEFT + tick * scale
        c.line(x, top - 4, x, bottom, stroke="#bbb" if tick != 1 else "#1b9e77", dash=None if tick == 1 else "2,3")
        c.text(x, bottom + 12, "%dx" % tick, size=10, anchor="middle")
    c.y = bottom + 34


def time_panel(c, rows):
    c.text(20, c.y, "Time per cell, as a multiple of the floor (shorter is faster); ns per cell in brackets", 14,
           weight="bold")
    c.y += 20
    subjects = [s for s in COLOURS if any(r["subject"] == s for r in rows)]
    legend(c, subjects)
    scale = BAR_W / RATIO_MAX
    top = c.y
    groups = []
    for r in rows:
        key = (r["dataset"], r["op"])
        if key not in groups:
            groups.append(key)
    for name, op in groups:
        c.text(LEFT - 10, c.y + 2 + BAR_H * len(subjects) / 2, "%s  %s" % (DATASET_NAMES.get(name, name), OP_NAMES[op]),
               size=11, anchor="end")
        for subject in subjects:
            row = next(r for r in rows if (r["dataset"], r["op"], r["subject"]) == (name, op, subject))
            ratio = row["floor"]
            w = min(ratio, RATIO_MAX) * scale
            c.rect(LEFT, c.y, w, BAR_H - 1, COLOURS[subject])
            label = "%.2fx (%.1f)" % (ratio, row["ns"])
            if ratio > RATIO_MAX:
                label = "%.2fx (%.1f) >" % (ratio, row["ns"])
            c.text(LEFT + w + 4, c.y + BAR_H - 1, label, size=9, fill="#444")
            c.y += BAR_H
        c.y += 7
    ratio_axis(c, top, scale)


def memory_panel(c, memory):
    names = sorted({name for name, _ in memory})
    c.text(20, c.y, "Memory: resident bytes per stored cell beyond its UTF-8 bytes (log scale; shorter is smaller)", 14,
           weight="bold")
    c.y += 20
    subjects = [s for s in COLOURS if any(k[1] == s for k in memory)]
    legend(c, subjects)
    lo, hi = 0.5, 500.0
    span = math.log10(hi) - math.log10(lo)

    def x_of(v):
        v = min(max(v, lo), hi)
        return LEFT + BAR_W * (math.log10(v) - math.log10(lo)) / span

    top = c.y
    for name in names:
        c.text(LEFT - 10, c.y + 2 + BAR_H * len(subjects) / 2, DATASET_NAMES.get(name, name), size=11, anchor="end")
        for subject in subjects:
            m = memory[(name, subject)]
            v = m["per_cell"]
            c.rect(LEFT, c.y, x_of(v) - LEFT, BAR_H - 1, COLOURS[subject])
            c.text(x_of(v) + 4, c.y + BAR_H - 1, "%.2f B/cell (%.0f B/entry)" % (v, m["per_entry"]), size=9,
                   fill="#444")
            c.y += BAR_H
        c.y += 7
    bottom = c.y
    for tick in (0.5, 1, 2, 5, 10, 20, 50, 100, 200, 500):
        x = x_of(tick)
        c.line(x, top - 4, x, bottom, stroke="#d95f02" if tick == 2 else "#bbb", dash=None if tick == 2 else "2,3")
        c.text(x, bottom + 12, "%g" % tick, size=10, anchor="middle")
    c.y = bottom + 34


def gc_panel(c, summary):
    c.text(20, c.y, "Reads with the GC at its defaults, as a multiple of the read with gc disabled plus one young"
                    " collection", 14, weight="bold")
    c.y += 16
    c.text(20, c.y, "(which any builder of lists pays); ns per cell with the GC in brackets. Dataset (a) stores;"
                    " each read timed with 2 x the first", 11, fill="#555")
    c.y += 14
    c.text(20, c.y, "GC threshold of new lists allocated while its result is held.", 11, fill="#555")
    c.y += 18
    subjects = [s for s in ("lorvex", "floor", "marshal") if any(k[2] == s for k in summary)]
    legend(c, subjects)
    scale = BAR_W / RATIO_MAX
    top = c.y
    groups = sorted({(k[1], k[0]) for k in summary})
    for read, entries in groups:
        present = [s for s in subjects if (entries, read, s) in summary]
        c.text(LEFT - 10, c.y + 2 + BAR_H * len(present) / 2,
               "%s, %d entries" % ("get_all" if read == "get_all" else "page walk", entries), size=11, anchor="end")
        for subject in present:
            m = summary[(entries, read, subject)]
            ratio = m["ratio young"]
            w = min(ratio, RATIO_MAX) * scale
            c.rect(LEFT, c.y, w, BAR_H - 1, COLOURS[subject])
            c.text(LEFT + w + 4, c.y + BAR_H - 1, "%.2fx (%.1f)%s" % (ratio, m["on"], " >" if ratio > RATIO_MAX else ""),
                   size=9, fill="#444")
            c.y += BAR_H
        c.y += 7
    ratio_axis(c, top, scale)


def instructions_panel(c, figures):
    c.text(20, c.y, "Instructions per operation (callgrind), as a multiple of the floor's; Ir per unit in brackets", 14,
           weight="bold")
    c.y += 20
    subjects = ["lorvex", "floor"]
    legend(c, subjects)
    scale = BAR_W / RATIO_MAX
    top = c.y
    for (name, op), f in figures.items():
        c.text(LEFT - 10, c.y + 2 + BAR_H, "%s  %s" % (DATASET_NAMES.get(name, name), OP_NAMES[op]), size=11,
               anchor="end")
        for subject in subjects:
            ratio = f[subject] / f["floor"]
            w = min(ratio, RATIO_MAX) * scale
            c.rect(LEFT, c.y, w, BAR_H - 1, COLOURS[subject])
            c.text(LEFT + w + 4, c.y + BAR_H - 1, "%.2fx (%.0f per %s)" % (ratio, f[subject], f["unit"]), size=9,
                   fill="#444")
            c.y += BAR_H
        c.y += 7
    ratio_axis(c, top, scale)


def chart(rows, memory, checks, bandwidth, get_len, gc_summary=None, machine="", instructions=None):
    c = Canvas()
    c.y = 28
    c.text(20, c.y, "lorvex against the least possible work and the usual ways to keep tables in Python", 17,
           weight="bold")
    c.y += 18
    c.text(20, c.y, "%sMedians of interleaved warm rounds in one process; ratios are taken round by round."
           % (machine + ". " if machine else ""), 11, fill="#555")
    c.y += 15
    c.text(20, c.y, "This machine's speed drifts between runs: compare within one chart, not across charts.", 11,
           fill="#555")
    c.y += 15
    c.text(20, c.y, "marshal and pickle: dumps for insert_data, loads for the reads. The pure-Python store "
                    "shares its immutable str objects instead of making new ones.", 11, fill="#555")
    c.y += 30
    if gc_summary:
        gc_panel(c, gc_summary)
    c.text(20, c.y - 8, "Below: gc disabled, against the anchors.", 11, fill="#555")
    c.y += 8
    time_panel(c, rows)
    if instructions:
        instructions_panel(c, instructions)
    if memory:
        memory_panel(c, memory)
    c.text(20, c.y, "Targets", 14, weight="bold")
    c.y += 18
    for label, value, limit, ok in checks:
        c.text(30, c.y, "ok" if ok else "MISS", 11, weight="bold", fill="#1b9e77" if ok else "#c00")
        c.text(70, c.y, "%s: %s (limit %s)" % (label, value, limit), 11)
        c.y += 15
    c.y += 6
    if bandwidth:
        c.text(20, c.y, "(c) bandwidth: memcpy %.2f GB/s, lorvex get_all %.2f GB/s, page walk %.2f GB/s"
               % (bandwidth["memcpy"], bandwidth["get_all"], bandwidth["walk"]), 11)
        c.y += 15
    c.text(20, c.y, "get_len: %.1f ns per call on an empty store, %.1f on a full one; builtin len() %.1f ns;"
                    " the floor's get_len() %.1f ns"
           % (get_len["get_len empty"], get_len["get_len full"], get_len["len()"], get_len["floor get_len"]), 11)
    c.y += 20
    head = ("<svg xmlns='http://www.w3.org/2000/svg' width='%d' height='%d' viewBox='0 0 %d %d'>"
            "<rect width='100%%' height='100%%' fill='white'/>" % (WIDTH, c.y, WIDTH, c.y))
    return head + "\n" + "\n".join(c.parts) + "\n</svg>\n"


def chart_from_results(results):
    """The chart of one run, from the figures that run.py --json wrote."""
    def unkeyed(d, numeric=()):
        return {tuple(int(x) if i in numeric else x for i, x in enumerate(k.split("/"))): v for k, v in d.items()}

    gc = results.get("gc")
    counts = results.get("instructions")
    machine = "%s, Python %s, %s" % (results["machine"], results["python"], results["date"])
    return chart(results["rows"], unkeyed(results["memory"]), [tuple(c) for c in results["checks"]],
                 results["bandwidth"], results["get_len"], unkeyed(gc["summary"], (0,)) if gc else None, machine,
                 unkeyed(counts["figures"]) if counts else None)
