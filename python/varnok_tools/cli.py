"""The `varnok` command: train a model, encode and decode lines, show a
model's tokens and what it makes of a text, encode a dataset on Dask,
export a model to Hugging Face.

Exit status 0 on success, 2 on a usage error, 1 on any other failure, 141
when the reader of standard output went away (as for a command that SIGPIPE
ends). A problem with a file the user gave is one line on standard error
that names the file, without a traceback. Files are written as outputs.py
says: a regular file whole or not at all, under a temporary name renamed at
the end, which an interruption (Ctrl-C) removes; a link through to its
target; a device or FIFO directly. "-" names standard input."""

import argparse
import collections
import contextlib
import errno
import io
import json
import os
import re
import reprlib
import select
import signal
import sys
import tempfile
import time
from collections.abc import Callable, Iterator
from importlib.metadata import version
from pathlib import Path
from typing import Any, BinaryIO

from varnok_api import BPE

from .characters import first_fault, line_fault, text_fault
from .console import captured_stderr, silenced_stderr, silenced_stdout
from .encoder import Encoder
from .errors import ToolError
from .hf import SPACE_MARKER, HFExportError, export_hf
from .inputs import compressed, matches, open_input, read_errors_named, read_lines
from .model_file import load_model, save_model
from .outputs import same_file

# Standard input: its name on the command line, and in messages.
STDIN, STDIN_SHOWN = "-", "<stdin>"
# About how many bytes `varnok encode` hands the Encoder at once, in whole
# lines, and train copies its inputs in.
BLOCK = 1 << 20
# Token ids are 16-bit and 0xFFFF names no token: the trainer refuses more.
MAX_VOCAB_SIZE = 0xFFFF
# The backslash and the characters at which str.splitlines ends a line,
# written as Python escapes them, so that a token's text stays on its line.
LINE_SAFE = str.maketrans({c: c.encode("unicode_escape").decode() for c in "\\\n\r\v\f\x1c\x1d\x1e\x85\u2028\u2029"})


def positive(text: str) -> int:
    if not (text.isascii() and text.isdigit()) or int(text) < 1:
        raise argparse.ArgumentTypeError(f"not a positive number: {text!r}")
    return int(text)


def vocab_size(text: str) -> int:
    size = positive(text)
    if size > MAX_VOCAB_SIZE:
        raise argparse.ArgumentTypeError(f"more than {MAX_VOCAB_SIZE}, the most tokens a model holds: {text!r}")
    return size


