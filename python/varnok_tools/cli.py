"""The `varnok` command: train a model, encode and decode lines, show a
model's tokens and what it makes of a text, encode a dataset on Dask,
export a model to Hugging Face.

Exit status 0 on success, 2 on a usage error, 1 on any other failure. A
problem with a file the user gave is one line on standard error that names
the file, without a traceback. Files are written whole or not at all: a
model or tokenizer under a temporary name renamed at the end, which an
interruption (Ctrl-C) removes."""

import argparse
import collections
import contextlib
import io
import json
import os
import re
import reprlib
import shutil
import sys
import tempfile
from collections.abc import Callable, Iterator
from importlib.metadata import version
from pathlib import Path
from typing import Any, BinaryIO

from varnok_api import BPE

from .console import captured_stderr, silenced_stderr, silenced_stdout
from .encoder import Encoder
from .errors import ToolError
from .hf import SPACE_MARKER, HFExportError, export_hf
from .inputs import expand
from .model_file import load_model, save_model

STDIN = "<stdin>"
# About how many bytes of lines `varnok encode` hands the Encoder at once.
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


@contextlib.contextmanager
def opened(name: str) -> Iterator[BinaryIO]:
    if name == STDIN:
        if sys.stdin is None:  # closed by the caller (<&-)
            raise ToolError(f"{STDIN}: closed")
        yield sys.stdin.buffer
    else:
        with open(name, "rb") as f:
            yield f


def lines(files: list[str]) -> Iterator[tuple[str, int, bytes]]:
    """(file name, line number from 1, line without its LF or CR LF) of each
    line of the files in turn, standard input when there are none."""
    for name in files or [STDIN]:
        with opened(name) as f:
            for number, raw in enumerate(f, 1):
                yield name, number, raw.removesuffix(b"\n").removesuffix(b"\r")


@contextlib.contextmanager
def module_path(files: list[Path], output: str) -> Iterator[str]:
    """A path from which the module reads the files joined by a line break,
    so that no word spans two of them: the file itself when there is one;
    else a temporary copy of them all beside the output, removed whatever
    happens. The path is /dev/fd/N of the file opened here, in ASCII: the
    module takes a name as a str that UTF-8 can encode, and a name that is
    not UTF-8 comes to Python as a str with lone surrogates."""
    if len(files) == 1:
        with open(files[0], "rb") as f:
            yield f"/dev/fd/{f.fileno()}"
        return
    try:
        joined = tempfile.NamedTemporaryFile(dir=Path(output).parent, prefix=".varnok-corpus-", suffix=".tmp")
    except OSError as error:
        raise ToolError(f"{output}: {error.strerror}") from None
    with joined:
        for number, path in enumerate(files):
            joined.write(b"\n" if number else b"")
            with open(path, "rb") as f:
                shutil.copyfileobj(f, joined, 1 << 20)
        joined.flush()
        yield f"/dev/fd/{joined.fileno()}"


def train(args: argparse.Namespace) -> None:
    files = expand(args.corpus)
    corpus = " ".join(args.corpus)
    model = BPE(args.vocab_size)
    # The module reports a refusal on standard error in lines of its own and
    # leaves the model untrained: collected, it becomes the one line below.
    quiet = silenced_stdout() if args.quiet else contextlib.nullcontext()
    with module_path(files, args.output) as path, captured_stderr() as messages, quiet:
        try:
            model.train_fromfile(path, 0)
        except RuntimeError as error:
            raise ToolError(f"{corpus}: cannot train on it: {error}") from None
    said = " ".join(messages[0].split())
    if not model.vocab:
        raise ToolError(f"{corpus}: no model learnt: {said or 'the corpus holds no character'}")
    sys.stderr.write(messages[0])
    save_model(model, args.output)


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
        except UnicodeDecodeError as error:
            raise ToolError(f"{name}:{number}: not UTF-8: {error.reason}") from None
        try:
            ids = model.encode(text) if text else []
        except (RuntimeError, IndexError) as error:
            raise ToolError(f"{name}:{number}: cannot encode: {error}") from None
        yield raw, text, ids


def line_blocks(f: BinaryIO) -> Iterator[bytes]:
    """The bytes of f in blocks of whole lines, about BLOCK bytes each, or
    what a pipe holds so far: each block is taken as soon as it is there."""
    read = getattr(f, "read1", f.read)  # read1: what is there, up to BLOCK bytes
    while block := read(BLOCK):
        if not block.endswith(b"\n"):
            block += f.readline()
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
            for block in line_blocks(f):
                texts, failure = [], None
                for raw in block.split(b"\n")[:block.count(b"\n") + (not block.endswith(b"\n"))]:
                    try:
                        texts.append(raw.removesuffix(b"\r").decode("utf-8"))
                    except UnicodeDecodeError as error:
                        failure = f"not UTF-8: {error.reason}"
                        break
                try:
                    ids = encoder.encode_batch(texts, args.threads)
                except (RuntimeError, IndexError) as error:
                    index = getattr(error, "index", None)
                    if index is None:
                        raise
                    texts, failure = texts[:index], "cannot encode: " + str(error).split(": ", 1)[1]
                    ids = encoder.encode_batch(texts, args.threads)
                out.write("".join(" ".join(map(table.__getitem__, line)) + "\n" for line in ids).encode())
                if failure:
                    raise ToolError(f"{name}:{number + len(texts) + 1}: {failure}")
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


