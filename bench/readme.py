"""Rewrites the README's benchmark figures and bench/results.svg from runs already made.

    python bench/readme.py [--readme README.md] [--svg bench/results.svg] MAIN.json [OTHER.json ...]

Each JSON file is what `bench/run.py --json` wrote for one run (`make bench`
writes build/bench-<version>/results.json; `make bench-versions` writes one
per interpreter into build/bench-versions/). The first file is the main run:
the README's text and tables and the chart come from it. The others add
their columns to the table of goals, so that interpreters can be set side by
side. Only the part of the README between the two bench markers is
replaced; every figure in it is taken from the files, none is typed by hand.
"""

import argparse
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import svg  # noqa: E402

BEGIN = "<!-- bench figures: written by bench/readme.py from a run's results, do not edit by hand -->"
END = "<!-- end of bench figures -->"


def row(results, dataset, op, subject):
    return next(r for r in results["rows"] if (r["dataset"], r["op"], r["subject"]) == (dataset, op, subject))


def ir_ratio(results, key):
    f = results["instructions"]["figures"][key]
    return f["lorvex"] / f["floor"]


def worse_get_len(results):
    g = results["instructions"]["get_len"]
    return (max(g["lorvex empty"], g["lorvex full"]) - g["loop"]) / (g["floor"] - g["loop"])


def gc_entry(results, entries, read, subject="lorvex"):
    return results["gc"]["summary"]["%d/%s/%s" % (entries, read, subject)]


def threads_ratio(results, shape):
    t = results["threads"]
    if t[shape]["error"]:
        return "%s after %d entries" % (t[shape]["error"], t[shape]["stored"])
    x = t[shape]["heap"] / t["one"]["heap"]
    return "{:,.0f}".format(x) if x >= 100 else "%.2f" % x


def goals_table(runs):
    """The issue's figures, one column per run."""
    head = "| figure | goal | " + " | ".join("CPython %s" % r["python"] for r in runs) + " |"
    lines = [head, "|---|---|" + "---|" * len(runs)]

    def add(label, goal, fn):
        cells = []
        for r in runs:
            try:
                cells.append(fn(r))
            except KeyError:
                cells.append("not run")
        lines.append("| %s | %s | %s |" % (label, goal, " | ".join(cells)))

    add("(d) one-cell `insert_data`, instructions per call ÷ floor (loop included)", "≤ 1.0 (3.13t ≤ 1.10)",
        lambda r: "%.2f" % ir_ratio(r, "d/insert"))
    add("(a) small-ASCII `insert_data`, instructions per cell ÷ floor", "≤ 0.9",
        lambda r: "%.2f" % ir_ratio(r, "a/insert"))
    add("(a) small-ASCII `get_all`, instructions per cell ÷ floor", "≤ 1.0",
        lambda r: "%.2f" % ir_ratio(r, "a/get_all"))
    add("(a) small-ASCII page walk, instructions per cell ÷ floor", "≤ 1.0",
        lambda r: "%.2f" % ir_ratio(r, "a/walk"))
    add("`get_len`, instructions per call ÷ the floor's, the loop's own taken off", "≤ 1.05",
        lambda r: "%.2f" % worse_get_len(r))
    add("(c) 1–4 KiB-cell `insert_data` ÷ floor, time in mixed rounds (spread: lorvex, floor)",
        "≤ 1.05, spread ≤ the floor's",
        lambda r: "%.2f (%.0f %%, %.0f %%)" % (row(r, "c", "insert", "lorvex")["floor"],
                                             100 * r["spread"]["c/insert/lorvex"],
                                             100 * r["spread"]["c/insert/floor"]))
    for name, text in (("l", "Latin-1"), ("j", "CJK"), ("e", "emoji")):
        for op, verb in (("insert", "`insert_data`"), ("get_all", "`get_all`"), ("walk", "page walk")):
            add("(%s) %s %s, instructions per cell ÷ floor" % (name, text, verb), "≤ 0.6",
                lambda r, key="%s/%s" % (name, op): "%.2f" % ir_ratio(r, key))
    for n in (120, 600):
        add("(c) `insert_data` of %d entries into a new store per round ÷ floor, time (spread)" % n, "≤ 1.05",
            lambda r, n=n: wide_ratio(r, n))
    for entries in (10000, 100000):
        add("`get_all`, GC at defaults ÷ (gc off + one young collection), %s entries" % power(entries), "≤ 1.10",
            lambda r, n=entries: "%.2f" % gc_entry(r, n, "get_all")["ratio young"])
    add("memory per entry, 2 threads inserting in turn ÷ 1 thread", "≤ 1.2",
        lambda r: threads_ratio(r, "alternating"))
    add("memory per entry, `ThreadPoolExecutor(4).map` ÷ 1 thread", "≤ 1.2", lambda r: threads_ratio(r, "pool"))
    return "\n".join(lines)


