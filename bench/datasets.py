"""The benchmark's tables, each made the same way on every run from a fixed seed.

  a  20 rows x 8 cells of 4-16 ASCII characters
  b  the shape of (a), with 30% non-ASCII cells (Latin-1, other BMP and
     non-BMP characters), 5% empty cells and some cells holding U+0000
  c  4 x 4 cells of 1-4 KiB of ASCII
  d  one row of one cell of 4-16 ASCII characters
  s  2 rows x 5 cells of 4-16 ASCII characters, for the scaling run
  l  the shape of (a) in Latin-1 text: letters, a third of them accented,
     at least one per cell
  j  the shape of (a) in CJK ideographs
  e  the shape of (a) in ASCII words with emoji, at least one per cell

Cells are fresh `str` objects sliced out of a random pool, so that no two
stored cells share an object unless the interpreter itself shares them (the
empty string), which matters when memory is measured.
"""

import random

ASCII = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,-_:/"
LATIN1 = "éèàçñöüßÆøÅ¿"
BMP = "Ωжनあ中한€✓ﬁ"
ASTRAL = "😀🚀𝄞𐍈🂡𠀋"

SHAPES = {
    "a": (20, 8),
    "b": (20, 8),
    "c": (4, 4),
    "d": (1, 1),
    "s": (2, 5),
    "l": (20, 8),
    "j": (20, 8),
    "e": (20, 8),
}

DESCRIPTION = {
    "a": "20x8 ASCII cells, 4-16 chars",
    "b": "20x8, 30% non-ASCII, 5% empty, some U+0000",
    "c": "4x4 ASCII cells of 1-4 KiB",
    "d": "1x1 ASCII cell, 4-16 chars",
    "s": "2x5 ASCII cells, 4-16 chars (the scaling run)",
    "l": "20x8 Latin-1 cells, 4-16 chars",
    "j": "20x8 CJK cells, 4-16 chars",
    "e": "20x8 ASCII and emoji cells, 4-16 chars",
}

ACCENTED = "éèàçñöüßæøåäëïôûÉÀÇÑÖÜ"
LETTERS = "abcdefghijklmnopqrstuvwxyz"
EMOJI = "".join(chr(c) for c in range(0x1F600, 0x1F650)) + "".join(chr(c) for c in range(0x1F300, 0x1F320))


class Maker:
    def __init__(self, name, seed=20240611):
        self.name = name
        self.rng = random.Random("%s:%d" % (name, seed))
        rng = random.Random(seed)
        self.pool = "".join(rng.choice(ASCII) for _ in range(1 << 16))
        mixed = ASCII + LATIN1 * 2 + BMP * 2 + ASTRAL * 2
        self.mixed = "".join(rng.choice(mixed) for _ in range(1 << 14))

    def _ascii(self, lo, hi):
        n = self.rng.randint(lo, hi)
        at = self.rng.randrange(len(self.pool) - n)
        return self.pool[at:at + n]

    def _cell_b(self):
        roll = self.rng.random()
        if roll < 0.05:
            return ""
        if roll < 0.35:
            # Non-ASCII for sure: a slice of mixed text plus one character
            # outside ASCII, sometimes outside the BMP.
            n = self.rng.randint(3, 15)
            at = self.rng.randrange(len(self.mixed) - n)
            extra = self.rng.choice(ASTRAL if roll < 0.15 else LATIN1 + BMP)
            return self.mixed[at:at + n] + extra
        if roll < 0.37:
            return self._ascii(2, 8) + "\0" + self._ascii(1, 6)
        return self._ascii(4, 16)

    def _script_cell(self):
        n = self.rng.randint(4, 16)
        if self.name == "j":
            return "".join(chr(self.rng.randint(0x4E00, 0x9FA5)) for _ in range(n))
        pool, share = (ACCENTED, 1 / 3) if self.name == "l" else (EMOJI, 1 / 4)
        chars = [self.rng.choice(pool) if self.rng.random() < share else self.rng.choice(LETTERS) for _ in range(n)]
        chars[self.rng.randrange(n)] = self.rng.choice(pool)
        return "".join(chars)

    def cell(self):
        if self.name in "lje":
            return self._script_cell()
        if self.name == "b":
            return self._cell_b()
        if self.name == "c":
            return self._ascii(1024, 4096)
        return self._ascii(4, 16)

    def entry(self):
        rows, cells = SHAPES[self.name]
        return [[self.cell() for _ in range(cells)] for _ in range(rows)]

    def entries(self, n):
        return [self.entry() for _ in range(n)]


def utf8_size(entry):
    return sum(len(c.encode("utf-8", "surrogatepass")) for row in entry for c in row)


def cell_count(entry):
    return sum(len(row) for row in entry)
