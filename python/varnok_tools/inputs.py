"""The input files that a command names: file names and glob patterns, and
their bytes, decompressed where the name says so."""

import bz2
import contextlib
import glob
import gzip
import lzma
import os
import zlib
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any, BinaryIO, cast

from .errors import ToolError

# A file whose name ends so is read through the standard library's decompressor.
DECOMPRESSORS: dict[str, Callable[..., Any]] = {".gz": gzip.open, ".bz2": bz2.open, ".xz": lzma.open}


def matches(patterns: list[str]) -> list[tuple[str, Path]]:
    """(name as given or as the glob matched it, absolute path) of each input
    file: each pattern's matches in sorted order (** spans folders; a file's
    name stands for itself, whatever characters it holds). A pattern that
    matches nothing, or a match that is not a file, raises ToolError naming it."""
    files = []
    for pattern in patterns:
        found = [pattern] if os.path.isfile(pattern) else sorted(glob.glob(pattern, recursive=True))
        if not found:
            raise ToolError(f"{pattern}: no such file")
        for match in found:
            path = Path(match).resolve()
            if not path.is_file():
                raise ToolError(f"{match}: not a file")
            files.append((match, path))
    return files


def expand(patterns: list[str]) -> list[Path]:
    """The absolute paths of the input files, as matches finds them."""
    return [path for _, path in matches(patterns)]


def compressed(path: str | os.PathLike[str]) -> bool:
    return Path(path).suffix.lower() in DECOMPRESSORS


def open_input(path: str | os.PathLike[str]) -> BinaryIO:
    """The file opened for reading its bytes, decompressed when its name
    ends in .gz, .bz2 or .xz."""
    opener = DECOMPRESSORS.get(Path(path).suffix.lower(), open)
    return cast(BinaryIO, opener(path, "rb"))


@contextlib.contextmanager
def read_errors_named(name: str) -> Iterator[None]:
    """Around reads of the input called name: a fault of its compressed data
    becomes a ToolError, and an OSError without a file name (a read that
    failed) one that names it. Only reads belong inside, as every such
    error is taken for one of the input."""
    try:
        yield
    except (EOFError, lzma.LZMAError, zlib.error) as error:
        raise ToolError(f"{name}: cannot decompress it: {error}") from None
    except OSError as error:
        if error.filename is not None:
            raise
        if error.errno is None:  # gzip's and bz2's word for data that is not theirs
            raise ToolError(f"{name}: cannot decompress it: {error}") from None
        raise OSError(error.errno, error.strerror, name) from None


def read_lines(name: str, f: BinaryIO) -> Iterator[bytes]:
    """The lines of the input, each with its line feed, read errors named."""
    lines = iter(f)
    while True:
        with read_errors_named(name):
            raw = next(lines, None)
        if raw is None:
            return
        yield raw
