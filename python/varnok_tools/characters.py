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
    symbol; None for a line that the module takes."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        bad = raw[error.start:error.end]
        return (len(raw[:error.start].decode("utf-8")) + 1,
                f"not UTF-8: {error.reason} ({'byte' if len(bad) == 1 else 'bytes'} {bad.hex(' ').upper()})")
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
