"""What several commands share: standard input and the input files they
read line by line, the trained model they load (with its special tokens),
the refusal of an output that is one of the inputs, and the escaping of
tokens' texts."""

import contextlib
import os
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import BinaryIO

from varnok_api import BPE

from ..errors import ToolError
from ..inputs import open_input, read_lines
from ..model_file import model_from_state, read_model_file
from ..outputs import same_file

# Standard input: its name on the command line, and in messages.
STDIN, STDIN_SHOWN = "-", "<stdin>"
# About how many bytes `varnok encode` hands the Encoder at once, in whole
# lines.
BLOCK = 1 << 20
# The backslash and the characters at which str.splitlines ends a line,
# written as Python escapes them, so that a token's text stays on its line.
LINE_SAFE = str.maketrans({c: c.encode("unicode_escape").decode() for c in "\\\n\r\v\f\x1c\x1d\x1e\x85\u2028\u2029"})


class UsageError(Exception):
    """A command line that names files which cannot work together; main
    reports it as argparse reports other usage errors, with status 2."""


def shown(name: str) -> str:
    return STDIN_SHOWN if name == STDIN else name


def stdin() -> BinaryIO:
    if sys.stdin is None:  # closed by the caller (<&-)
        raise ToolError(f"{STDIN_SHOWN}: closed")
    return sys.stdin.buffer


@contextlib.contextmanager
def opened(name: str) -> Iterator[BinaryIO]:
    if name == STDIN:
        yield stdin()
    else:
        with open_input(name) as f:
            yield f


def lines(files: list[str]) -> Iterator[tuple[str, int, bytes]]:
    """(name to show, line number from 1, line without its LF or CR LF) of
    each line of the files in turn, standard input when there are none."""
    for name in files or [STDIN]:
        with opened(name) as f:
            for number, raw in enumerate(read_lines(shown(name), f), 1):
                yield shown(name), number, raw.removesuffix(b"\n").removesuffix(b"\r")


def refuse_overwriting(output: str, inputs: list[tuple[str, Path | None]]) -> None:
    """UsageError when the output is one of the inputs, by another name or
    a link too, before anything is read or written."""
    stats = []
    for name, path in inputs:
        # An input that cannot be found, or standard input closed, is named when it is read.
        with contextlib.suppress(OSError):
            if path is not None:
                stats.append((name, os.stat(path)))
            elif sys.stdin is not None:
                stats.append((name, os.fstat(sys.stdin.fileno())))
    same = same_file(output, stats)
    if same is not None:
        raise UsageError(f"the output {output} is the input {same}: writing it would destroy it")


def trained(path: str) -> BPE:
    return trained_with_specials(path)[0]


def trained_with_specials(path: str) -> tuple[BPE, dict[str, int]]:
    """The model saved in path and its special tokens (text to id)."""
    state, specials = read_model_file(path)
    if not state["vocab"]:
        raise ToolError(f"{path}: the model is not trained: its vocab is empty")
    return model_from_state(state), specials
