"""`varnok encode`: each line of text into its token ids.

    varnok encode model.json notes.txt > notes.ids
    varnok encode --threads 2 model.json notes.txt.gz more.txt > notes.ids
    varnok encode --allowed-special '<|endoftext|>' model.json documents.txt > documents.ids
    echo "the quick brown fox" | varnok encode --tokens model.json
"""

import argparse
import sys
from shlex import quote
from collections.abc import Collection, Iterator
from typing import BinaryIO

from .._encoder import IdTexts  # pyright: ignore[reportMissingModuleSource] (built, installed)
from ..characters import line_fault, text_fault
from ..encoder import Encoder
from ..errors import ToolError
from ..inputs import read_errors_named
from ..model_file import model_from_state, read_model_file
from .common import BLOCK, LINE_SAFE, STDIN, opened, shown
from .options import add_files, add_model, positive

SUMMARY = "encode each line into its token ids, separated by spaces"


def arguments(sub: argparse.ArgumentParser) -> None:
    add_model(sub)
    add_files(sub)
    sub.add_argument("--tokens", action="store_true",
                     help="the tokens' texts instead of their ids, line breaks and backslashes escaped")
    sub.add_argument("--threads", metavar="N", type=positive,
                     help="threads that encode (default: every core this process may use)")
    sub.add_argument("--allowed-special", metavar="TEXT", action="append",
                     help="a special token of the model whose text is encoded as its id (repeatable; all: every one)")
    sub.add_argument("--disallowed-special", choices=["none"],
                     help="none: encode the text of a special token not allowed as ordinary text, "
                          "rather than refuse its line")


def line_blocks(name: str, f: BinaryIO) -> Iterator[bytes]:
    """The bytes of f in blocks of whole lines, about BLOCK bytes each, or
    what a pipe holds so far: each block is taken as soon as it is there.
    A read that fails names the input, as name."""
    read = getattr(f, "read1", f.read)  # read1: what is there, up to BLOCK bytes
    while True:
        with read_errors_named(name):
            block = read(BLOCK)
            if block and not block.endswith(b"\n"):
                block += f.readline()
        if not block:
            return
        yield block


def run(args: argparse.Namespace) -> None:
    """The ids (or token texts) of each line, a block of lines at a time on
    the Encoder's threads, formatted there too; the lines before one that
    fails are written, and the failure names the line."""
    state, specials = read_model_file(args.model)
    if not state["vocab"]:
        raise ToolError(f"{args.model}: the model is not trained: its vocab is empty")
    encoder = Encoder(model_from_state(state), specials)
    allowed = "all" if "all" in (args.allowed_special or []) else set(args.allowed_special or [])
    disallowed = () if args.disallowed_special == "none" else "all"
    try:
        encoder.encode("", allowed_special=allowed, disallowed_special=disallowed)
    except ValueError as error:
        raise ToolError(f"--allowed-special: {error}") from None
    tokens = state["vocab"] + list(specials)
    texts = IdTexts([token.translate(LINE_SAFE) for token in tokens] if args.tokens else list(map(str, range(len(tokens)))))
    out = sys.stdout.buffer
    for name in args.files or [STDIN]:
        with opened(name) as f:
            number = 0  # lines before the block
            for block in line_blocks(shown(name), f):
                lines = block.count(b"\n") + (not block.endswith(b"\n"))
                failure = None  # (the line's index in the block, its column or None, what is wrong)
                try:
                    written = encoder._id_lines(block, texts, args.threads, allowed_special=allowed,
                                                disallowed_special=disallowed)
                except (ValueError, RuntimeError, IndexError) as error:
                    index = getattr(error, "index", None)
                    if index is None:
                        raise
                    raw = block.split(b"\n")[index].removesuffix(b"\r")
                    failure = (index, *line_failure(raw, error, specials, allowed))
                    lines = index
                    written = encoder._id_lines(block[:block_end(block, index)], texts, args.threads,
                                                allowed_special=allowed, disallowed_special=disallowed)
                out.write(written)
                if failure:
                    index, column, reason = failure
                    raise ToolError(f"{shown(name)}:{number + index + 1}" + (f":{column}" if column else "") + f": {reason}")
                number += lines


def first_refused(text: str, specials: Collection[str], allowed: Collection[str]) -> tuple[int, str]:
    """(where, token): the first special token in text that is not allowed,
    as the Encoder cuts text (leftmost first, then longest)."""
    at = 0
    while True:
        where, _, token = min((found, -len(token.encode()), token) for token in specials
                              if (found := text.find(token, at)) >= 0)
        if token not in allowed:
            return where, token
        at = where + len(token)


def block_end(block: bytes, lines: int) -> int:
    """The number of bytes of block's first `lines` lines."""
    end = -1
    for _ in range(lines):
        end = block.index(b"\n", end + 1)
    return end + 1


def line_failure(raw: bytes, error: Exception, specials: dict[str, int],
                 allowed: Collection[str]) -> tuple[int | None, str]:
    """(column or None, what is wrong) of a line, raw, that the Encoder
    refused with error."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        return line_fault(raw) or (None, "not UTF-8")
    if isinstance(error, ValueError):  # the text of a special token that is not allowed
        at, token = first_refused(text, specials, allowed)
        return (at + 1, f"holds the special token {token!r}: pass --allowed-special {quote(token)} (or all) to "
                        "encode it as its id, or --disallowed-special none to encode it as text")
    fault = text_fault(text)
    return (fault[0], f"cannot encode: {fault[1]}") if fault else (None, "cannot encode: " + str(error).split(": ", 1)[1])