def wide_ratio(results, entries):
    for w in results["wide"]:
        if w["entries"] == entries:
            return "%.2f (%.0f %%)" % (w["ratio"], 100 * w["spread"])
    raise KeyError(entries)


def power(n):
    return "10^%d" % (len(str(n)) - 1) if str(n).strip("0") == "1" else str(n)


def with_spread(text, *spreads):
    """A timed figure, with the largest spread of the rounds it comes from when that is over 25 %."""
    worst = max(spreads)
    return text if worst <= 0.25 else "%s (spread %.0f %%)" % (text, 100 * worst)


def spread_of(results, dataset, op, subject):
    return results["spread"]["%s/%s/%s" % (dataset, op, subject)]


def pct(x):
    return "%.0f %%" % (100 * x)


def section(runs):
    main = runs[0]
    out = []
    say = out.append
    others = runs[1:]
    say("Figures from one `make bench` run on the project's x86-64 build machine: **CPython %s, %s**."
        % (main["python"], main["date"]))
    if others:
        say("The goals table's other columns come from the runs of the same `make bench-versions` on %s."
            % ", ".join("CPython %s (%s)" % (r["python"], r["date"]) for r in others))
    say("The machine is shared with other builds, so times drift from run to run and within one: compare")
    say("ratios within a run, and read the instruction counts (callgrind, the count over 2N operations")
    say("less the count over N, divided by N), which do not drift. The *floor* is a tiny extension under")
    say("`bench/` that does the least work the store does: entries packed back to back into 4 MiB blocks,")
    say("no allocation per entry, cells of up to 16 bytes copied inline, lists made at their final")
    say("length, ASCII cells copied straight into new `str`, other text through the interpreter's codec.")
    say("Dataset (a) is entries of 20 rows of 8 ASCII cells of 4 to 16 characters, (b) the same with 30 %")
    say("non-ASCII cells, (c) 4 × 4 cells of 1–4 KiB, (d) one cell of 4 to 16 characters; (l), (j) and (e)")
    say("have the shape of (a) in Latin-1 text, CJK ideographs, and ASCII words with emoji. `make")
    say("bench-readme` rewrites this part of the README and `bench/results.svg` from a run's figures.")
    say("")
    say(goals_table(runs))
    say("")
    gc = main.get("gc")
    if gc:
        small, big = gc_entry(main, 10000, "get_all"), gc_entry(main, 100000, "get_all")
        walk = gc_entry(main, 100000, "walk")
        say("**The GC.** With the cyclic GC at its defaults a read costs the read plus one young collection,")
        say("which any builder of lists pays: `get_all` of dataset (a) with the GC at its defaults takes")
        say("%s (10^4 entries) and %s (10^5) the time of the same read with `gc` disabled followed"
            % (with_spread("%.2f ×" % small["ratio young"], small["spread on"], small["spread young"]),
               with_spread("%.2f ×" % big["ratio young"], big["spread on"], big["spread young"])))
        say("by `gc.collect(0)`. Against `gc` disabled alone it takes %s and %s: that young"
            % (with_spread("%.2f ×" % small["ratio"], small["spread on"]),
               with_spread("%.2f ×" % big["ratio"], big["spread on"])))
        say("collection walks every new list once (%.1f ns per cell at 10^5 entries, against %.1f for the"
            % (big["on"], big["off"]))
        say("read alone). Walking every page (`get_show_data(p, 10)`, each page let go) costs %s with"
            % with_spread("%.2f ×" % walk["ratio"], walk["spread on"]))
        say("the GC at its defaults against disabled. Each read is timed with 2 × the first GC threshold")
        say("of new lists allocated while its result is held, so that the collection they cause is")
        say("counted; median of %d repeats." % gc["repeats"])
        follow = gc.get("follow")
        if follow:
            say("")
            say("A result outlives that young collection and is walked again by the older generations'")
            say("collections later on. A `get_all` of %s entries followed by the next %s allocations of"
                % (power(follow["entries"]), power(follow["allocs"])))
            say("lists, the GC at its defaults, takes %s with lorvex against %s with the floor,"
                % tuple(with_spread("%.0f ms" % follow[s]["total"], follow[s]["spread"]) for s in ("lorvex", "floor")))
            say("%s with `marshal.loads` and %s with a Python builder (the allocations alone: %.0f ms)."
                % (with_spread("%.0f ms" % follow["marshal"]["total"], follow["marshal"]["spread"]),
                   with_spread("%.0f ms" % follow["pystore"]["total"], follow["pystore"]["spread"]), follow["alone"]))
        say("")
    say("With `gc` disabled, against the anchors (time; ns per cell, medians of interleaved rounds; spread:")
    say("(slowest − fastest) ÷ median of each subject's own rounds, lorvex / floor / marshal):")
    say("")
    say("| | lorvex ns/cell | × floor | × marshal | spread | instructions × floor |")
    say("|---|---|---|---|---|---|")
    labels = (("a", "insert", "(a) `insert_data`", "dumps"), ("a", "get_all", "(a) `get_all`", "loads"),
              ("a", "walk", "(a) every page with `get_show_data(p, 10)`", "loads"),
              ("c", "insert", "(c) `insert_data` of 1–4 KiB cells", "dumps"),
              ("d", "insert", "(d) `insert_data` of one-cell entries, per entry", "dumps"))
    for name, text in (("l", "Latin-1"), ("j", "CJK"), ("e", "emoji")):
        labels += ((name, "insert", "(%s) %s `insert_data`" % (name, text), "dumps"),
                   (name, "get_all", "(%s) %s `get_all`" % (name, text), "loads"),
                   (name, "walk", "(%s) %s page walk" % (name, text), "loads"))
    for dataset, op, label, verb in labels:
        r = row(main, dataset, op, "lorvex")
        ir = "%.2f" % ir_ratio(main, "%s/%s" % (dataset, op)) if "instructions" in main else "—"
        spreads = " / ".join("%.0f %%" % (100 * spread_of(main, dataset, op, s)) for s in ("lorvex", "floor", "marshal"))
        say("| %s | %.1f | %.2f | %.2f (of `%s`) | %s | %s |" % (label, r["ns"], r["floor"], r["marshal"], verb,
                                                              spreads, ir))
    say("")
    say("Text that is not ASCII is encoded and decoded by lorvex itself, straight between the `str`'s own")
    say("form and UTF-8, with the kind of the widest character and the number of code points kept per cell")
    say("(the floor goes through the interpreter's codec, which leaves a UTF-8 copy cached in every such")
    say("`str` it is given; lorvex leaves none). The inserts are timed on new `str` objects every round,")
    say("which hold no cached UTF-8 form. The instruction counts are the goal's figures: a vector kernel's")
    say("work is not counted fairly in instructions, so the times stand beside them.")
    say("")
    mem = main["memory"]
    if mem:
        say("`marshal` runs on strings of its own, as lorvex does (shared strings would send it down its")
        say("slower path for shared objects). Memory, resident bytes per stored cell beyond its UTF-8")
        say("text: lorvex %.2f, the floor %.2f, `marshal` bytes %.2f, pickle protocol 5 %.2f, Python lists"
            % tuple(mem["a/%s" % s]["per_cell"] for s in ("lorvex", "floor", "marshal", "pickle5")))
        say("of `str` %.1f. One-cell entries cost %.1f bytes each beyond their text (the floor, one"
            % (mem["a/pystore"]["per_cell"], mem["d/lorvex"]["per_entry"]))
        say("allocation each, %.1f). A cell of other text keeps its number of code points too: Latin-1, CJK"
            % mem["d/floor"]["per_entry"])
        say("and emoji cells cost %.2f, %.2f and %.2f bytes each beyond their UTF-8 (the floor %.2f, %.2f, %.2f)."
            % tuple(mem["%s/%s" % (d, s)]["per_cell"] for s in ("lorvex", "floor") for d in "lje"))
        threads = main.get("threads")
        if threads:
            one = threads["one"]
            say("Stored from threads (%d one-cell entries, heap bytes per entry): one thread %.1f, two"
                % (one["entries"], one["heap"]))
            bounded = all(not threads[s]["error"] and threads[s]["heap"] <= 1.2 * one["heap"]
                          for s in ("alternating", "pool"))
            say("threads inserting in turn %s, a pool of four %s%s." % (
                per_entry_text(threads["alternating"]), per_entry_text(threads["pool"]),
                "" if bounded else ": memory per entry is not yet bounded when threads take turns"))
        say("")
    g = main["get_len"]
    say("`get_len()` costs %s, %s a builtin `len()` call%s."
        % (with_spread("%.1f ns" % max(g["get_len empty"], g["get_len full"]), g.get("spread", 0)),
           with_spread("%.2f ×" % g["ratio"], g.get("spread", 0)),
           "" if "instructions" not in main else
           ", and %.2f × the instructions of the floor's `get_len` (the loop's own taken off)" % worse_get_len(main)))
    bw = main.get("bandwidth")
    if bw:
        say("1–4 KiB cells read at %s of `memcpy` bandwidth (`get_all`) and %s (the page walk)."
            % (pct(bw["get_all share"]), pct(bw["walk share"])))
    py_a, py_b, py_c = (row(main, d, "get_all", "pystore") for d in "abc")
    lv_a, lv_b, lv_c = (row(main, d, "get_all", "lorvex") for d in "abc")
    say("")
    say("**Against a pure-Python store** (`bench/pystore.py`: lists copied in and out, the `str` objects")
    say("shared, as a Python programmer would write it): it keeps %.0f × lorvex's memory per cell, but"
        % (mem["a/pystore"]["per_cell"] / mem["a/lorvex"]["per_cell"] if mem else float("nan")))
    say("its reads only copy lists, while lorvex makes every `str` anew. So lorvex's `get_all` takes")
    def versus(dataset, lv, py):
        return with_spread("%.2f ×" % (lv["ns"] / py["ns"]), spread_of(main, dataset, "get_all", "lorvex"),
                           spread_of(main, dataset, "get_all", "pystore"))

    say("%s the Python store's time on short ASCII cells, %s on mixed non-ASCII text (which"
        % (versus("a", lv_a, py_a), versus("b", lv_b, py_b)))
    say("lorvex decodes from UTF-8) and %s on 1–4 KiB cells (which it copies)." % versus("c", lv_c, py_c))
    versions = {r["python"]: r for r in runs if "instructions" in r}
    if len(versions) > 1:
        say("")
        say("Reads across interpreters, (a) `get_all` per cell (the times come from runs made one after")
        say("the other on the shared machine, so only the instructions compare closely): %s." % "; ".join(
            "CPython %s %s and %.0f instructions" % (v, with_spread("%.1f ns" % row(r, "a", "get_all", "lorvex")["ns"],
                                                                     spread_of(r, "a", "get_all", "lorvex")),
                                                     r["instructions"]["figures"]["a/get_all"]["lorvex"])
            for v, r in versions.items()))
    say("")
    say("`make bench SCALE=1` adds a run with 10^7 entries and 10^8 cells; `make bench-versions")
    say('PYTHONS="3.8 3.13 3.13t"` runs the same on each interpreter named and prints their figures side')
    say("by side. `bench/results.svg` is the chart of the main run:")
    say("")
    say("![benchmark chart](bench/results.svg)")
    return "\n".join(out)


def per_entry_text(shape):
    if shape["error"]:
        return "%s after %d entries" % (shape["error"], shape["stored"])
    return "{:,.1f}".format(shape["heap"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readme", default=os.path.join(os.path.dirname(HERE), "README.md"))
    parser.add_argument("--svg", default=os.path.join(HERE, "results.svg"))
    parser.add_argument("results", nargs="+")
    args = parser.parse_args()
    runs = []
    for path in args.results:
        with open(path) as f:
            runs.append(json.load(f))
    with open(args.readme) as f:
        readme = f.read()
    pattern = re.compile(re.escape(BEGIN) + ".*?" + re.escape(END), re.S)
    if not pattern.search(readme):
        raise SystemExit("%s has no bench markers: put\n%s\n%s\nin its Performance section" % (args.readme, BEGIN,
                                                                                            END))
    text = BEGIN + "\n" + section(runs) + "\n" + END
    readme = pattern.sub(lambda _: text, readme, count=1)
    with open(args.readme, "w") as f:
        f.write(readme)
    with open(args.svg, "w") as f:
        f.write(svg.chart_from_results(runs[0]))
    print("wrote %s and %s from %s" % (args.readme, args.svg, ", ".join(args.results)))


if __name__ == "__main__":
    main()
