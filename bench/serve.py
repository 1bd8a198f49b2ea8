"""Pages per second from the table browser, for 1, 16, 100 and 200 clients,
and its memory on a table of a million rows.

    python bench/serve.py --python /path/to/python3.X [--python ANOTHER ...] [--servers N] [--split]

Each interpreter given serves (examples/table_browser.py with --servers N,
lorvex taken from PYTHONPATH) a generated table of --rows rows of 8 ASCII
cells, --rows-per-page rows a page; clients ask it for pages over loopback,
HTML and JSON, each client on its own keep-alive connection. The browser runs
on half the cores (--server-cores) and the clients on the others, in a few
processes that each drive their connections from one thread with requests
made beforehand, so that the clients are not what is measured; the table
says the CPU time a page took on each side. Every run is bounded: at most
--seconds long and at most --requests requests.

With --split, then: where a request's time goes in one browser process
under cProfile, by the part of the program (building pages, the
application, uvicorn, the event loop and the C parts).

Then, on the first interpreter, a table of --memory-rows rows (0 leaves it
out): the store's own size (the resident memory that loading it adds), the
time a page takes to fetch from the store at its start, middle and end, and
the browser's memory (the sum of its processes' proportional set sizes)
after loading, at its peak while the most clients ask for pages all over it,
and then after a sort and a whole export.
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
# The clients' connections are spread over this many processes where the
# cores cannot be split between the browser and the clients (else over one
# process a client core).
CLIENT_PROCESSES = 8


# --- client ------------------------------------------------------------------

def answer_end(buf):
    """(status, body bytes, the length of the whole answer) once `buf` holds
    the answer's head, else None. The browser gives every page a
    Content-Length."""
    head_end = buf.find(b"\r\n\r\n")
    if head_end < 0:
        return None
    head = bytes(buf[:head_end + 2]).lower()
    at = head.find(b"\r\ncontent-length:")
    if at < 0:
        raise SystemExit("bench: an answer without a Content-Length: %r" % head[:200])
    length = int(head[at + 17:head.index(b"\r\n", at + 2)])
    return int(head[9:12]), length, head_end + 4 + length


def client(args):
    """One client process: --connections keep-alive connections, all driven
    from one thread by a selector (a thread a connection would spend the
    process's time on its interpreter lock), each request written as bytes
    made beforehand and its answer read by its Content-Length: this side
    does as little as it can per request, so that it is not what is
    measured. Warm up, say "ready", wait for "go", then ask for pages in
    turn until the count or the time runs out; print what they did as JSON:
    requests, bytes, each request's time, the statuses other than 200, the
    time-outs (no answer within 30 s)."""
    route = "/api/page" if args.route == "json" else "/table"
    host = "%s:%d" % (args.client_host, args.client_port)
    targets = [("GET %s?page=%d HTTP/1.1\r\nHost: %s\r\n\r\n" % (route, page, host)).encode("ascii")
               for page in range(1, args.pages + 1)]
    if args.shuffle:
        random.Random(args.offset).shuffle(targets)
    start_at = args.offset % len(targets)
    targets = targets[start_at:] + targets[:start_at]
    conns = []
    for n in range(args.connections):
        sock = socket.create_connection((args.client_host, args.client_port), timeout=30)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for target in targets[n:n + 2]:
            sock.sendall(target)
            buf = bytearray()
            while True:
                end = answer_end(buf)
                if end is not None and len(buf) >= end[2]:
                    break
                part = sock.recv(1 << 18)
                if not part:
                    raise SystemExit("bench: the browser closed a connection while warming up")
                buf += part
        conns.append(sock)
    print("ready", flush=True)
    if sys.stdin.readline().strip() != "go":
        return
    start = time.monotonic()
    stop = start + args.seconds
    each = max(1, args.requests // len(conns))
    cpu = sum(os.times()[:2])
    step = len(targets) // len(conns) or 1
    count = volume = timeouts = 0
    times, statuses = [], {}
    # Per connection: [n, requests done, bytes read, time sent, answer end or None]
    states = {}
    selector = selectors.DefaultSelector()

    def send(sock, state):
        state[3] = time.monotonic()
        sock.sendall(targets[(state[0] * step + state[1]) % len(targets)])

    for n, sock in enumerate(conns):
        state = [n, 0, bytearray(), 0.0, None]
        states[sock] = state
        selector.register(sock, selectors.EVENT_READ, state)
        send(sock, state)
    while states:
        ready = selector.select(1.0)
        for key, _ in ready:
            sock, state = key.fileobj, key.data
            part = sock.recv(1 << 18)
            if not part:
                raise SystemExit("bench: the browser closed a connection")
            buf = state[2]
            buf += part
            if state[4] is None:
                state[4] = answer_end(buf)
            if state[4] is None or len(buf) < state[4][2]:
                continue
            now = time.monotonic()
            times.append(now - state[3])
            status, body, size = state[4]
            count += 1
            state[1] += 1
            volume += body
            if status != 200:
                statuses[status] = statuses.get(status, 0) + 1
            del buf[:size]
            state[4] = None
            if state[1] < each and now < stop:
                send(sock, state)
            else:
                selector.unregister(sock)
                del states[sock]
        now = time.monotonic()
        for sock, state in list(states.items()):
            if now - state[3] > 30:
                timeouts += 1
                selector.unregister(sock)
                del states[sock]
    end = time.monotonic()
    cpu = sum(os.times()[:2]) - cpu
    selector.close()
    for sock in conns:
        sock.close()
    print(json.dumps({"count": count, "bytes": volume, "times": times,
                      "statuses": {str(k): v for k, v in statuses.items()},
                      "timeouts": timeouts, "start": start, "end": end, "cpu": cpu}), flush=True)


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


def run_clients(url, clients, route, args, pages, shuffle=False, server=None):
    """(pages/s, mean bytes a page, median and 99th percentile seconds a
    request, answers other than 200, time-outs, the CPU seconds a request
    took in the server (process `server` and its children) and in the
    clients) of `clients` connections."""
    host, port = url.split("//")[1].rstrip("/").rsplit(":", 1)
    processes = min(clients, len(args.client_cpus or ()) or CLIENT_PROCESSES)
    argv = [sys.executable, __file__, "--client-host", host, "--client-port", port, "--route", route,
            "--pages", str(pages), "--seconds", str(args.seconds),
            "--requests", str(max(1, args.requests // processes))] + (["--shuffle"] if shuffle else [])
    procs = [subprocess.Popen(argv + ["--offset", str(i * pages // processes), "--connections",
                                      str(clients // processes + (i < clients % processes))],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, preexec_fn=pinned(args.client_cpus))
             for i in range(processes)]
    try:
        for proc in procs:
            if read_line(proc.stdout, 60, "ready client").strip() != "ready":
                raise SystemExit("bench: a client failed to start")
        server_cpu = cpu_seconds(server)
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
        server_cpu = cpu_seconds(server) - server_cpu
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
            times[min(len(times) - 1, len(times) * 99 // 100)], refused, sum(r["timeouts"] for r in results),
            server_cpu / max(1, count), sum(r["cpu"] for r in results) / max(1, count))


def pinned(cpus):
    """A preexec_fn that keeps a process (and the threads it starts) on
    `cpus`, or None to leave it where the system puts it."""
    if not cpus:
        return None
    return lambda: os.sched_setaffinity(0, cpus)


def cpu_split(server_cores):
    """(the server's cores, the clients' cores): the cores this process may
    run on, the first `server_cores` for the server and the rest for the
    clients, so that neither is slowed by the other. (None, None) where
    affinity cannot be set or too few cores leave nothing to split."""
    if not hasattr(os, "sched_getaffinity"):
        return None, None
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        return None, None
    server_cores = min(len(cpus) - 1, server_cores or len(cpus) // 2)
    return cpus[:server_cores], cpus[server_cores:]


def process_tree(pid):
    """`pid` and its descendants' process ids, from /proc ([pid] where the
    kernel does not list children)."""
    found, queue = [], [pid]
    while queue:
        one = queue.pop()
        found.append(one)
        try:
            for task in os.listdir("/proc/%d/task" % one):
                with open("/proc/%d/task/%s/children" % (one, task)) as children:
                    queue.extend(int(child) for child in children.read().split())
        except OSError:
            pass
    return found


def cpu_seconds(pid):
    """User and system CPU seconds of process `pid` and its children so far
    (0 where there is no /proc or no pid)."""
    if pid is None:
        return 0.0
    total = 0
    for one in process_tree(pid):
        try:
            with open("/proc/%d/stat" % one) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def start_browser(python, path, args, servers=None, profile=None):
    """The browser on `path`; with `profile`, one process of it under
    cProfile, which writes its figures to the file `profile` as it stops."""
    argv = [str(BROWSER), "--quiet", "--port", "0", "--rows-per-page", str(args.rows_per_page),
            "--servers", str(servers or args.servers), path] + args.browser_args
    if profile:
        argv = [__file__, "--profiled", profile, "--"] + argv
    proc = subprocess.Popen([python] + argv, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=pinned(args.server_cpus))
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
                figures[route, clients] = run_clients(url, clients, route, args, pages, server=proc.pid)
    except SystemExit as stop:
        failure = stop
    finally:
        stop_browser(proc, python, failure)
    return figures


# --- where a request's time goes ---------------------------------------------

def profiled(out, argv):
    """Runs the browser (argv: its script and options) under cProfile, and
    writes the figures to `out` as it stops."""
    import cProfile
    import runpy

    sys.argv = argv
    sys.path.insert(0, os.path.dirname(argv[0]))
    profile = cProfile.Profile()
    profile.enable()
    try:
        runpy.run_path(argv[0], run_name="__main__")
    except SystemExit as stop:
        return stop.code
    finally:
        profile.disable()
        profile.dump_stats(out)
    return 0


SPLIT_PARTS = [
    ("building pages (browser_pages, csv_tables, the store)", ("browser_pages.py", "csv_tables.py")),
    ("the browser's ASGI application and its server settings (table_browser)", ("table_browser.py",)),
    ("uvicorn's Python code and h11", ("uvicorn", "h11")),
]
SPLIT_REST = "the event loop, the sockets and the parser in C (uvloop, httptools), and the rest"


def split_of(stats_file):
    """{part: seconds} of a profile: each function's own time in the part
    its file belongs to; a built-in's (a join, a regular expression, the
    store's get_show_data) in its callers' parts, shared as they called it."""
    import pstats

    stats = pstats.Stats(stats_file).stats

    def part_of(func):
        for name, files in SPLIT_PARTS:
            if any(f in func[0] for f in files):
                return name
        return None

    shares = {}
    for func, (_, _, own, _, callers) in stats.items():
        part = part_of(func)
        if part is None and func[0] == "~" and callers:
            total = sum(edge[2] for edge in callers.values()) or 1
            for caller, edge in callers.items():
                caller_part = part_of(caller) or SPLIT_REST
                shares[caller_part] = shares.get(caller_part, 0) + own * edge[2] / total
            continue
        shares[part or SPLIT_REST] = shares.get(part or SPLIT_REST, 0) + own
    return shares


def report_split(python, version, path, args):
    """Where a request's time goes in one browser process under cProfile, at
    the most clients, for each route: the shares of its CPU time."""
    pages = -(-args.rows // args.rows_per_page)
    print("\nwhere the time of a request goes, CPython %s: one browser process under cProfile (which slows "
          "Python code more than C), %d clients; the clients' CPU time beside it" % (version, max(args.clients)))
    for route in args.routes:
        with tempfile.NamedTemporaryFile(prefix="lorvex-bench-profile-", suffix=".prof") as out:
            proc, url = start_browser(python, path, args, servers=1, profile=out.name)
            failure = None
            try:
                figures = run_clients(url, max(args.clients), route, args, pages, server=proc.pid)
            except SystemExit as stop:
                failure = stop
            finally:
                stop_browser(proc, python, failure)
            shares = split_of(out.name)
        total = sum(shares.values()) or 1
        parts = sorted(shares.items(), key=lambda item: -item[1])
        print("  %s, %.0f pages/s profiled: the browser %.0f us of CPU a page, the clients %.0f us" % (
            route.upper(), figures[0], figures[6] * 1e6, figures[7] * 1e6))
        for name, seconds in parts:
            print("    %4.1f %%  %s" % (100 * seconds / total, name))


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


def proportional(pid):
    """The memory of process `pid` and its children: the sum of their
    proportional set sizes (Pss, from /proc/PID/smaps_rollup: a page shared by
    n processes counts 1/n in each), so that the stores' memory, shared
    copy-on-write by forked server processes, is counted once; their
    resident sizes where the kernel has no smaps_rollup."""
    total = 0
    for one in process_tree(pid):
        try:
            with open("/proc/%d/smaps_rollup" % one) as rollup:
                total += next(int(line.split()[1]) * 1024 for line in rollup if line.startswith("Pss:"))
        except (OSError, StopIteration):
            total += resident(one) or 0
    return total


class PeakSampler:
    """The highest proportional() of a process tree, sampled every
    SAMPLE_SECONDS while in a `with` block, and the sum of its processes'
    own peaks (VmHWM: an upper bound, shared pages counted in each)."""

    SAMPLE_SECONDS = 0.01

    def __init__(self, pid):
        self.pid = pid
        self.peak = proportional(pid)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)

    def sample(self):
        while not self.stopped.wait(self.SAMPLE_SECONDS):
            self.peak = max(self.peak, proportional(self.pid))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopped.set()
        self.thread.join()
        self.peak = max(self.peak, proportional(self.pid))

    def own_peaks(self):
        return sum(resident(one, "VmHWM") or 0 for one in process_tree(self.pid))


def wait_for_processes(pid, count, seconds=30):
    """Returns once the browser `pid` runs as `count` processes (at once
    where the kernel does not list a process's children)."""
    if not os.path.exists("/proc/%d/task/%d/children" % (os.getpid(), os.getpid())):
        return
    deadline = time.monotonic() + seconds
    while len(process_tree(pid)) < count:
        if time.monotonic() > deadline:
            raise SystemExit("bench: the browser did not start %d processes within %d s" % (count, seconds))
        time.sleep(0.01)


def memory_under_load(python, path, args, pages, processes):
    """(the browser's memory after loading, its peak while the most clients
    ask for pages all over the table, the empty browser's, its peak after
    then a sort by a text column and an export of the whole table, the
    sum of its processes' own peaks, and the seconds the sort and the export
    took). The memory of the browser is that of all its `processes`
    processes (proportional())."""
    with tempfile.TemporaryDirectory(prefix="lorvex-bench-empty-") as empty:
        proc, _ = start_browser(python, empty, args)
        wait_for_processes(proc.pid, processes)
        empty_size = proportional(proc.pid)
        stop_browser(proc, python, None)
    proc, url = start_browser(python, path, args)
    failure = None
    try:
        wait_for_processes(proc.pid, processes)
        loaded = proportional(proc.pid)
        with PeakSampler(proc.pid) as sampler:
            for route in ("html", "json"):
                run_clients(url, max(args.clients), route, args, pages, shuffle=True)
        peak = sampler.peak
        with PeakSampler(proc.pid) as sampler:
            # Column 3 holds text: its order is made from the cells themselves.
            sort_seconds = timed_get(url, "/table?sort=3&page=%d" % (pages // 2))[0]
            export_seconds = timed_get(url, "/export.csv")[0]
        features_peak = max(peak, sampler.peak)
        own_peaks = sampler.own_peaks()
    except SystemExit as stop:
        failure = stop
    finally:
        stop_browser(proc, python, failure)
    return loaded, peak, empty_size, features_peak, own_peaks, sort_seconds, export_seconds


def report_memory(python, fact, folder, args):
    version, gil = fact
    # Servers are processes where the interpreter has its lock, else threads.
    processes = args.servers if gil == "on" else 1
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
    loaded_size, peak, empty_size, features_peak, own_peaks, sort_seconds, export_seconds = memory_under_load(
        python, path, args, -(-args.memory_rows // args.rows_per_page), processes)
    print("  the browser (%s; the sum of their proportional set sizes, the peaks sampled every %g ms): "
          "%.1f MB with no tables, %.1f MB with this one loaded, peak %.1f MB with %d clients at once for %g s of "
          "HTML then %g s of JSON pages" % (
              "one process" if processes == 1 else "%d processes" % processes,
              PeakSampler.SAMPLE_SECONDS * 1000, empty_size / MIB, loaded_size / MIB, peak / MIB, max(args.clients),
              args.seconds, args.seconds))
    print("  then a page sorted by a text column (its order made in %.2f s) and the whole table exported as CSV "
          "(%.2f s): peak %.1f MB (the processes' own peak resident sizes add up to %.1f MB, shared pages counted "
          "in each)" % (sort_seconds, export_seconds, features_peak / MIB, own_peaks / MIB))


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
    parser.add_argument("--server-cores", type=int, default=0,
                        help="cores the browser runs on, the clients on the others (default: half of them)")
    parser.add_argument("--servers", type=int, default=3,
                        help="the browser's servers, its --servers (default: 3)")
    parser.add_argument("--browser-arg", action="append", default=[], dest="browser_args", metavar="ARG",
                        help="an option for the browser (repeat for more), e.g. --browser-arg=--workers=4")
    # The client processes that the driver starts.
    parser.add_argument("--client-host", help=argparse.SUPPRESS)
    parser.add_argument("--client-port", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--route", help=argparse.SUPPRESS)
    parser.add_argument("--pages", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--offset", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--shuffle", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--connections", type=int, default=1, help=argparse.SUPPRESS)
    parser.add_argument("--split", action="store_true",
                        help="then, on the first interpreter, where a request's time goes (under cProfile)")
    if sys.argv[1:2] == ["--profiled"]:
        return profiled(sys.argv[2], sys.argv[4:])
    args = parser.parse_args()
    if args.client_host:
        return client(args)

    args.clients = [int(c) for c in args.clients.split(",")]
    args.routes = args.routes.split(",")
    pythons = args.python or [sys.executable]
    facts = [interpreter_facts(py) for py in pythons]
    args.server_cpus, args.client_cpus = cpu_split(args.server_cores)
    print("table browser, %s%s: pages per second over loopback; a table of %s rows x 8 cells, "
          "%d rows per page; each client one keep-alive connection, spread over at most %d client processes; "
          "runs of at most %g s and %d requests; %d cores, %s" % (
              "one server" if args.servers == 1 else "%d servers" % args.servers,
              "".join(" " + arg for arg in args.browser_args), "{:,}".format(args.rows), args.rows_per_page,
              len(args.client_cpus or ()) or CLIENT_PROCESSES, args.seconds, args.requests, os.cpu_count(),
              "the browser on cores %s, the clients on %s" % (cores_text(args.server_cpus),
                                                              cores_text(args.client_cpus))
              if args.server_cpus else "the browser and the clients on the same cores"))
    with tempfile.TemporaryDirectory(prefix="lorvex-bench-serve-") as folder:
        path = make_table(os.path.join(folder, "table.csv"), args.rows)
        results = []
        for python, (version, gil) in zip(pythons, facts):
            print("  measuring CPython %s (GIL %s): %s" % (version, gil, python), file=sys.stderr, flush=True)
            results.append(serve_and_measure(python, path, args))
        print_rates(facts, results, args)
        if args.split:
            print("  measuring where the time goes on CPython %s" % facts[0][0], file=sys.stderr, flush=True)
            report_split(pythons[0], facts[0][0], path, args)
        if args.memory_rows:
            os.remove(path)
            print("  measuring memory on CPython %s" % facts[0][0], file=sys.stderr, flush=True)
            report_memory(pythons[0], facts[0], folder, args)
    return 0


def cores_text(cpus):
    return "%d-%d" % (cpus[0], cpus[-1]) if cpus == list(range(cpus[0], cpus[-1] + 1)) else ",".join(map(str, cpus))


def print_rates(facts, results, args):
    """The table of figures; "CPU us a page", the CPU time the browser and
    the clients spent per answer, says which side the figure measures."""
    heads = ["%s GIL %s" % fact for fact in facts]
    print()
    print("| page | clients | " + " | ".join("%s pages/s | x 1 client | median / p99 ms | not 200 | time-outs | "
                                             "CPU us a page, browser / clients" % h for h in heads) + " |")
    print("|---|---|" + "---|---|---|---|---|---|" * len(heads))
    for route in args.routes:
        for clients in args.clients:
            cells = []
            for figures in results:
                rate, _, median, p99, refused, timeouts, server_cpu, client_cpu = figures[route, clients]
                cells.append("%.0f | %.2f | %.1f / %.1f | %d | %d | %.0f / %.0f" % (
                    rate, rate / figures[route, args.clients[0]][0], median * 1000, p99 * 1000, refused, timeouts,
                    server_cpu * 1e6, client_cpu * 1e6))
            print("| %s | %d | %s |" % (route.upper(), clients, " | ".join(cells)))
    sizes = ", ".join("%s %.0f bytes" % (route.upper(), results[0][route, args.clients[0]][1]) for route in args.routes)
    print("\nmean page size: %s" % sizes)


if __name__ == "__main__":
    sys.exit(main())
