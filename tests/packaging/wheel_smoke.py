"""A short check of an installed wheel, run by scripts/wheel-check-aarch64.sh
--smoke under emulation, where the whole suite for every interpreter would
take too long: the import, an insert, pages, a panic, and pickling through
the companion. Prints one line; any failure raises."""
import pickle
import platform
import sys

import lorvex
import lorvex_extras

db = lorvex.Database()
db.insert_data([["name", "city"], ["Ada", "London"]])
db.insert_data([["\u00fc\U0001F600", ""]])
assert db.get_len() == 2
assert db.get_show_data(0, 1) == [[["name", "city"], ["Ada", "London"]]]
assert db.get_show_data(1, 1) == [[["\u00fc\U0001F600", ""]]]
try:
    db.get_show_data(5, 1)
except lorvex_extras.PanicException as panic:
    assert "out of range" in str(panic), panic
else:
    raise AssertionError("a page past the end gave no panic")
copy = pickle.loads(pickle.dumps(db))
assert copy.get_all() == db.get_all() and copy is not db
db.clear_data()
assert db.get_len() == 0 and copy.get_len() == 2
print("smoke: CPython %d.%d on %s: import, insert, pages, panic, pickling ok (%s)"
      % (sys.version_info[:2] + (platform.machine(), lorvex.__file__.rsplit("/", 1)[-1])))
