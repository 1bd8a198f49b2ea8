"""The table browser's pages in a real browser: headless chromium loads
pages 1 and 3 of a table and their rows are in the document it builds."""

import os
import shutil
import subprocess

import pytest

from browser_support import SAMPLES_DIR, Page, RunningBrowser, assert_clean_stop, read_csv

CHROMIUM = shutil.which("chromium")
pytestmark = pytest.mark.skipif(
    CHROMIUM is None,
    reason="chromium is not installed and could not be installed here: `scripts/install-deps.sh --chromium` "
           "(run by `make test`) needs root and Debian's apt")


def chromium_env(home):
    """The browser's own environment: no preloaded sanitizer runtime, and a
    home of its own so that nothing it keeps lands in the user's."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "PYTHONMALLOC") and not k.endswith("SAN_OPTIONS")}
    env.update(HOME=str(home), XDG_CONFIG_HOME=str(home / "config"), XDG_CACHE_HOME=str(home / "cache"))
    return env


def chromium_argv(profile, *args):
    argv = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run", "--disable-dev-shm-usage",
            "--user-data-dir=%s" % profile]
    if os.geteuid() == 0:
        argv.append("--no-sandbox")  # chromium refuses to run its sandbox as root
    return argv + list(args)


def test_chromium_shows_the_rows_of_pages_one_and_three(tmp_path):
    browser = RunningBrowser(tmp_path / "stderr.log", SAMPLES_DIR, options=("--port", "0", "--rows-per-page", "2"))
    try:
        # Both pages at once: chromium's start-up is most of the time.
        runs = [subprocess.Popen(chromium_argv(tmp_path / ("profile-%d" % page), "--dump-dom",
                                               browser.url("/table?table=3&page=%d" % page)),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=chromium_env(tmp_path))
                for page in (1, 3)]
        dumps = []
        for run in runs:
            out, err = run.communicate(timeout=120)
            assert run.returncode == 0, err.decode("utf-8", "replace")[-2000:]
            dumps.append(out.decode("utf-8"))
    finally:
        assert_clean_stop(browser)
    rows = read_csv(SAMPLES_DIR / "greetings.csv")
    for dom, (where, shown) in zip(dumps, [("page 1 of 3", rows[1:3]), ("page 3 of 3", rows[5:6])]):
        page = Page(dom)
        assert (page.where, page.header, page.rows) == ([where], rows[0], shown)
