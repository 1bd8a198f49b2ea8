"""The one big table that the examples' heavy checks share."""

import pytest

from browser_support import heavy_checks, numbered_csv

MILLION = 10 ** 6


@pytest.fixture(scope="session")
def million_rows(tmp_path_factory):
    """A CSV file of a header and 10^6 numbered rows (about 13 MB), made
    once a session where the heavy checks run."""
    if not heavy_checks():
        pytest.skip("a table of a million rows is checked once per run, on the default interpreter "
                    "(LORVEX_HEAVY_EXAMPLES=1 runs it here)")
    return numbered_csv(tmp_path_factory.mktemp("million") / "million.csv", MILLION)
