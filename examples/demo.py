"""A short tour of lorvex: store a few tables, page through them, and catch
the failure a page past the end raises."""

import lorvex


def show(title, value):
    print(f"{title:<28} {value}")


db = lorvex.Database()
tables = [
    [["name", "city"], ["Ada", "London"], ["Grace", "New York"]],
    [["sensor", "reading"], ["t1", "21.5"], ["t2", "19.0"]],
    [["word", "language"], ["Grüße", "German"], ["こんにちは", "Japanese"]],
    [],
    [["only one cell"]],
]
for table in tables:
    db.insert_data(table)

show("entries stored:", db.get_len())
page_size = 2
pages = -(-db.get_len() // page_size)
for page in range(pages):
    show(f"page {page} of {pages} (size {page_size}):", db.get_show_data(page, page_size))

# A page that starts past the end is not an ordinary error: lorvex raises its
# panic exception, which derives from BaseException, so catch that.
try:
    db.get_show_data(pages + 1, page_size)
except BaseException as failure:  # noqa: B036 - the panic exception is not an Exception
    show("page past the end:", f"{type(failure).__name__}: {failure}")

db.clear_data()
show("after clear_data():", db.get_all())
