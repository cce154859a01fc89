"""`varnok train`: learn a model from text files and save it.

    varnok train corpus.txt --vocab-size 8000 -o model.json
    varnok train corpus.txt 'books/*.txt' notes.txt.xz --vocab-size 8000 -o books.json -q
    zcat corpus.txt.gz | varnok train - --vocab-size 8000 -o model.json --progress > progress.log
    varnok train docs.txt --vocab-size 8000 --special '<|endoftext|>' --special '<|pad|>' -o model.json
"""

import argparse
import contextlib
import errno
import itertools
import os
import select
import sys
import tempfile
import time
from collections.abc import Iterable, Iterator
from pathlib import Path
from typing import BinaryIO

from varnok_api import BPE

from ..characters import first_fault
from ..console import captured_stderr, silenced_stdout
from ..errors import ToolError
from ..inputs import compressed, matches, open_input, read_errors_named
from ..model_file import save_model
from ..specials import special_pattern
from .common import BLOCK, STDIN, STDIN_SHOWN, UsageError, refuse_overwriting, shown, stdin
from .options import positive, special_text

SUMMARY = "learn a model from UTF-8 text files and save it"
# Token ids are 16-bit and 0xFFFF names no token: the trainer refuses more.
MAX_VOCAB_SIZE = 0xFFFF


def vocab_size(text: str) -> int:
    size = positive(text)
    if size > MAX_VOCAB_SIZE:
        raise argparse.ArgumentTypeError(f"more than {MAX_VOCAB_SIZE}, the most tokens a model holds: {text!r}")
    return size


def arguments(sub: argparse.ArgumentParser) -> None:
    sub.add_argument("corpus", metavar="CORPUS", nargs="+",
                     help="the training text: files or globs (- for standard input, .gz, .bz2 and .xz "
                          "decompressed), trained on as if joined by a line break")
    sub.add_argument("--vocab-size", metavar="N", type=vocab_size, required=True,
                     help=f"tokens of the model, special tokens included, at most {MAX_VOCAB_SIZE}")
    sub.add_argument("--special", metavar="TEXT", type=special_text, action="append", default=[],
                     help="a special token (repeatable): its id follows the learnt ones, in the order given, "
                          "and its text in the corpus is cut out of training as a line break would be")
    sub.add_argument("-o", "--output", metavar="MODEL.json", required=True,
                     help="where the model goes, written only when training succeeded")
    shown_lines = sub.add_mutually_exclusive_group()
    shown_lines.add_argument("--progress", action="store_true",
                             help="the progress lines even where standard output is no terminal")
    shown_lines.add_argument("-q", "--quiet", action="store_true",
                             help="neither the progress lines nor the summary line")


class Corpus:
    """What the module trains on: a file opened here, which the module reads
    as /dev/fd/N (in ASCII: the module takes a name as a str that UTF-8 can
    encode, and a name that is not UTF-8 comes to Python as a str with lone
    surrogates), and where each input's text lies in it, by (name, start,
    end) in bytes."""

    def __init__(self, file: BinaryIO, spans: list[tuple[str, int, int]]):
        self.file, self.spans = file, spans

    @property
    def path(self) -> str:
        return f"/dev/fd/{self.file.fileno()}"

    def fault(self) -> tuple[str, str] | None:
        """Where the first byte that is not UTF-8, or character that no
        symbol holds, lies, by input, line and column."""
        for name, start, end in self.spans:
            self.file.seek(start)
            found = first_fault(name, iter(lambda: self.file.readline(max(end - self.file.tell(), 0)), b""))
            if found:
                return found
        return None


@contextlib.contextmanager
def corpus(sources: list[tuple[str, Path | None]], specials: list[str]) -> Iterator[Corpus]:
    """The inputs (name, path; None for standard input) joined by a line
    break, so that no word spans two of them, the specials' texts blanked
    out of each. One uncompressed file without specials is read in place.
    Otherwise they are copied into a temporary file whose name is
    removed at once, in the temporary folder (TMPDIR, else /tmp): the kernel
    frees it however the process ends, SIGKILL included, and nothing is
    left to clean up."""
    if not specials and len(sources) == 1 and (path := sources[0][1]) is not None and not compressed(path):
        with open(path, "rb") as f:
            yield Corpus(f, [(sources[0][0], 0, os.fstat(f.fileno()).st_size)])
        return
    folder = tempfile.gettempdir()
    with tempfile.TemporaryFile(dir=folder) as joined:
        spans = []
        for number, (name, path) in enumerate(sources):
            with contextlib.ExitStack() as stack:
                source = stdin() if path is None else stack.enter_context(open_input(path))
                if number:
                    copied(joined, b"\n", folder)
                start = joined.tell()
                for block in blanked(blocks(name, source), specials):
                    copied(joined, block, folder)
                spans.append((name, start, joined.tell()))
        joined.flush()
        yield Corpus(joined, spans)


