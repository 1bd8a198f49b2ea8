"""Render a page of the table browser with headless chromium into a PNG:

    python scripts/screenshot.py --out examples/table_browser.png examples/data/

The browser (examples/table_browser.py, lorvex from PYTHONPATH) serves the
given files on a free loopback port for as long as chromium needs it.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BROWSER = ROOT / "examples" / "table_browser.py"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("paths", nargs="+", metavar="FILE_OR_FOLDER")
    parser.add_argument("--out", required=True, help="PNG to write")
    parser.add_argument("--target", default="/?page=1", help="page to render (default: /?page=1)")
    parser.add_argument("--size", default="900,830", help="window width,height in pixels (default: 900,830)")
    args = parser.parse_args()
    chromium = shutil.which("chromium")
    if chromium is None:
        print("screenshot: chromium is missing (scripts/install-deps.sh --chromium installs it)", file=sys.stderr)
        return 1

    server = subprocess.Popen([sys.executable, str(BROWSER), "--quiet", "--port", "0"] + args.paths,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    try:
        line = server.stdout.readline().decode("utf-8")
        if not line.startswith("serving "):
            print("screenshot: the table browser did not start", file=sys.stderr)
            return 1
        url = line.split(" on ")[1].strip().rstrip("/") + args.target
        with tempfile.TemporaryDirectory(prefix="lorvex-screenshot-") as home:
            argv = [chromium, "--headless", "--disable-gpu", "--no-first-run", "--hide-scrollbars",
                    "--force-device-scale-factor=1", "--user-data-dir=%s" % os.path.join(home, "profile"),
                    "--window-size=%s" % args.size, "--screenshot=%s" % os.path.abspath(args.out), url]
            if os.geteuid() == 0:
                argv.insert(1, "--no-sandbox")  # chromium refuses to run its sandbox as root
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  env=dict(os.environ, HOME=home), timeout=120)
        if done.returncode != 0 or not os.path.exists(args.out):
            print("screenshot: chromium failed:\n%s" % done.stderr.decode("utf-8", "replace")[-2000:],
                  file=sys.stderr)
            return 1
    finally:
        server.send_signal(signal.SIGINT)
        server.wait(30)
        server.stdout.close()
    print("wrote %s (%s)" % (args.out, url))
    return 0


if __name__ == "__main__":
    sys.exit(main())
