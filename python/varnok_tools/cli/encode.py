"""`varnok encode`: each line of text into its token ids.

    varnok encode model.json notes.txt > notes.ids
    varnok encode --threads 2 model.json notes.txt.gz more.txt > notes.ids
    varnok encode --allowed-special '<|endoftext|>' model.json documents.txt > documents.ids
    echo "the quick brown fox" | varnok encode --tokens model.json
"""

import argparse
import sys
from collections.abc import Collection, Iterator
from typing import BinaryIO

from .._encoder import IdTexts  # pyright: ignore[reportMissingModuleSource] (built, installed)
from ..characters import line_fault, text_fault
from ..encoder import encoder_of
from ..errors import ToolError
from ..inputs import read_errors_named
from ..specials import special_choices, special_fault
from ..model_file import read_model_file
from .common import BLOCK, LINE_SAFE, STDIN, opened, shown
from .options import add_files, add_model, add_special_choices, positive

SUMMARY = "encode each line into its token ids, separated by spaces"


def arguments(sub: argparse.ArgumentParser) -> None:
    add_model(sub)
    add_files(sub)
    sub.add_argument("--tokens", action="store_true",
                     help="the tokens' texts instead of their ids, line breaks and backslashes escaped")
    sub.add_argument("--threads", metavar="N", type=positive,
                     help="threads that encode (default: every core this process may use)")
    add_special_choices(sub)


def line_blocks(name: str, f: BinaryIO) -> Iterator[bytes | memoryview]:
    """The bytes of f in blocks of whole lines, up to about BLOCK bytes each
    from a file, or the whole lines that a pipe holds so far: each block is
    taken as soon as it is there. A block that one read holds is a view of
    what it read, not a copy. A read that fails names the input, as name."""
    read = getattr(f, "read1", f.read)  # read1: what is there, up to BLOCK bytes
    # The start of the line that the last read cut, in pieces: a line longer
    # than a block is joined once.
    pending: list[bytes] = []
    while True:
        with read_errors_named(name):
            data = read(BLOCK)
        if not data:
            if pending:
                yield b"".join(pending)
            return
        end = data.rfind(b"\n") + 1
        if end == 0:
            pending.append(data)
            continue
        view = memoryview(data)[:end]
        yield b"".join([*pending, view]) if pending else view
        pending = [data[end:]] if end < len(data) else []


def run(args: argparse.Namespace) -> None:
    """The ids (or token texts) of each line, a block of lines at a time on
    the Encoder's threads, formatted there too; the lines before one that
    fails are written, and the failure names the line."""
    state, specials = read_model_file(args.model)
    if not state["vocab"]:
        raise ToolError(f"{args.model}: the model is not trained: its vocab is empty")
    encoder = encoder_of(state, list(specials))
    choices = special_choices(args.model, specials, args.allowed_special, args.disallowed_special)
    allowed, disallowed = choices["allowed_special"], choices["disallowed_special"]
    tokens = state["vocab"] + list(specials)
    texts = IdTexts([token.translate(LINE_SAFE) for token in tokens] if args.tokens else list(map(str, range(len(tokens)))))
    out = sys.stdout.buffer
    for name in args.files or [STDIN]:
        with opened(name) as f:
            number = 0  # lines before the block
            for block in line_blocks(shown(name), f):
                failure = None  # (the line's index in the block, its column or None, what is wrong)
                try:
                    written, lines = encoder._id_lines(block, texts, args.threads, allowed_special=allowed,
                                                       disallowed_special=disallowed)
                except (ValueError, RuntimeError, IndexError) as error:
                    index = getattr(error, "index", None)
                    if index is None:
                        raise
                    block = bytes(block)
                    raw = block.split(b"\n")[index].removesuffix(b"\r")
                    failure = (index, *line_failure(raw, error, allowed, disallowed))
                    written, lines = encoder._id_lines(block[:block_end(block, index)], texts, args.threads,
                                                       allowed_special=allowed, disallowed_special=disallowed)
                out.write(written)
                if failure:
                    index, column, reason = failure
                    raise ToolError(f"{shown(name)}:{number + index + 1}" + (f":{column}" if column else "") + f": {reason}")
                number += lines


def block_end(block: bytes, lines: int) -> int:
    """The number of bytes of block's first `lines` lines."""
    end = -1
    for _ in range(lines):
        end = block.index(b"\n", end + 1)
    return end + 1


def line_failure(raw: bytes, error: Exception, allowed: Collection[str],
                 disallowed: Collection[str]) -> tuple[int | None, str]:
    """(column or None, what is wrong) of a line, raw, that the Encoder
    refused with error."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        return line_fault(raw) or (None, "not UTF-8")
    if isinstance(error, ValueError) and (fault := special_fault(raw, allowed, disallowed)):
        return fault
    fault = text_fault(text)
    return (fault[0], f"cannot encode: {fault[1]}") if fault else (None, "cannot encode: " + str(error).split(": ", 1)[1])
