"""A short tour of lorvex, paging rows the way the pager and the table
browser do: a table's header row is entry 0 and each page of rows one entry
after it, so page p, counted from 1 as people count, is get_show_data(p, 1)
and costs the same wherever it lies."""

import lorvex


def show(title, value):
    print(f"{title:<34} {value}")


header = ["n", "square", "in words"]
words = "one two three four five six seven eight nine ten eleven twelve".split()
rows = [[str(n), str(n * n), word] for n, word in enumerate(words, 1)]
rows_per_page = 5

db = lorvex.Database()
db.insert_data([header])
for start in range(0, len(rows), rows_per_page):
    db.insert_data(rows[start:start + rows_per_page])

pages = db.get_len() - 1
show("entries stored:", f"{db.get_len()} (the header, then {pages} pages of at most {rows_per_page} rows)")
show("the header, get_show_data(0, 1):", db.get_show_data(0, 1))
for page in range(1, pages + 1):
    first = (page - 1) * rows_per_page + 1
    last = min(page * rows_per_page, len(rows))
    [entry] = db.get_show_data(page, 1)
    show(f"page {page} of {pages}, rows {first}\u2013{last} of {len(rows)}:", entry)

# The store itself knows entries, not pages: a page that starts exactly at
# its end comes back empty, and one past that raises lorvex's panic
# exception, which derives from BaseException. The pager and the browser
# check the page count before they ask.
show(f"page {pages + 1}, at the end:", db.get_show_data(pages + 1, 1))
try:
    db.get_show_data(pages + 2, 1)
except BaseException as failure:  # noqa: B036 - the panic exception is not an Exception
    show(f"page {pages + 2}, past the end:", f"{type(failure).__name__}: {failure}")

db.clear_data()
show("after clear_data():", db.get_all())