def dropped_by(model: BPE) -> Callable[[str], list[str]]:
    """A function giving the characters of a text that encode drops, in
    order: those whose symbol (the low 16 bits of the code point, the marker
    for a SPACE) is no token. A character class of the known characters of
    the first 65,536 finds the others at the speed of the regular expression
    engine; those beyond, which it finds too, are looked up by their symbol."""
    known = {c for c in model.token_to_id if len(c) == 1 and ord(c) <= 0xFFFF} - {" "}
    if SPACE_MARKER in known:
        known.add(" ")
    others = re.compile(f"[^{''.join(map(re.escape, sorted(known)))}]" if known else "(?s).")

    def dropped(text: str) -> list[str]:
        return [c for c in others.findall(text) if ord(c) <= 0xFFFF or chr(ord(c) & 0xFFFF) not in known]

    return dropped


def ratio(part: int, whole: int) -> float | None:
    return part / whole if whole else None


def measure(model: BPE, files: list[str], top: int) -> dict[str, Any]:
    """What the model makes of the lines of the files (their text, line ends
    left out, as encode reads them), in one pass that holds a line at a time."""
    dropped = dropped_by(model)
    counts = collections.Counter({"lines": 0, "bytes": 0, "characters": 0, "words": 0, "tokens": 0})
    drops: collections.Counter[str] = collections.Counter()
    with silenced_stderr():
        for raw, text, ids in encoded(model, files):
            # Words as training splits them: at TAB, LF, CR and SPACE.
            parts = text.replace("\t", " ").replace("\r", " ").split(" ")
            counts.update(lines=1, bytes=len(raw), characters=len(text), words=len(parts) - parts.count(""),
                          tokens=len(ids))
            drops.update(dropped(text))
    dropped_total = drops.total()
    return {**counts, "bytes_per_token": ratio(counts["bytes"], counts["tokens"]),
            "tokens_per_word": ratio(counts["tokens"], counts["words"]),
            "dropped": {"characters": dropped_total, "share": ratio(dropped_total, counts["characters"]),
                        "distinct": len(drops),
                        "most_frequent": [{"code_point": f"U+{ord(c):04X}", "character": c, "count": n}
                                          for c, n in drops.most_common(top)]}}


def stats(args: argparse.Namespace) -> None:
    figures = measure(trained(args.model), args.files, args.top)
    if args.json:
        print(json.dumps(figures, ensure_ascii=False))
        return
    dropped = figures["dropped"]
    for key in ("lines", "bytes", "characters", "words", "tokens"):
        print(f"{key:<20}{figures[key]:,}")
    for key in ("bytes_per_token", "tokens_per_word"):
        print(f"{key.replace('_', ' '):<20}" + ("-" if figures[key] is None else f"{figures[key]:.2f}"))
    share = "" if dropped["share"] is None else f" ({dropped['share']:.2%} of the characters)"
    print(f"{'dropped characters':<20}{dropped['characters']:,}{share}, {dropped['distinct']:,} distinct")
    for drop in dropped["most_frequent"]:
        c = drop["character"]
        shown = c if c.isprintable() else c.encode("unicode_escape").decode()
        print(f"  {drop['code_point']:<10}{shown:<8}{drop['count']:,}")


def encode_dataset(args: argparse.Namespace) -> None:
    try:
        from .dataset import encode_dataset
        if args.scheduler:
            import distributed  # noqa: F401
    except ImportError as error:
        raise ToolError(f"needs {error.name} ({error}): pip install 'varnok_api[dataset]'") from None
    encode_dataset(args.model, args.inputs, args.out, args.scheduler, args.threads, args.field)


def export(args: argparse.Namespace) -> None:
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
        sub.set_defaults(run=run)
        return sub

    model_help = "a model saved by `varnok train` or save_model"
    files_help = "input files, read in turn (default: standard input)"
    sub = command("train", train, "learn a model from UTF-8 text files and save it")
    sub.add_argument("corpus", metavar="CORPUS", nargs="+",
                     help="the training text: files or globs, trained on as if joined by a line break")
    sub.add_argument("--vocab-size", metavar="N", type=vocab_size, required=True,
                     help=f"tokens to learn, at most {MAX_VOCAB_SIZE}")
    sub.add_argument("-o", "--output", metavar="MODEL.json", required=True,
                     help="where the model goes, written only when training succeeded")
    sub.add_argument("-q", "--quiet", action="store_true", help="without the progress lines")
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
                     help="text file (one document per line) or JSON Lines (.jsonl, .ndjson); globs allowed")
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
    # A standard stream that the caller closed (>&-, 2>&-) is None here, and
    # the first file opened would take its descriptor, to which the module
    # writes: without standard error, what would go there is dropped; without
    # standard output, no command runs.
    if sys.stderr is None:
        os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
        sys.stderr = open(2, "w", closefd=False)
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
        return fail(args.command, "standard output is closed")
    try:
        args.run(args)
        sys.stdout.flush()
    except ToolError as error:
        return fail(args.command, str(error))
    except OSError as error:
        if isinstance(error, BrokenPipeError):  # the reader went away: nothing more to say
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            return 1
        return fail(args.command, f"{error.filename}: {error.strerror}" if error.filename else str(error))
    except KeyboardInterrupt:
        return fail(args.command, "interrupted")
    return 0


def fail(command: str, message: str) -> int:
    print(f"varnok {command}: {message}", file=sys.stderr)
    return 1
