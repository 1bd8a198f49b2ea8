"""Pages per second from one table browser process, for 1, 16, 100 and 200 clients,
and its memory on a table of a million rows.

    python bench/serve.py --python /path/to/python3.X [--python ANOTHER ...]

Each interpreter given serves (examples/table_browser.py, lorvex taken from
PYTHONPATH) a generated table of --rows rows of 8 ASCII cells, --rows-per-page
rows a page; clients ask it for pages over loopback, HTML and JSON, each
client on its own keep-alive connection and in its own process, so that the
client side never shares an interpreter lock and is not what limits the
figure. Every run is bounded: at most --seconds long and at most --requests
requests.

Then, on the first interpreter, a table of --memory-rows rows (0 leaves it
out): the store's own size (the resident memory that loading it adds), the
time a page takes to fetch from the store at its start, middle and end, and
the browser's peak resident memory while the most clients ask for pages all over it.
"""

import argparse
import http.client
import json
import os
import random
import selectors
import signal
import socket
import string
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BROWSER = ROOT / "examples" / "table_browser.py"
MIB = 2.0 ** 20
# The clients' connections are spread over this many processes, each
# running its connections in threads: the client side is not what limits the
# figure, and 200 clients do not take 200 interpreters.
CLIENT_PROCESSES = 8


# --- client ------------------------------------------------------------------

