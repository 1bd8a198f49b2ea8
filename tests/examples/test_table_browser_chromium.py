"""The table browser's pages in a real browser: headless chromium loads
pages 1 and 3 of a table and their rows are in the document it builds."""

import csv
import os
import shutil
import struct
import subprocess
import zlib
from pathlib import Path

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


# --- screenshots ----------------------------------------------------------------

def png_pixels(path):
    """(width, height, rows of (r, g, b) pixels) of an 8-bit, non-interlaced
    RGB or RGBA PNG, as chromium writes them."""
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, chunks = 8, []
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunks.append((kind, data[pos + 8:pos + 8 + length]))
        pos += 12 + length
    width, height, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    assert depth == 8 and color in (2, 6) and interlace == 0
    step = 3 if color == 2 else 4
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    stride = width * step
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - step] if i >= step else 0
            up, corner = previous[i], previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, step)])
        previous = line
    return width, height, rows


# The rows' backgrounds, white and a light grey in turn, with a grey rule
# under each row, below the header's blue-grey: the heights of the stripes
# are the heights of the rows.
ROW_COLOURS = {(255, 255, 255): "white", (248, 249, 251): "grey"}
RULE = (228, 232, 238)
HEADER = (238, 241, 246)


def row_heights(pixels):
    """Heights of the table's rows, down a column of pixels just inside the
    table's left edge (the padding of the rows' numbers, where no glyph is):
    each run of a row colour ended by the rule, to the table's end."""
    # Some rows down from its top, clear of the table's rounded corner.
    top = next(y for y, row in enumerate(pixels) if row.count(HEADER) > 100) + 8
    x = pixels[top].index(HEADER) + 1
    y = next(y for y in range(top, len(pixels)) if pixels[y][x] != HEADER)
    heights, run, colour = [], 0, None
    for row in pixels[y:]:
        pixel = row[x]
        if pixel in ROW_COLOURS:
            if colour not in (None, ROW_COLOURS[pixel]) and run:
                heights.append(run)
                run = 0
            colour = ROW_COLOURS[pixel]
            run += 1
        elif pixel == RULE:
            if run:
                heights.append(run + 1)
            run, colour = 0, None
        else:
            break
    return heights + ([run] if run else [])


def screenshot(tmp_path, url, width, height, name):
    out = tmp_path / name
    run = subprocess.run(chromium_argv(tmp_path / ("profile-" + name), "--hide-scrollbars",
                                       "--force-device-scale-factor=1", "--window-size=%d,%d" % (width, height),
                                       "--screenshot=%s" % out, url),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=chromium_env(tmp_path), timeout=120)
    assert run.returncode == 0 and out.exists(), run.stderr.decode("utf-8", "replace")[-2000:]
    return out


SHORT_WORDS = ["Tokyo", "São Paulo", "Ciudad de México", "東京都", "القاهرة", "2026-12-15", "-12.5e3", "x" * 24,
               "Grüße", "ok", "New York City", "Θεσσαλονίκη"]


@pytest.mark.parametrize("width, columns", [(390, 8), (1200, 40)], ids=["phone", "wide"])
def test_short_values_never_break_on_a_phone_or_in_a_wide_table(tmp_path, width, columns):
    # Thirty rows of short values, then one row whose first cell is a long
    # text, which wraps: it shows that a row that breaks is seen as taller.
    rows = [["c%d" % c for c in range(columns)]]
    rows += [[SHORT_WORDS[(r + c) % len(SHORT_WORDS)] for c in range(columns)] for r in range(30)]
    rows.append(["a long text " * 12] + ["ok"] * (columns - 1))
    with open(tmp_path / "t.csv", "w", encoding="utf-8", newline="") as stream:
        csv.writer(stream).writerows(rows)
    browser = RunningBrowser(tmp_path / "log", tmp_path / "t.csv", options=("--port", "0", "--quiet"))
    try:
        shot = screenshot(tmp_path, browser.url("/table"), width, 2400, "t.png")
    finally:
        assert_clean_stop(browser)
    heights = row_heights(png_pixels(shot)[2])
    # Every row of short values is one line high (to a pixel of rounding).
    assert len(heights) == 31 and max(heights[:30]) - min(heights[:30]) <= 1, heights
    assert heights[30] > 2 * heights[0], heights


def test_bidi_cjk_and_search_results_as_chromium_shows_them(tmp_path):
    rows = [["name", "note"], ["abc \u202eevil\u202c def", "東京都 渋谷区"], ["plain", "needle here"],
            ["x", "no"], ["NEEDLE", "again"]]
    with open(tmp_path / "t.csv", "w", encoding="utf-8", newline="") as stream:
        csv.writer(stream).writerows(rows)
    browser = RunningBrowser(tmp_path / "log", tmp_path / "t.csv", options=("--port", "0", "--quiet"))
    try:
        runs = [subprocess.run(chromium_argv(tmp_path / ("p%d" % n), "--dump-dom", browser.url(target)),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=chromium_env(tmp_path), timeout=120)
                for n, target in enumerate(["/table", "/search?q=needle"])]
        screenshot(tmp_path, browser.url("/search?q=needle"), 390, 800, "search.png")
    finally:
        assert_clean_stop(browser)
    table, found = (Page(run.stdout.decode("utf-8")) for run in runs)
    # The control is text, so the cell reads in its own order.
    assert table.rows[0] == ["abc \\u202eevil\\u202c def", "東京都 渋谷区"]
    assert (found.row_numbers, found.rows) == ([2, 4], [rows[2], rows[4]])