def scheduler_address(text: str) -> str:
    """An address of a scheduler that Dask can connect to from here: a
    scheme it knows, a host and a port. Without Dask the address is left to
    encode-dataset, which names the extra to install."""
    try:
        from distributed.comm.addressing import get_address_host_port
    except ImportError:
        return text
    try:
        get_address_host_port(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(f"not a scheduler's address: {error}") from None
    return text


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
def corpus(sources: list[tuple[str, Path | None]]) -> Iterator[Corpus]:
    """The inputs (name, path; None for standard input) joined by a line
    break, so that no word spans two of them. One uncompressed file is read
    in place. Otherwise they are copied into a temporary file whose name is
    removed at once, in the temporary folder (TMPDIR, else /tmp): the kernel
    frees it however the process ends, SIGKILL included, and nothing is
    left to clean up."""
    if len(sources) == 1 and (path := sources[0][1]) is not None and not compressed(path):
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
                while True:
                    with read_errors_named(name):
                        block = source.read(BLOCK)
                    if not block:
                        break
                    copied(joined, block, folder)
                spans.append((name, start, joined.tell()))
        joined.flush()
        yield Corpus(joined, spans)


def copied(joined: BinaryIO, data: bytes, folder: str) -> None:
    try:
        joined.write(data)
    except OSError as error:
        raise ToolError(f"{folder}: {error.strerror} (copying the corpus there to train on it; "
                        "TMPDIR names another folder)") from None


def corpus_sources(patterns: list[str]) -> list[tuple[str, Path | None]]:
    return [source for pattern in patterns
            for source in ([(STDIN_SHOWN, None)] if pattern == STDIN else matches([pattern]))]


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


def train(args: argparse.Namespace) -> None:
    sources = corpus_sources(args.corpus)
    refuse_overwriting(args.output, sources)
    model = BPE(args.vocab_size)
    # The module's progress lines redraw in place on a terminal; anywhere
    # else each would stay, one a merge, so they go only to a terminal, or
    # where --progress says, and a summary line is written instead.
    progress = args.progress or (not args.quiet and sys.stdout.isatty())
    # The module reports a refusal on standard error in lines of its own and
    # leaves the model untrained: collected, it becomes the one line below.
    silence = contextlib.nullcontext() if progress else silenced_stdout()
    with corpus(sources) as text, captured_stderr() as messages:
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
    save_model(model, args.output)
    learnt = len(model.vocab)
    if not (progress or args.quiet):
        print(f"learnt {learnt} tokens in {seconds:.2f} s")
    if learnt < args.vocab_size:
        print(f"varnok train: learnt {learnt} of {args.vocab_size} tokens: the corpus has no more pairs",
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


def trained(path: str) -> BPE:
    model = load_model(path)
    if not model.vocab:
        raise ToolError(f"{path}: the model is not trained: its vocab is empty")
    return model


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


def encode(args: argparse.Namespace) -> None:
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


def token_ids(line: bytes, tokens: int) -> list[int]:
    """The ids of a line of decimal numbers separated by whitespace; the
    first field that is no id of a model of that many tokens raises
    ToolError naming it."""
    ids = []
    for field in line.split():
        digits = field.lstrip(b"0") or b"0"
        # Past five digits a number names no token, and int() may refuse it.
        if not (field.isdigit() and len(digits) <= 5 and int(digits) < tokens):
            raise ToolError(f"{reprlib.repr(field.decode(errors='replace'))} is not a token id "
                            f"(the model has {tokens} tokens)")
        ids.append(int(digits))
    return ids


def decode(args: argparse.Namespace) -> None:
    """Each line of ids back to the text: the tokens' texts joined, each
    marker a space again."""
    vocab = trained(args.model).vocab
    out = sys.stdout.buffer
    for name, number, raw in lines(args.files):
        try:
            ids = token_ids(raw, len(vocab))
        except ToolError as error:
            raise ToolError(f"{name}:{number}: {error}") from None
        out.write("".join(vocab[i] for i in ids).replace(SPACE_MARKER, " ").encode() + b"\n")


def vocab(args: argparse.Namespace) -> None:
    """Each token: its id, a TAB and its text, on a line of its own."""
    tokens = trained(args.model).vocab
    sys.stdout.buffer.write("".join(f"{i}\t{token.translate(LINE_SAFE)}\n" for i, token in enumerate(tokens)).encode())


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


def measure(model: BPE, files: list[str], top: int) -> dict[str, Any]:
    """What the model makes of the lines of the files (their text, line ends
    left out, as encode reads them), in one pass that holds a line at a time."""
    sorted_out = sorted_out_by(model)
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

    def category(characters: collections.Counter[str], **more: Callable[[str], str]) -> dict[str, Any]:
        return {"characters": characters.total(), "share": ratio(characters.total(), counts["characters"]),
                "distinct": len(characters),
                "most_frequent": [{"code_point": f"U+{ord(c):04X}", "character": c,
                                   **{key: give(c) for key, give in more.items()}, "count": n}
                                  for c, n in characters.most_common(top)]}

    return {**counts, "bytes_per_token": ratio(counts["bytes"], counts["tokens"]),
            "tokens_per_word": ratio(counts["tokens"], counts["words"]), "dropped": category(drops),
            "folded": category(folds, became=lambda c: f"U+{ord(c) & 0xFFFF:04X}")}


def stats(args: argparse.Namespace) -> None:
    figures = measure(trained(args.model), args.files, args.top)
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


def encode_dataset(args: argparse.Namespace) -> None:
    try:
        from .dataset import encode_dataset
        if args.scheduler:
            import distributed  # noqa: F401
    except ImportError as error:
        raise ToolError(f"needs {error.name} ({error}): pip install 'varnok_api[dataset]'") from None
    encode_dataset(args.model, args.inputs, args.out, args.scheduler, args.threads, args.field)


def export(args: argparse.Namespace) -> None:
    refuse_overwriting(args.output, [(args.model, Path(args.model))])
    model = trained(args.model)
    try:
        export_hf(model, args.output)
    except ImportError as error:
        raise ToolError(str(error)) from None
    except HFExportError as error:
        raise ToolError(f"{args.model}: cannot be exported: {error}") from None


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="varnok", description=(__doc__ or "").split("\n\n")[0])
    p.add_argument("--version", action="version", version=f"%(prog)s {version('varnok_api')}")
    commands = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name: str, run: object, summary: str) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=summary, description=summary)
        sub.set_defaults(run=run, parser=sub)
        return sub

    model_help = "a model saved by `varnok train` or save_model"
    files_help = ("input files, read in turn; - or none: standard input; "
                  "a name ending in .gz, .bz2 or .xz is decompressed")
    sub = command("train", train, "learn a model from UTF-8 text files and save it")
    sub.add_argument("corpus", metavar="CORPUS", nargs="+",
                     help="the training text: files or globs (- for standard input, .gz, .bz2 and .xz "
                          "decompressed), trained on as if joined by a line break")
    sub.add_argument("--vocab-size", metavar="N", type=vocab_size, required=True,
                     help=f"tokens to learn, at most {MAX_VOCAB_SIZE}")
    sub.add_argument("-o", "--output", metavar="MODEL.json", required=True,
                     help="where the model goes, written only when training succeeded")
    shown_lines = sub.add_mutually_exclusive_group()
    shown_lines.add_argument("--progress", action="store_true",
                             help="the progress lines even where standard output is no terminal")
    shown_lines.add_argument("-q", "--quiet", action="store_true",
                             help="neither the progress lines nor the summary line")
    sub = command("encode", encode, "encode each line into its token ids, separated by spaces")
    sub.add_argument("model", metavar="MODEL.json", help=model_help)
    sub.add_argument("files", metavar="FILE", nargs="*", help=files_help)
    sub.add_argument("--tokens", action="store_true",
                     help="the tokens' texts instead of their ids, line breaks and backslashes escaped")
    sub.add_argument("--threads", metavar="N", type=positive,
                     help="threads that encode (default: every core this process may use)")
    sub = command("decode", decode, "turn each line of token ids back into the text")
    sub.add_argument("model", metavar="MODEL.json", help=model_help)
    sub.add_argument("files", metavar="FILE", nargs="*", help=files_help)
    sub = command("vocab", vocab, "list the tokens: id, TAB, text (line breaks and backslashes escaped)")
    sub.add_argument("model", metavar="MODEL.json", help=model_help)
    sub = command("stats", stats, "report what the model makes of a text: sizes, ratios, the characters it drops")
    sub.add_argument("model", metavar="MODEL.json", help=model_help)
    sub.add_argument("files", metavar="FILE", nargs="*", help=files_help)
    sub.add_argument("--json", action="store_true", help="the same figures as one JSON object")
    sub.add_argument("--top", metavar="N", type=positive, default=10,
                     help="the most frequent dropped characters to show (default: 10)")
    sub = command("encode-dataset", encode_dataset,
                  "encode a dataset of documents into .npy files, on every core or on a Dask cluster")
    sub.add_argument("model", metavar="MODEL.json", help=model_help)
    sub.add_argument("inputs", metavar="INPUT", nargs="+",
                     help="text file (one document per line) or JSON Lines (.jsonl, .ndjson), "
                          "not compressed; globs allowed")
    sub.add_argument("--out", metavar="DIR", type=Path, required=True, help="output folder")
    sub.add_argument("--scheduler", metavar="ADDRESS", type=scheduler_address,
                     help="an existing cluster's scheduler, e.g. tcp://host:8786")
    sub.add_argument("--threads", "--workers", metavar="N", type=positive,
                     help="threads of the run in this process (default: every core it may use)")
    sub.add_argument("--field", metavar="NAME", default="text", help="the text field of JSON Lines records")
    sub = command("export-hf", export, "write a model as a Hugging Face tokenizer.json")
    sub.add_argument("model", metavar="MODEL.json", help=model_help)
    sub.add_argument("-o", "--output", metavar="tokenizer.json", required=True, help="the file to write")
    return p


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    try:
        return run(argv)
    except KeyboardInterrupt:
        # Before the command line was parsed (encode-dataset imports Dask
        # to check a scheduler's address): the command as the user named it.
        return fail(next((arg for arg in argv if not arg.startswith("-")), ""), "interrupted")


