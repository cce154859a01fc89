"""`varnok train`: learn a model from text files and save it.

    varnok train corpus.txt --vocab-size 8000 -o model.json
    varnok train corpus.txt 'books/*.txt' notes.txt.xz --vocab-size 8000 -o books.json -q
    zcat corpus.txt.gz | varnok train - --vocab-size 8000 -o model.json --progress 2> progress.log
    varnok train corpus.txt --vocab-size 8000 -o model.json --threads 2
    varnok train docs.txt --vocab-size 8000 --special '<|endoftext|>' --special '<|pad|>' -o model.json
"""

import argparse
import contextlib
import os
import sys
import time
from pathlib import Path
from typing import Any, BinaryIO, TextIO, cast

from varnok_api import BPE

from ..characters import FaultFinder, first_fault
from ..console import captured_stderr
from ..errors import ToolError
from ..inputs import compressed, matches, open_input, read_errors_named, read_lines
from ..model_file import save_model
from ..train import trained
from .common import STDIN, STDIN_SHOWN, UsageError, refuse_overwriting, shown, stdin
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
    sub.add_argument("--threads", metavar="N", type=positive,
                     help="threads that count the corpus (default: every core it may use)")
    shown_lines = sub.add_mutually_exclusive_group()
    shown_lines.add_argument("--progress", action="store_true",
                             help="the progress bar on standard error even where it is no terminal")
    shown_lines.add_argument("-q", "--quiet", action="store_true",
                             help="neither the progress bar nor the summary line")


class Named:
    """A compressed input's reader, or standard input's, whose read errors
    name the input."""

    def __init__(self, name: str, source: BinaryIO):
        self.name, self.source = name, source
        # What is there, up to size bytes: from a pipe, without waiting for all.
        self.read_some = getattr(source, "read1", source.read)

    def read(self, size: int) -> bytes:
        with read_errors_named(self.name):
            return cast(bytes, self.read_some(size))


class Checked(Named):
    """Standard input, which cannot be read again to find where a fault
    lies: what is read is checked on the way, and the first fault is kept
    for the message. The block that holds it goes on to the trainer all the
    same, which then fails on the first fault in corpus order: this one, or
    one in an input before."""

    def __init__(self, name: str, source: BinaryIO):
        super().__init__(name, source)
        self.finder: FaultFinder | None = FaultFinder(name)
        self.fault: tuple[str, str] | None = None

    def read(self, size: int) -> bytes:
        block = super().read(size)
        if self.finder:
            self.fault = self.finder.feed(block)
            if self.fault:
                self.finder = None
        return block


def first_fault_in(sources: list[tuple[str, Path | None]], corpus: list[Any]) -> tuple[str, str] | None:
    """Where the first byte that is not UTF-8, or character that no symbol
    holds, lies in the corpus, by input, line and column: the files are read
    again, standard input's was found as it was read."""
    for (name, path), source in zip(sources, corpus):
        if path is None:
            found = source.fault
        else:
            with open_input(path) as f:
                found = first_fault(name, read_lines(name, f))
        if found:
            return found
    return None


class Progress:
    """The run's progress drawn with tqdm on the stream: the corpus's bytes
    as they are counted (with the time left when their total is known),
    then the merges. Without a stream nothing is drawn, and the calls still
    let the trainer see Ctrl-C during the merges."""

    def __init__(self, stream: TextIO | None, total_bytes: int | None):
        self.stream, self.total_bytes = stream, total_bytes
        # The first bar at once: reading a slow input may take a while.
        self.bars: list[Any] = [self.bar(0, 0)] if stream else []

    def __call__(self, stage: int, done: int, total: int) -> None:
        if self.stream is None:
            return
        if len(self.bars) <= stage:
            if self.bars:
                self.bars[-1].close()
            self.bars.append(self.bar(stage, total))
        bar = self.bars[stage]
        bar.update(done - bar.n)

    def bar(self, stage: int, total: int) -> Any:
        from tqdm import tqdm  # type: ignore[import-untyped]  # (it ships no types; imported here, for a faster start)

        if stage == 0:
            return tqdm(desc="counting", total=self.total_bytes, unit="B", unit_scale=True, file=self.stream,
                        dynamic_ncols=True)
        return tqdm(desc="merging", total=total, unit=" merges", file=self.stream, dynamic_ncols=True)

    def close(self) -> None:
        for bar in self.bars:
            bar.close()
        self.bars.clear()


def corpus_sources(patterns: list[str]) -> list[tuple[str, Path | None]]:
    return [source for pattern in patterns
            for source in ([(STDIN_SHOWN, None)] if pattern == STDIN else matches([pattern]))]


def run(args: argparse.Namespace) -> None:
    for number, text in enumerate(args.special):
        if text in args.special[:number]:
            raise UsageError(f"--special {text!r} is given twice")
    # --vocab-size counts the special tokens: the trainer learns the rest.
    learning = args.vocab_size - len(args.special)
    if learning < 1:
        raise UsageError(f"--vocab-size {args.vocab_size} leaves no id to learn beside {len(args.special)} special tokens")
    sources = corpus_sources(args.corpus)
    refuse_overwriting(args.output, sources)
    # The bar redraws in place on a terminal; anywhere else each drawing
    # would stay, so it goes only to a terminal, or where --progress says,
    # and a summary line is written instead.
    progress = args.progress or (not args.quiet and sys.stderr.isatty())
    with contextlib.ExitStack() as stack:
        # Every input is opened before training starts: one that cannot be
        # is named first. Files are read in place, the compressed ones
        # through their decompressor, standard input as it comes.
        corpus: list[str | Path | BinaryIO] = []
        for name, path in sources:
            if path is None:
                corpus.append(cast(BinaryIO, Checked(STDIN_SHOWN, stdin())))
            elif compressed(path):
                corpus.append(cast(BinaryIO, Named(name, stack.enter_context(open_input(path)))))
            else:
                corpus.append(path)
        # The bar is drawn on a stream of its own: standard error is
        # collected while training runs.
        bar_stream = stack.enter_context(os.fdopen(os.dup(2), "w")) if progress else None
        sizes = [path.stat().st_size for _, path in sources if path is not None and not compressed(path)]
        # The trainer reports a refusal on standard error in lines of its
        # own and leaves the model untrained: collected, it becomes the one
        # line below. (The file that collects it is made before the first
        # bar is drawn, which is the sign that training has started.)
        with captured_stderr() as messages:
            shown_progress = Progress(bar_stream, sum(sizes) if len(sizes) == len(sources) else None)
            stack.callback(shown_progress.close)
            started = time.monotonic()
            failed: str | None = None
            model: BPE | None = None
            try:
                model = trained(corpus, learning, args.threads, args.special, shown_progress)
            except RuntimeError as error:
                failed = str(error)
            # A fault that standard input holds fails training; were it not
            # so, it would still be one.
            if model is None or any(isinstance(source, Checked) and source.fault for source in corpus):
                shown_progress.close()
                place, reason = first_fault_in(sources, corpus) or (" ".join(map(shown, args.corpus)), failed)
                raise ToolError(f"{place}: cannot train on it: {reason}")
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
