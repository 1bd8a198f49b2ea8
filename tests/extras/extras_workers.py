"""Functions that the companion's process tests run in worker processes:
a module of its own, so that spawn and forkserver workers can import them."""
import lorvex


def append_entry(db: lorvex.Database, entry):
    db.insert_data(entry)
    return db


def read_past_end(db: lorvex.Database):
    return db.get_show_data(db.get_len() + 1, 1)