def run(argv: list[str]) -> int:
    # A standard stream that the caller closed (>&-, 2>&-) is None here, and
    # the first file opened would take its descriptor, to which the module
    # writes: without standard error, what would go there is dropped; without
    # standard output, only the commands that write nothing there run.
    if sys.stderr is None:
        sys.stderr = devnull_on(2)
    # A file name that is not UTF-8 reaches Python with lone surrogates in
    # it; printed, on standard output as in a message on standard error, it
    # is the bytes it came from, the name the user typed. (Every other text
    # in a message that could hold a surrogate is shown by repr, escaped.)
    for stream in (sys.stdout, sys.stderr):
        if isinstance(stream, io.TextIOWrapper):
            stream.reconfigure(errors="surrogateescape")
    p = parser()
    args = p.parse_args(argv)
    if args.command == "encode-dataset" and args.scheduler and args.threads:
        p.error("--threads applies to a run in this process only, not with --scheduler")
    if sys.stdout is None:
        if not (args.command == "export-hf" or args.command == "train" and args.quiet):
            return fail(args.command, "standard output is closed")
        sys.stdout = devnull_on(1)
    try:
        args.run(args)
        sys.stdout.flush()
    except UsageError as error:
        args.parser.error(str(error))
    except ToolError as error:
        return fail(args.command, str(error))
    except BrokenPipeError:
        # The reader of standard output went away (| head): nothing more to
        # say, and nothing for Python to flush at exit. The status is the
        # one that a command ended by SIGPIPE has in the shell.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 128 + signal.SIGPIPE
    except OSError as error:
        # Every read names its file; an error without a name comes from a
        # write to standard output (/dev/full, a disk that is full).
        if error.filename:
            return fail(args.command, f"{error.filename}: {error.strerror}")
        return fail(args.command, f"standard output: {error.strerror}" if error.errno else str(error))
    except KeyboardInterrupt:
        return fail(args.command, "interrupted")
    return 0


def devnull_on(fd: int) -> io.TextIOWrapper:
    """os.devnull on the file descriptor, as a text stream."""
    os.dup2(os.open(os.devnull, os.O_WRONLY), fd)
    return open(fd, "w", closefd=False)


def fail(command: str, message: str) -> int:
    print(f"varnok {command}: {message}", file=sys.stderr)
    return 1
