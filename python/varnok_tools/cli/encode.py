"""`varnok encode`: each line of text into its token ids.

    varnok encode model.json notes.txt > notes.ids
    varnok encode --threads 2 model.json notes.txt.gz more.txt > notes.ids
    echo "the quick brown fox" | varnok encode --tokens model.json
"""

import argparse
import sys
from collections.abc import Iterator
from typing import BinaryIO

from ..characters import line_fault, text_fault
from ..encoder import Encoder
from ..errors import ToolError
from ..inputs import read_errors_named
from .common import BLOCK, LINE_SAFE, STDIN, opened, shown, trained
from .options import add_files, add_model, positive

SUMMARY = "encode each line into its token ids, separated by spaces"


def arguments(sub: argparse.ArgumentParser) -> None:
    add_model(sub)
    add_files(sub)
    sub.add_argument("--tokens", action="store_true",
                     help="the tokens' texts instead of their ids, line breaks and backslashes escaped")
    sub.add_argument("--threads", metavar="N", type=positive,
                     help="threads that encode (default: every core this process may use)")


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
    the Encoder's threads; the lines before one that fails are written, and
    the failure names the line."""
    model = trained(args.model)
    encoder = Encoder(model)
    table = [token.translate(LINE_SAFE) for token in model.vocab] if args.tokens else list(map(str, range(len(model.vocab))))
    out = sys.stdout.buffer
    for name in args.files or [STDIN]:
        with opened(name) as f:
            number = 0  # lines before the block
            for block in line_blocks(shown(name), f):
                # (column or None, reason) of the line after the texts, which fails
                texts, failure = [], None
                for raw in block.split(b"\n")[:block.count(b"\n") + (not block.endswith(b"\n"))]:
                    line = raw.removesuffix(b"\r")
                    try:
                        texts.append(line.decode("utf-8"))
                    except UnicodeDecodeError:
                        failure = line_fault(line) or (None, "not UTF-8")
                        break
                try:
                    ids = encoder.encode_batch(texts, args.threads)
                except (RuntimeError, IndexError) as error:
                    index = getattr(error, "index", None)
                    if index is None:
                        raise
                    fault = text_fault(texts[index])
                    failure = ((fault[0], f"cannot encode: {fault[1]}") if fault
                               else (None, "cannot encode: " + str(error).split(": ", 1)[1]))
                    texts = texts[:index]
                    ids = encoder.encode_batch(texts, args.threads)
                out.write("".join(" ".join(map(table.__getitem__, line)) + "\n" for line in ids).encode())
                if failure:
                    column, reason = failure
                    raise ToolError(f"{shown(name)}:{number + len(texts) + 1}"
                                    + (f":{column}" if column else "") + f": {reason}")
                number += len(texts)