def client(args):
    """One client process: --connections keep-alive connections, each in a
    thread of its own, warm up, say "ready", wait for "go", then ask for
    pages in turn until the count or the time runs out; print what they did
    as JSON: requests, bytes, each request's time, the statuses other than
    200, the time-outs."""
    route = "/api/page" if args.route == "json" else "/table"
    targets = ["%s?page=%d" % (route, page) for page in range(1, args.pages + 1)]
    if args.shuffle:
        random.Random(args.offset).shuffle(targets)
    start_at = args.offset % len(targets)
    targets = targets[start_at:] + targets[:start_at]
    conns = [http.client.HTTPConnection(args.client_host, args.client_port, timeout=30)
             for _ in range(args.connections)]
    for n, conn in enumerate(conns):
        for target in targets[n:n + 2]:
            conn.request("GET", target)
            conn.getresponse().read()
    print("ready", flush=True)
    if sys.stdin.readline().strip() != "go":
        return
    start = time.monotonic()
    stop = start + args.seconds
    each = max(1, args.requests // len(conns))
    results = []

    def run(n, conn):
        count = volume = timeouts = 0
        times, statuses = [], {}
        step = len(targets) // len(conns) or 1
        while count < each and time.monotonic() < stop:
            target = targets[(n * step + count) % len(targets)]
            began = time.monotonic()
            try:
                conn.request("GET", target)
                answer = conn.getresponse()
                body = answer.read()
            except socket.timeout:
                timeouts += 1
                conn.close()
                continue
            times.append(time.monotonic() - began)
            count += 1
            volume += len(body)
            if answer.status != 200:
                statuses[answer.status] = statuses.get(answer.status, 0) + 1
        results.append((count, volume, times, statuses, timeouts))

    threads = [threading.Thread(target=run, args=(n, conn)) for n, conn in enumerate(conns)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    end = time.monotonic()
    for conn in conns:
        conn.close()
    statuses = {}
    for result in results:
        for status, count in result[3].items():
            statuses[str(status)] = statuses.get(str(status), 0) + count
    print(json.dumps({"count": sum(r[0] for r in results), "bytes": sum(r[1] for r in results),
                      "times": [t for r in results for t in r[2]], "statuses": statuses,
                      "timeouts": sum(r[4] for r in results), "start": start, "end": end}), flush=True)


# --- driver ------------------------------------------------------------------

def make_table(path, rows, seed=2026):
    """A header and `rows` rows of 8 ASCII cells of 4 to 16 characters."""
    rng = random.Random(seed)
    letters = string.ascii_letters + string.digits
    # Cells drawn from a pool, so that a million rows are written in seconds.
    pool = ["".join(rng.choice(letters) for _ in range(rng.randint(4, 16))) for _ in range(4096)]
    with open(path, "w", encoding="utf-8") as stream:
        stream.write(",".join("column %d" % c for c in range(8)) + "\n")
        for start in range(0, rows, 10000):
            stream.write("".join("%d,%s\n" % (n, ",".join(rng.choices(pool, k=7)))
                                 for n in range(start + 1, min(start + 10000, rows) + 1)))
    return path


def read_line(stream, seconds, what):
    with selectors.DefaultSelector() as selector:
        selector.register(stream, selectors.EVENT_READ)
        if not selector.select(seconds):
            raise SystemExit("bench: no %s within %d s" % (what, seconds))
    return stream.readline().decode("utf-8")


def interpreter_facts(python):
    """Version, and whether the GIL is on once lorvex is imported (as it is
    in the browser), of the interpreter that serves."""
    code = ("import sys, sysconfig, lorvex\n"
            "threaded = sysconfig.get_config_var('Py_GIL_DISABLED')\n"
            "gil = getattr(sys, '_is_gil_enabled', lambda: True)()\n"
            "print('%d.%d%s' % (sys.version_info[0], sys.version_info[1], 't' if threaded else ''),"
            " 'on' if gil else 'off')")
    done = subprocess.run([python, "-W", "ignore", "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60, check=False)
    if done.returncode != 0:
        raise SystemExit("bench: %s cannot import lorvex: %s" % (python, done.stderr.decode("utf-8", "replace")))
    version, gil = done.stdout.decode().split()
    return version, gil


def run_clients(url, clients, route, args, pages, shuffle=False):
    """(pages/s, mean bytes a page, median and 99th percentile seconds a
    request, answers other than 200, time-outs) of `clients` connections."""
    host, port = url.split("//")[1].rstrip("/").rsplit(":", 1)
    processes = min(clients, CLIENT_PROCESSES)
    argv = [sys.executable, __file__, "--client-host", host, "--client-port", port, "--route", route,
            "--pages", str(pages), "--seconds", str(args.seconds),
            "--requests", str(max(1, args.requests // processes))] + (["--shuffle"] if shuffle else [])
    procs = [subprocess.Popen(argv + ["--offset", str(i * pages // processes), "--connections",
                                      str(clients // processes + (i < clients % processes))],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE) for i in range(processes)]
    try:
        for proc in procs:
            if read_line(proc.stdout, 60, "ready client").strip() != "ready":
                raise SystemExit("bench: a client failed to start")
        for proc in procs:
            proc.stdin.write(b"go\n")
            proc.stdin.flush()
        results = []
        for proc in procs:
            line = read_line(proc.stdout, args.seconds + 60, "client result")
            if not line.startswith("{"):
                raise SystemExit("bench: a client failed with %d clients on %s pages (its error is above)"
                                 % (clients, route.upper()))
            results.append(json.loads(line))
    finally:
        for proc in procs:
            proc.stdin.close()
            proc.wait(60)
            proc.stdout.close()
    count = sum(r["count"] for r in results)
    elapsed = max(r["end"] for r in results) - min(r["start"] for r in results)
    times = sorted(t for r in results for t in r["times"]) or [float("nan")]
    refused = sum(n for r in results for n in r["statuses"].values())
    return (count / elapsed, sum(r["bytes"] for r in results) / max(1, count), times[len(times) // 2],
            times[min(len(times) - 1, len(times) * 99 // 100)], refused, sum(r["timeouts"] for r in results))


def start_browser(python, path, args):
    proc = subprocess.Popen([python, str(BROWSER), "--quiet", "--port", "0", "--rows-per-page",
                             str(args.rows_per_page), path], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = read_line(proc.stdout, 300, "first line from the browser")
    if not line.startswith("serving "):
        proc.kill()
        raise SystemExit("bench: the browser did not start: %r %s" % (line, proc.stderr.read().decode()))
    return proc, line.split(" on ")[1].strip()


def stop_browser(proc, python, failure):
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
    status = proc.wait(30)
    err = proc.stderr.read().decode("utf-8", "replace")
    proc.stdout.close()
    proc.stderr.close()
    if failure is not None or status != 0 or "Traceback" in err:
        raise SystemExit("%s\nbench: the browser on %s stopped with status %d; its last words:\n%s"
                         % (failure or "", python, status, err[-3000:]))


def serve_and_measure(python, path, args):
    pages = -(-args.rows // args.rows_per_page)
    proc, url = start_browser(python, path, args)
    figures = {}
    failure = None
    try:
        for route in args.routes:
            for clients in args.clients:
                figures[route, clients] = run_clients(url, clients, route, args, pages)
    except SystemExit as stop:
        failure = stop
    finally:
        stop_browser(proc, python, failure)
    return figures


def resident(pid="self", field="VmRSS"):
    """A memory figure of a process from /proc, in bytes (None where there is no /proc)."""
    try:
        with open("/proc/%s/status" % pid) as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        return None
    return None


def store_figures(path, args):
    """(store bytes, load seconds, {where: page fetch ns}) of the table
    loaded here, as the browser loads it."""
    sys.path.insert(0, str(ROOT / "examples"))
    import csv_tables

    before = resident()
    start = time.perf_counter()
    table = csv_tables.load_tables([path], args.rows_per_page)[0]
    loaded = time.perf_counter() - start
    size = resident() - before if before is not None else None
    times = {}
    for where, page in (("first", 1), ("middle", table.pages // 2), ("last", table.pages)):
        runs = []
        for _ in range(7):
            start = time.perf_counter_ns()
            for _ in range(200):
                table.page(page)
            runs.append((time.perf_counter_ns() - start) / 200)
        times[where] = sorted(runs)[3]
    return size, loaded, times, table


def timed_get(url, target):
    """(seconds, bytes) of one GET of `target`, its answer read whole a MB at a time."""
    host, port = url.split("//")[1].rstrip("/").rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=600)
    try:
        start = time.monotonic()
        conn.request("GET", target)
        answer = conn.getresponse()
        size = 0
        while True:
            part = answer.read(1 << 20)
            if not part:
                break
            size += len(part)
        if answer.status != 200:
            raise SystemExit("bench: GET %s answered %d" % (target, answer.status))
        return time.monotonic() - start, size
    finally:
        conn.close()


def memory_under_load(python, path, args, pages):
    """(browser resident after loading, its peak while the most clients ask for
    pages all over the table, the empty browser's, its peak after then a sort
    by a text column and an export of the whole table, and the seconds these
    took)."""
    with tempfile.TemporaryDirectory(prefix="lorvex-bench-empty-") as empty:
        proc, _ = start_browser(python, empty, args)
        empty_rss = resident(proc.pid)
        stop_browser(proc, python, None)
    proc, url = start_browser(python, path, args)
    failure = None
    try:
        loaded = resident(proc.pid)
        for route in ("html", "json"):
            run_clients(url, max(args.clients), route, args, pages, shuffle=True)
        peak = resident(proc.pid, "VmHWM")
        # Column 3 holds text: its order is made from the cells themselves.
        sort_seconds = timed_get(url, "/table?sort=3&page=%d" % (pages // 2))[0]
        export_seconds = timed_get(url, "/export.csv")[0]
        features_peak = resident(proc.pid, "VmHWM")
    except SystemExit as stop:
        failure = stop
    finally:
        stop_browser(proc, python, failure)
    return loaded, peak, empty_rss, features_peak, sort_seconds, export_seconds


def report_memory(python, version, folder, args):
    path = make_table(os.path.join(folder, "million.csv"), args.memory_rows)
    size, loaded, times, table = store_figures(path, args)
    print("\n%s rows of 8 cells (%.1f MB of CSV) at %d rows per page, %s pages; CPython %s:" % (
        "{:,}".format(args.memory_rows), os.path.getsize(path) / MIB, args.rows_per_page,
        "{:,}".format(table.pages), version))
    print("  loaded in %.2f s; the store's own size (resident memory it adds) %s" % (
        loaded, "%.1f MB" % (size / MIB) if size is not None else "unknown here"))
    print("  a page from the store: first %.1f us, middle %.1f us, last %.1f us (median of 7 x 200)" % (
        times["first"] / 1000, times["middle"] / 1000, times["last"] / 1000))
    del table
    if resident() is None:
        print("  (no /proc here: the browser's memory is not measured)")
        return
    loaded_rss, peak, empty_rss, features_peak, sort_seconds, export_seconds = memory_under_load(
        python, path, args, -(-args.memory_rows // args.rows_per_page))
    print("  the browser: %.1f MB resident with no tables, %.1f MB with this one loaded, peak %.1f MB with %d "
          "clients at once for %g s of HTML then %g s of JSON pages" % (
              empty_rss / MIB, loaded_rss / MIB, peak / MIB, max(args.clients), args.seconds, args.seconds))
    print("  then a page sorted by a text column (its order made in %.2f s) and the whole table exported as CSV "
          "(%.2f s): peak %.1f MB" % (sort_seconds, export_seconds, features_peak / MIB))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", action="append", metavar="PY",
                        help="interpreter to serve with (repeat to compare; default: this one)")
    parser.add_argument("--clients", default="1,16,100,200", help="client counts (default: 1,16,100,200)")
    parser.add_argument("--routes", default="html,json", help="html, json or both (default: html,json)")
    parser.add_argument("--rows", type=int, default=100000, help="rows in the served table (default: 100000)")
    parser.add_argument("--rows-per-page", type=int, default=50, help="rows on a page (default: 50)")
    parser.add_argument("--memory-rows", type=int, default=10 ** 6,
                        help="rows of the table whose memory is measured; 0 leaves it out (default: 1000000)")
    parser.add_argument("--seconds", type=float, default=5.0, help="longest run per figure (default: 5)")
    parser.add_argument("--requests", type=int, default=100000,
                        help="most requests per figure, shared among the clients (default: 100000)")
    # The client processes that the driver starts.
    parser.add_argument("--client-host", help=argparse.SUPPRESS)
    parser.add_argument("--client-port", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--route", help=argparse.SUPPRESS)
    parser.add_argument("--pages", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--offset", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--shuffle", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--connections", type=int, default=1, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.client_host:
        return client(args)

    args.clients = [int(c) for c in args.clients.split(",")]
    args.routes = args.routes.split(",")
    pythons = args.python or [sys.executable]
    facts = [interpreter_facts(py) for py in pythons]
    print("table browser: pages per second from one process over loopback; a table of %s rows x 8 cells, "
          "%d rows per page; each client one keep-alive connection, spread over at most %d client processes; "
          "runs of at most %g s "
          "and %d requests; %d cores" % ("{:,}".format(args.rows), args.rows_per_page, CLIENT_PROCESSES,
                                         args.seconds, args.requests, os.cpu_count()))
    with tempfile.TemporaryDirectory(prefix="lorvex-bench-serve-") as folder:
        path = make_table(os.path.join(folder, "table.csv"), args.rows)
        results = []
        for python, (version, gil) in zip(pythons, facts):
            print("  measuring CPython %s (GIL %s): %s" % (version, gil, python), file=sys.stderr, flush=True)
            results.append(serve_and_measure(python, path, args))
        print_rates(facts, results, args)
        if args.memory_rows:
            os.remove(path)
            print("  measuring memory on CPython %s" % facts[0][0], file=sys.stderr, flush=True)
            report_memory(pythons[0], facts[0][0], folder, args)
    return 0


def print_rates(facts, results, args):
    heads = ["%s GIL %s" % fact for fact in facts]
    print()
    print("| page | clients | " + " | ".join("%s pages/s | x 1 client | median / p99 ms | not 200 | time-outs" % h
                                             for h in heads) + " |")
    print("|---|---|" + "---|---|---|---|---|" * len(heads))
    for route in args.routes:
        for clients in args.clients:
            cells = []
            for figures in results:
                rate, _, median, p99, refused, timeouts = figures[route, clients]
                cells.append("%.0f | %.2f | %.1f / %.1f | %d | %d" % (
                    rate, rate / figures[route, args.clients[0]][0], median * 1000, p99 * 1000, refused, timeouts))
            print("| %s | %d | %s |" % (route.upper(), clients, " | ".join(cells)))
    sizes = ", ".join("%s %.0f bytes" % (route.upper(), results[0][route, args.clients[0]][1]) for route in args.routes)
    print("\nmean page size: %s" % sizes)


if __name__ == "__main__":
    sys.exit(main())
