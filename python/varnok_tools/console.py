"""Redirecting what the module writes to the process's standard output and
error: it writes to file descriptors 1 and 2 directly, not through
sys.stdout and sys.stderr, so contextlib.redirect_stdout does not catch it."""

import contextlib
import ctypes
import os
import sys
from collections.abc import Iterator
from typing import BinaryIO

_libc = ctypes.CDLL(None)


@contextlib.contextmanager
def _redirected(fd: int, target: BinaryIO) -> Iterator[None]:
    """Points file descriptor fd at the file target while the block runs.
    Output of the block still buffered, in Python or in the C library, is
    flushed inside the block, so that it goes to target too."""
    stream = sys.stdout if fd == 1 else sys.stderr
    stream.flush()
    saved = os.dup(fd)
    try:
        os.dup2(target.fileno(), fd)
        yield
    finally:
        stream.flush()
        _libc.fflush(None)
        os.dup2(saved, fd)
        os.close(saved)


@contextlib.contextmanager
def silenced_stdout() -> Iterator[None]:
    """Sends what the process writes to its standard output while the block
    runs to os.devnull: Python's print as well as the module's progress lines."""
    with open(os.devnull, "wb") as devnull, _redirected(1, devnull):
        yield


@contextlib.contextmanager
def silenced_stderr() -> Iterator[None]:
    """The same for standard error: the module's messages of an untrained
    model or of a text with no known character, which come with an empty
    result."""
    with open(os.devnull, "wb") as devnull, _redirected(2, devnull):
        yield


@contextlib.contextmanager
def captured_stderr() -> Iterator[list[str]]:
    """Collects what the process writes to its standard error while the block
    runs; the list it gives holds that text once the block has ended."""
    import tempfile  # here: it takes a while to import, and few commands need it

    captured: list[str] = []
    with tempfile.TemporaryFile() as buffer:
        try:
            with _redirected(2, buffer):
                yield captured
        finally:
            buffer.seek(0)
            captured.append(buffer.read().decode("utf-8", errors="replace"))
