"""Pages per second from one table browser process, for 1, 4 and 8 clients.

    python bench/serve.py --python /path/to/python3.X [--python ANOTHER ...]

Each interpreter given serves (examples/table_browser.py, lorvex taken from
PYTHONPATH) a generated store of --tables entries of 20 rows of 8 ASCII cells;
clients ask it for pages over loopback, HTML and JSON, each client on its own
keep-alive connection and in its own process, so that the client side never
shares an interpreter lock and is not what limits the figure. Every run is
bounded: at most --seconds long and at most --requests requests.
"""

import argparse
import http.client
import json
import os
import random
import selectors
import signal
import string
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BROWSER = ROOT / "examples" / "table_browser.py"


# --- client ------------------------------------------------------------------

def client(args):
    """One client: warm up, say "ready", wait for "go", then ask for pages in
    turn until the count or the time runs out; print what it did as JSON."""
    conn = http.client.HTTPConnection(args.client_host, args.client_port, timeout=30)
    route = "/api/page" if args.route == "json" else "/"
    targets = ["%s?page=%d&per_page=%d" % (route, page, args.per_page) for page in range(1, args.pages + 1)]
    start_at = args.offset % len(targets)
    targets = targets[start_at:] + targets[:start_at]

    def fetch(target):
        conn.request("GET", target)
        answer = conn.getresponse()
        body = answer.read()
        if answer.status != 200 or not body:
            raise SystemExit("bench client: %s answered %d" % (target, answer.status))
        return len(body)

    for target in targets[:20]:
        fetch(target)
    print("ready", flush=True)
    if sys.stdin.readline().strip() != "go":
        return
    count = volume = 0
    start = time.monotonic()
    stop = start + args.seconds
    while count < args.requests:
        volume += fetch(targets[count % len(targets)])
        count += 1
        if time.monotonic() >= stop:
            break
    end = time.monotonic()
    conn.close()
    print(json.dumps({"count": count, "bytes": volume, "start": start, "end": end}), flush=True)


# --- driver ------------------------------------------------------------------

def make_store(folder, tables, seed=2026):
    """--tables CSV files of 20 rows of 8 ASCII cells of 4 to 16 characters."""
    rng = random.Random(seed)
    letters = string.ascii_letters + string.digits
    for t in range(tables):
        with open(os.path.join(folder, "t%05d.csv" % t), "w", encoding="utf-8") as stream:
            for _ in range(20):
                stream.write(",".join("".join(rng.choice(letters) for _ in range(rng.randint(4, 16)))
                                      for _ in range(8)) + "\n")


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


def run_clients(url, clients, route, args, pages):
    host, port = url.split("//")[1].rstrip("/").rsplit(":", 1)
    argv = [sys.executable, __file__, "--client-host", host, "--client-port", port, "--route", route,
            "--per-page", str(args.per_page), "--pages", str(pages), "--seconds", str(args.seconds),
            "--requests", str(max(1, args.requests // clients))]
    procs = [subprocess.Popen(argv + ["--offset", str(i * pages // clients)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE) for i in range(clients)]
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
    return count / elapsed, sum(r["bytes"] for r in results) / count


def serve_and_measure(python, folder, args):
    pages = -(-args.tables // args.per_page)
    proc = subprocess.Popen([python, str(BROWSER), "--quiet", "--port", "0", folder], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        line = read_line(proc.stdout, 120, "first line from the browser")
        if not line.startswith("serving "):
            raise SystemExit("bench: the browser did not start: %r %s" % (line, proc.stderr.read().decode()))
        url = line.split(" on ")[1].strip()
        figures = {}
        failure = None
        try:
            for route in args.routes:
                for clients in args.clients:
                    figures[route, clients] = run_clients(url, clients, route, args, pages)
        except SystemExit as stop:
            failure = stop
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
        status = proc.wait(30)
        err = proc.stderr.read().decode("utf-8", "replace")
        proc.stdout.close()
        proc.stderr.close()
    if failure is not None or status != 0 or "Traceback" in err:
        raise SystemExit("%s\nbench: the browser on %s stopped with status %d; its last words:\n%s"
                         % (failure or "", python, status, err[-3000:]))
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", action="append", metavar="PY",
                        help="interpreter to serve with (repeat to compare; default: this one)")
    parser.add_argument("--clients", default="1,4,8", help="client counts (default: 1,4,8)")
    parser.add_argument("--routes", default="html,json", help="html, json or both (default: html,json)")
    parser.add_argument("--tables", type=int, default=1000, help="tables in the store (default: 1000)")
    parser.add_argument("--per-page", type=int, default=10, help="tables per page (default: 10)")
    parser.add_argument("--seconds", type=float, default=3.0, help="longest run per figure (default: 3)")
    parser.add_argument("--requests", type=int, default=30000,
                        help="most requests per figure, shared among the clients (default: 30000)")
    # The client processes that the driver starts.
    parser.add_argument("--client-host", help=argparse.SUPPRESS)
    parser.add_argument("--client-port", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--route", help=argparse.SUPPRESS)
    parser.add_argument("--pages", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--offset", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.client_host:
        return client(args)

    args.clients = [int(c) for c in args.clients.split(",")]
    args.routes = args.routes.split(",")
    pythons = args.python or [sys.executable]
    facts = [interpreter_facts(py) for py in pythons]
    print("table browser: pages per second from one process over loopback; %d tables of 20 rows x 8 cells, "
          "%d per page; each client one keep-alive connection in its own process; runs of at most %g s "
          "and %d requests; %d cores" % (args.tables, args.per_page, args.seconds, args.requests, os.cpu_count()))
    with tempfile.TemporaryDirectory(prefix="lorvex-bench-serve-") as folder:
        make_store(folder, args.tables)
        results = []
        for python, (version, gil) in zip(pythons, facts):
            print("  measuring CPython %s (GIL %s): %s" % (version, gil, python), file=sys.stderr, flush=True)
            results.append(serve_and_measure(python, folder, args))

    heads = ["%s GIL %s" % fact for fact in facts]
    print()
    print("| page | clients | " + " | ".join("%s pages/s | x 1 client" % h for h in heads) + " |")
    print("|---|---|" + "---|---|" * len(heads))
    for route in args.routes:
        for clients in args.clients:
            cells = []
            for figures in results:
                rate, _ = figures[route, clients]
                cells.append("%.0f | %.2f" % (rate, rate / figures[route, args.clients[0]][0]))
            print("| %s | %d | %s |" % (route.upper(), clients, " | ".join(cells)))
    sizes = ", ".join("%s %.0f bytes" % (route.upper(), results[0][route, args.clients[0]][1]) for route in args.routes)
    print("\nmean page size: %s" % sizes)
    return 0


if __name__ == "__main__":
    sys.exit(main())