def blocks(name: str, source: BinaryIO) -> Iterator[bytes]:
    """The bytes of source, BLOCK at a time; a read that fails names it."""
    while True:
        with read_errors_named(name):
            block = source.read(BLOCK)
        if not block:
            return
        yield block


def blanked(blocks: Iterable[bytes], specials: list[str]) -> Iterator[bytes]:
    """The bytes of blocks with each special's text, found where an Encoder
    cuts at it, replaced by as many spaces. Training takes a run of spaces
    as it takes one line break, a word's end and a marker on the next word,
    so no merge learns from a special and no word spans one; and every other
    byte keeps its place, so that a fault is named by its line and column."""
    if not specials:
        yield from blocks
        return
    pattern, longest = special_pattern(specials), max(len(text.encode()) for text in specials)
    pending = b""
    for block in itertools.chain(blocks, [b""]):
        data = pending + block
        # A special found this close to the end may be the start of a longer
        # one that the next block completes: it is looked at again then.
        sure = len(data) - (longest - 1) if block else len(data)
        out, end = [], 0
        for found in pattern.finditer(data):
            if found.start() >= sure:
                break
            out += [data[end:found.start()], b" " * (found.end() - found.start())]
            end = found.end()
        done = max(sure, end, 0)
        pending = data[done:]
        yield b"".join(out) + data[end:done]


def copied(joined: BinaryIO, data: bytes, folder: str) -> None:
    try:
        joined.write(data)
    except OSError as error:
        raise ToolError(f"{folder}: {error.strerror} (copying the corpus there to train on it; "
                        "TMPDIR names another folder)") from None


def corpus_sources(patterns: list[str]) -> list[tuple[str, Path | None]]:
    return [source for pattern in patterns
            for source in ([(STDIN_SHOWN, None)] if pattern == STDIN else matches([pattern]))]


def run(args: argparse.Namespace) -> None:
    for number, text in enumerate(args.special):
        if text in args.special[:number]:
            raise UsageError(f"--special {text!r} is given twice")
    # --vocab-size counts the special tokens: the module learns the rest.
    learning = args.vocab_size - len(args.special)
    if learning < 1:
        raise UsageError(f"--vocab-size {args.vocab_size} leaves no id to learn beside {len(args.special)} special tokens")
    sources = corpus_sources(args.corpus)
    refuse_overwriting(args.output, sources)
    model = BPE(learning)
    # The module's progress lines redraw in place on a terminal; anywhere
    # else each would stay, one a merge, so they go only to a terminal, or
    # where --progress says, and a summary line is written instead.
    progress = args.progress or (not args.quiet and sys.stdout.isatty())
    # The module reports a refusal on standard error in lines of its own and
    # leaves the model untrained: collected, it becomes the one line below.
    silence = contextlib.nullcontext() if progress else silenced_stdout()
    with corpus(sources, args.special) as text, captured_stderr() as messages:
        started = time.monotonic()
        try:
            with silence:
                model.train_fromfile(text.path, 0)
        except RuntimeError as error:
            fault = text.fault()
            place, reason = fault or (" ".join(map(shown, args.corpus)), str(error))
            raise ToolError(f"{place}: cannot train on it: {reason}") from None
        seconds = time.monotonic() - started
    said = " ".join(messages[0].split())
    if not model.vocab:
        raise ToolError(f"{' '.join(map(shown, args.corpus))}: no model learnt: "
                        f"{said or 'the corpus holds no character'}")
    sys.stderr.write(messages[0])
    save_model(model, args.output, special_tokens=args.special or None)
    learnt = len(model.vocab)
    specials = f" and {len(args.special)} special token{'s' * (len(args.special) > 1)}" if args.special else ""
    if not (progress or args.quiet):
        print(f"learnt {learnt} tokens{specials} in {seconds:.2f} s")
    if learnt < learning:
        less = f" (--vocab-size {args.vocab_size} less {len(args.special)} special)" if args.special else ""
        print(f"varnok train: learnt {learnt} of {learning} tokens{less}: the corpus has no more pairs",
              file=sys.stderr)
    # The module ignores a failed write of its progress lines: a reader of
    # them that went away is seen here, so that train ends as the other
    # commands do then (the model is saved).
    if progress and reader_gone():
        raise BrokenPipeError(errno.EPIPE, os.strerror(errno.EPIPE))


def reader_gone() -> bool:
    """Whether standard output is a pipe whose reader has closed it."""
    poller = select.poll()
    poller.register(sys.stdout.fileno(), 0)  # POLLERR is reported whatever is asked for
    return any(events & select.POLLERR for _, events in poller.poll(0))
