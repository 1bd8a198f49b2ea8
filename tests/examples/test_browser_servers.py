"""examples/table_browser.py with --servers: several event loops on one
port, each a process forked once the tables are loaded where the interpreter
has its lock, else a thread. Whichever server a connection lands on, it
sees the same pages, and the servers start and stop together."""

import os
import signal
import socket
import sys
import time

import pytest

from browser_support import STOP_SECONDS, browsing, numbered_csv, statuses

# Whether the kernel lists a process's children in /proc.
LISTS_CHILDREN = os.path.exists("/proc/%d/task/%d/children" % (os.getpid(), os.getpid()))
lists_children = pytest.mark.skipif(not LISTS_CHILDREN, reason="reads the children of the browser's process from /proc")
# The servers are processes where the browser's interpreter, this one, has its lock.
forked = getattr(sys, "_is_gil_enabled", lambda: True)()
SERVERS = 3


def children(pid):
    """The process ids of the children of process `pid`."""
    found = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task)) as listed:
            found += [int(child) for child in listed.read().split()]
    return found


def gone(pid):
    """Whether process `pid` has ended (a zombie has: it only waits to be reaped)."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    return numbered_csv(tmp_path_factory.mktemp("servers") / "t.csv", 500, width=4)


# A request each on a connection of its own: the system spreads the
# connections over the servers by their addresses, so 12 of them all
# landing on one of 3 servers has a chance of 3 in 3 ** 12 (about 1 in 177,000).
CONNECTIONS = 12


@pytest.mark.parametrize("target", [
    "/table?table=t.csv&page=3",
    "/table?table=1&row=77",
    "/table?table=t.csv&sort=1&desc=1&page=2",
    "/api/page?table=t.csv&sort=2&page=5",
    "/search?table=t.csv&q=47",
    "/api/search?table=1&q=9&column=1",
    "/export.csv?table=t.csv&first=10&last=30",
    "/export.csv?table=t.csv",
    "/table?table=t.csv&page=99",
])
def test_every_server_answers_alike(tmp_path, table, target):
    with browsing(tmp_path / "log", table, options=("--port", "0", "--quiet", "--servers", str(SERVERS))) as browser:
        if forked and LISTS_CHILDREN:
            assert wait_until(lambda: len(children(browser.process.pid)) == SERVERS - 1, STOP_SECONDS)
        answers = set()
        for _ in range(CONNECTIONS):
            with socket.create_connection(("127.0.0.1", browser.port), timeout=30) as conn:
                conn.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % target).encode())
                received = b""
                while True:
                    part = conn.recv(65536)
                    if not part:
                        break
                    received += part
            head, _, body = received.partition(b"\r\n\r\n")
            # The Date header differs from second to second; the rest may not.
            answers.add((statuses(head + b"\r\n")[0], body))
        assert len(answers) == 1
        status, body = answers.pop()
        assert status == (404 if target.endswith("page=99") else 200)
        assert body


@lists_children
@pytest.mark.skipif(not forked, reason="on a free-threaded interpreter the servers are threads")
@pytest.mark.parametrize("how", ["ctrl-c", "the first process killed"])
def test_the_server_processes_stop_together(tmp_path, table, how):
    with browsing(tmp_path / "log", table, options=("--port", "0", "--servers", str(SERVERS))) as browser:
        pid = browser.process.pid
        assert wait_until(lambda: len(children(pid)) == SERVERS - 1, STOP_SECONDS)
        forked_ones = children(pid)
        if how == "ctrl-c":
            status, log = browser.interrupt()
            assert status == 0 and "Traceback" not in log, log
        else:
            browser.process.send_signal(signal.SIGKILL)
            browser.process.wait(STOP_SECONDS)
        # Killed, the first process cannot stop the others: they see the
        # pipe from it come to its end, and stop by themselves.
        assert wait_until(lambda: all(gone(child) for child in forked_ones), STOP_SECONDS)
