"""train: a model learnt on every core, the same model to the byte as
BPE(vocab_size).train_fromfile learns on the same text.

    model = train(["part1.txt", "part2.txt"], 32000)

The corpus is a path, a binary file object (standard input's buffer, a
decompressing reader such as gzip.open), or a sequence of them, trained on
as if joined by a line break, the way `varnok train` joins its inputs. Paths
are read as they are, without decompressing; each path is opened before any
work starts, so a missing or unreadable file raises its OSError first. No
copy of the corpus is made: the files are read in pieces of about 1 MiB,
which `threads` threads count (default: every core this process may run on,
from its affinity mask) while the calling thread reads, and the rest of the
run is train_fromfile's, on the calling thread. Separators are texts whose
every occurrence counts as a line break, so that no word spans one and none
is learnt from: the model is train_fromfile's on the joined text with each
separator written as a line break (where occurrences overlap, the one that
starts first, the longest of those that start there).

Faults raise what train_fromfile raises on the same text: RuntimeError
("Invalid UTF-8", "Invalid code point", "Not enough space") for the first
fault in corpus order, whatever the threads. What train_fromfile writes
after reading its corpus, train writes too: a refusal (a vocab_size below
the corpus's characters, or beyond 16 bits) on standard error, with an
untrained model returned, and the merges' progress line on standard output.
Ctrl-C stops every thread and raises KeyboardInterrupt. The model is
returned only when training ran to its end.
"""

from __future__ import annotations

import contextlib
import io
import os
from collections.abc import Callable, Sequence
from typing import BinaryIO, Union, cast

from varnok_api import BPE

from ._encoder import train as _train  # pyright: ignore[reportMissingModuleSource] (built, installed)

__all__ = ["train"]

PathName = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Source = Union[PathName, BinaryIO]


def train(
    corpus: Source | Sequence[Source], vocab_size: int, *, threads: int | None = None, separators: Sequence[str] = ()
) -> BPE:
    """A BPE of vocab_size learnt on the corpus (see the module's notes)."""
    return trained(corpus, vocab_size, threads, separators)


# progress(stage, done, total): stage 0, the corpus's bytes read so far
# (total 0); stage 1, the merges done of the merges wanted.
Progress = Callable[[int, int, int], object]


def trained(
    corpus: Source | Sequence[Source],
    vocab_size: int,
    threads: int | None,
    separators: Sequence[str],
    progress: Progress | None = None,
) -> BPE:
    """train, for `varnok train`: with a progress, which is told the run's
    progress every few milliseconds, the merge line is not written; Ctrl-C
    then stops the merges too, and what progress raises stops the run and
    is raised."""
    if not isinstance(vocab_size, int) or isinstance(vocab_size, bool):
        raise TypeError(f"vocab_size must be an int, not {type(vocab_size).__name__}")
    if threads is not None and (not isinstance(threads, int) or isinstance(threads, bool)):
        raise TypeError(f"threads must be an int or None, not {type(threads).__name__}")
    model = BPE(vocab_size)  # the module's own range check
    if threads is not None and threads < 1:
        raise ValueError("threads must be at least 1")
    if isinstance(separators, str) or not all(isinstance(s, str) for s in separators):
        raise TypeError("separators must be a sequence of str")
    if any(not s for s in separators):
        raise ValueError("a separator must not be empty")
    for separator in separators:
        separator.encode("utf-8")  # UnicodeEncodeError (a ValueError) for a lone surrogate
    sources = _sources(corpus)
    with contextlib.ExitStack() as opened:
        readers: list[int | BinaryIO] = []
        for source in sources:
            if isinstance(source, (str, bytes, os.PathLike)):
                readers.append(opened.enter_context(open(source, "rb", buffering=0)).fileno())
            elif isinstance(source, io.TextIOBase) or not callable(getattr(source, "read", None)):
                raise TypeError(f"a corpus is a path or a binary file object, not {type(source).__name__}")
            else:
                readers.append(source)
        _train(model, readers, threads, list(separators), progress)
    return model


def _sources(corpus: Source | Sequence[Source]) -> list[Source]:
    if isinstance(corpus, (str, bytes, os.PathLike)) or callable(getattr(corpus, "read", None)):
        return [cast(Source, corpus)]
    return list(cast(Sequence[Source], corpus))
