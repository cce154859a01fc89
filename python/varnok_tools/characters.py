"""Where a text holds what the module refuses: a byte that is not UTF-8, or
a character that no 16-bit symbol holds. A character's symbol is the low 16
bits of its code point, so a character above U+FFFF whose low 16 bits fall
among the surrogates (U+1D800 to U+1DFFF, U+2D800 to U+2DFFF, and so on in
each plane) has none: training fails on it and so does encode ("Invalid
code point"), as on malformed UTF-8 ("Invalid UTF-8"), without saying
where. These functions find the place, for the messages of the commands."""

import re
from collections.abc import Iterable

NO_SYMBOL = re.compile("[" + "".join(f"{chr(plane << 16 | 0xD800)}-{chr(plane << 16 | 0xDFFF)}"
                                     for plane in range(1, 17)) + "]")


def no_symbol(character: str) -> str:
    """What is wrong with a character that no symbol holds."""
    code = ord(character)
    return f"U+{code:04X} has no 16-bit symbol: its low 16 bits, {code & 0xFFFF:04X}, are a surrogate"


def text_fault(text: str) -> tuple[int, str] | None:
    """(column from 1, what is wrong) of the first character of the text
    that no symbol holds; None when every one has a symbol."""
    found = NO_SYMBOL.search(text)
    return (found.start() + 1, no_symbol(found.group())) if found else None


def line_fault(raw: bytes) -> tuple[int, str] | None:
    """(column from 1, counted in characters, and what is wrong) of the first
    fault of a line: a byte that is not UTF-8, or a character without a
    symbol, whichever comes first; None for a line that the module takes."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        before = raw[:error.start].decode("utf-8")
        bad = raw[error.start:error.end]
        return text_fault(before) or (
            len(before) + 1, f"not UTF-8: {error.reason} ({'byte' if len(bad) == 1 else 'bytes'} {bad.hex(' ').upper()})")
    return text_fault(text)


def first_fault(name: str, lines: Iterable[bytes]) -> tuple[str, str] | None:
    """('name:line:column', what is wrong) for the first fault of the lines
    (each with its line feed, as a binary file gives them); None when there
    is none."""
    for number, raw in enumerate(lines, 1):
        fault = line_fault(raw.removesuffix(b"\n"))
        if fault:
            return f"{name}:{number}:{fault[0]}", fault[1]
    return None


class FaultFinder:
    """The first fault of a text that comes in blocks, found as they come
    (for a stream that cannot be read again), named as first_fault names
    it. feed takes each block, and b"" at the end."""

    def __init__(self, name: str):
        self.name = name
        self.line = 1      # of the first byte of pending
        self.column = 0    # characters of that line before pending
        self.pending = b""  # the start of a character that the next block ends

    def feed(self, block: bytes) -> tuple[str, str] | None:
        data = self.pending + block
        cut = len(data) if not block else complete(data)
        bad: int | None = None  # where the bytes stop being UTF-8
        try:
            text = data[:cut].decode("utf-8")
        except UnicodeDecodeError as error:
            text, bad = data[:error.start].decode("utf-8"), error.start
        if not text.isascii() and (found := NO_SYMBOL.search(text)):
            return self.place(data, len(text[:found.start()].encode()))
        if bad is not None:
            return self.place(data, bad)
        lines = text.count("\n")
        self.column = (self.column if not lines else 0) + len(text) - (text.rfind("\n") + 1)
        self.line += lines
        self.pending = data[cut:]
        return None

    def place(self, data: bytes, at: int) -> tuple[str, str]:
        """('name:line:column', what is wrong) of the fault at byte `at` of
        data: line_fault on its line (as far as data holds it)."""
        start = data.rfind(b"\n", 0, at) + 1
        end = data.find(b"\n", at)
        # The bytes after the fault tell what is wrong with a character cut short.
        fault = line_fault(data[start:] if end < 0 else data[start:end])
        assert fault, "a fault at byte `at`"
        column, what = fault
        if start == 0:
            column += self.column
        line = self.line + data.count(b"\n", 0, at)
        return f"{self.name}:{line}:{column}", what


def complete(data: bytes) -> int:
    """How many bytes of data end where a character ends, as far as its last
    bytes tell: a character's first bytes at its end are left out."""
    for back in range(1, min(3, len(data)) + 1):
        byte = data[-back]
        if byte & 0xC0 != 0x80:  # not a continuation byte: the last character's first
            needed = 2 if byte >> 5 == 0b110 else 3 if byte >> 4 == 0b1110 else 4 if byte >> 3 == 0b11110 else 1
            return len(data) - back if needed > back else len(data)
    return len(data)
