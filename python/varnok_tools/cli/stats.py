"""`varnok stats`: what a model makes of a text.

    varnok stats model.json notes.txt.xz
    varnok stats --top 3 model.json notes.txt other.txt
    varnok stats --json model.json notes.txt | python3 -m json.tool
"""

import argparse
import collections
import json
import re
from collections.abc import Callable, Iterator
from typing import Any

from varnok_api import BPE

from ..characters import line_fault, text_fault
from ..console import silenced_stderr
from ..errors import ToolError
from ..hf import SPACE_MARKER
from ..specials import special_pattern
from .common import LINE_SAFE, lines, trained_with_specials
from .options import add_files, add_model, positive

SUMMARY = "report what the model makes of a text: sizes, ratios, the characters it drops, its special tokens"


def arguments(sub: argparse.ArgumentParser) -> None:
    add_model(sub)
    add_files(sub)
    sub.add_argument("--json", action="store_true", help="the same figures as one JSON object")
    sub.add_argument("--top", metavar="N", type=positive, default=10,
                     help="the most frequent dropped characters to show (default: 10)")


def encoded(model: BPE, files: list[str]) -> Iterator[tuple[bytes, str, list[int]]]:
    """(line, its text, its ids) for each line of the files in turn; a line
    that is not UTF-8, or that encode refuses, raises ToolError naming it.
    encode's message for a line with no known character is for the caller
    to silence: its empty result says that already."""
    for name, number, raw in lines(files):
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError:
            column, reason = line_fault(raw) or (0, "")
            raise ToolError(f"{name}:{number}:{column}: {reason}") from None
        try:
            ids = model.encode(text) if text else []
        except (RuntimeError, IndexError) as error:
            fault = text_fault(text)
            raise ToolError(f"{name}:{number}:{fault[0]}: cannot encode: {fault[1]}" if fault
                            else f"{name}:{number}: cannot encode: {error}") from None
        yield raw, text, ids


WIDE = re.compile("[\U00010000-\U0010FFFF]")


def sorted_out_by(model: BPE) -> Callable[[str], tuple[list[str], list[str]]]:
    """A function giving, in order, the characters of a text that encode
    drops, those whose symbol (the low 16 bits of the code point, the marker
    for a SPACE) is no token, and the characters above U+FFFF that it keeps
    as the character of their symbol (U+1F600 as U+F600, U+10020 as a
    SPACE). A character class of the known characters of the first 65,536
    finds the others at the speed of the regular expression engine; those
    beyond, which it finds too, are looked up by their symbol."""
    known = {c for c in model.token_to_id if len(c) == 1 and ord(c) <= 0xFFFF} - {" "}
    if SPACE_MARKER in known:
        known.add(" ")
    others = re.compile(f"[^{''.join(map(re.escape, sorted(known)))}]" if known else "(?s).")

    def sorted_out(text: str) -> tuple[list[str], list[str]]:
        dropped = [c for c in others.findall(text) if ord(c) <= 0xFFFF or chr(ord(c) & 0xFFFF) not in known]
        folded = [c for c in WIDE.findall(text) if chr(ord(c) & 0xFFFF) in known]
        return dropped, folded

    return sorted_out


def ratio(part: int, whole: int) -> float | None:
    return part / whole if whole else None


def measure(model: BPE, specials: dict[str, int], files: list[str], top: int) -> dict[str, Any]:
    """What the model makes of the lines of the files (their text, line ends
    left out, as encode reads them; a special token's text as ordinary text),
    in one pass that holds a line at a time, and how often each special
    token's text is in them, found where an Encoder cuts a line at them."""
    sorted_out = sorted_out_by(model)
    pattern = special_pattern(specials) if specials else None
    occurrences = collections.Counter(dict.fromkeys(specials, 0))
    counts = collections.Counter({"lines": 0, "bytes": 0, "characters": 0, "words": 0, "tokens": 0})
    drops: collections.Counter[str] = collections.Counter()
    folds: collections.Counter[str] = collections.Counter()
    with silenced_stderr():
        for raw, text, ids in encoded(model, files):
            # Words as training splits them: at TAB, LF, CR and SPACE.
            parts = text.replace("\t", " ").replace("\r", " ").split(" ")
            counts.update(lines=1, bytes=len(raw), characters=len(text), words=len(parts) - parts.count(""),
                          tokens=len(ids))
            dropped, folded = sorted_out(text)
            drops.update(dropped)
            folds.update(folded)
            if pattern:
                occurrences.update(text.decode() for text in pattern.findall(raw))

    def category(characters: collections.Counter[str], **more: Callable[[str], str]) -> dict[str, Any]:
        return {"characters": characters.total(), "share": ratio(characters.total(), counts["characters"]),
                "distinct": len(characters),
                "most_frequent": [{"code_point": f"U+{ord(c):04X}", "character": c,
                                   **{key: give(c) for key, give in more.items()}, "count": n}
                                  for c, n in characters.most_common(top)]}

    return {**counts, "bytes_per_token": ratio(counts["bytes"], counts["tokens"]),
            "tokens_per_word": ratio(counts["tokens"], counts["words"]), "dropped": category(drops),
            "folded": category(folds, became=lambda c: f"U+{ord(c) & 0xFFFF:04X}"),
            "special_tokens": dict(occurrences)}


def run(args: argparse.Namespace) -> None:
    figures = measure(*trained_with_specials(args.model), args.files, args.top)
    if args.json:
        print(json.dumps(figures, ensure_ascii=False))
        return
    for key in ("lines", "bytes", "characters", "words", "tokens"):
        print(f"{key:<20}{figures[key]:,}")
    for key in ("bytes_per_token", "tokens_per_word"):
        print(f"{key.replace('_', ' '):<20}" + ("-" if figures[key] is None else f"{figures[key]:.2f}"))
    for key in ("dropped", "folded"):
        found = figures[key]
        share = "" if found["share"] is None else f" ({found['share']:.2%} of the characters)"
        print(f"{key + ' characters':<20}{found['characters']:,}{share}, {found['distinct']:,} distinct")
        for each in found["most_frequent"]:
            c = each["character"]
            printable = c if c.isprintable() else c.encode("unicode_escape").decode()
            became = f"as {each['became']:<9}" if "became" in each else ""
            print(f"  {each['code_point']:<10}{printable:<8}{became}{each['count']:,}")
    if figures["special_tokens"]:
        print(f"{'special tokens':<20}{sum(figures['special_tokens'].values()):,} found")
        for text, count in figures["special_tokens"].items():
            print(f"  {count:<16,}{text.translate(LINE_SAFE)}")
