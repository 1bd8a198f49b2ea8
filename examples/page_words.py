"""The examples' one sentence for a page past the end, naming how many
tables there are and how many pages they make."""


def past_end_text(page, count, per_page, pages):
    return "page %d is past the end: %d %s at %d per page %s %d %s" % (
        page, count, "table" if count == 1 else "tables", per_page,
        "makes" if count == 1 else "make", pages, "page" if pages == 1 else "pages")
