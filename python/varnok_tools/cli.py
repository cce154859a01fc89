"""The `varnok` command: train a model, encode and decode lines, encode a
dataset on Dask, export a model to Hugging Face.

Exit status 0 on success, 2 on a usage error, 1 on any other failure. A
problem with a file the user gave is one line on standard error that names
the file, without a traceback. Files are written whole or not at all: a
model or tokenizer under a temporary name renamed at the end, which an
interruption (Ctrl-C) removes."""

import argparse
import contextlib
import os
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import BinaryIO

from varnok_api import BPE

from .console import captured_stderr, silenced_stderr, silenced_stdout
from .errors import ToolError
from .hf import SPACE_MARKER, HFExportError, export_hf
from .model_file import load_model, save_model

STDIN = "<stdin>"


def positive(text: str) -> int:
    if not (text.isascii() and text.isdigit()) or int(text) < 1:
        raise argparse.ArgumentTypeError(f"not a positive number: {text!r}")
    return int(text)


@contextlib.contextmanager
def opened(name: str) -> Iterator[BinaryIO]:
    if name == STDIN:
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


def train(args: argparse.Namespace) -> None:
    corpus = Path(args.corpus)
    if not corpus.is_file():
        raise ToolError(f"{corpus}: {'not a file' if corpus.exists() else 'no such file'}")
    model = BPE(args.vocab_size)
    # The module reports a refusal on standard error in lines of its own and
    # leaves the model untrained: collected, it becomes the one line below.
    quiet = silenced_stdout() if args.quiet else contextlib.nullcontext()
    with captured_stderr() as messages, quiet:
        try:
            model.train_fromfile(str(corpus), 0)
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


def encode(args: argparse.Namespace) -> None:
    model = trained(args.model)
    out = sys.stdout.buffer
    # encode reports a line with no known character on standard error; its
    # output line is empty, which says that already.
    with silenced_stderr():
        for name, number, raw in lines(args.files):
            try:
                text = raw.decode("utf-8")
            except UnicodeDecodeError as error:
                raise ToolError(f"{name}:{number}: not UTF-8: {error.reason}") from None
            try:
                ids = model.encode(text) if text else []
            except (RuntimeError, IndexError) as error:
                raise ToolError(f"{name}:{number}: cannot encode: {error}") from None
            out.write(" ".join(map(str, ids)).encode() + b"\n")


def decode(args: argparse.Namespace) -> None:
    """Each line of ids back to the text: the tokens' texts joined, each
    marker a space again."""
    vocab = trained(args.model).vocab
    out = sys.stdout.buffer
    for name, number, raw in lines(args.files):
        ids = []
        for field in raw.split():
            if not field.isdigit() or int(field) >= len(vocab):
                raise ToolError(f"{name}:{number}: {field.decode(errors='replace')!r} is not a token id "
                                f"(the model has {len(vocab)} tokens)")
            ids.append(int(field))
        out.write("".join(vocab[i] for i in ids).replace(SPACE_MARKER, " ").encode() + b"\n")


def encode_dataset(args: argparse.Namespace) -> None:
    try:
        from .dataset import encode_dataset
    except ImportError as error:
        raise ToolError(f"needs Dask ({error}): pip install 'varnok_api[dataset]'") from None
    encode_dataset(args.model, args.inputs, args.out, args.scheduler, args.workers, args.field)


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
    commands = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def command(name: str, run: object, summary: str) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=summary, description=summary)
        sub.set_defaults(run=run)
        return sub

    model_help = "a model saved by `varnok train` or save_model"
    files_help = "input files, read in turn (default: standard input)"
    sub = command("train", train, "learn a model from a UTF-8 text file and save it")
    sub.add_argument("corpus", metavar="CORPUS", help="the training text")
    sub.add_argument("--vocab-size", metavar="N", type=positive, required=True, help="tokens to learn, at most 65535")
    sub.add_argument("-o", "--output", metavar="MODEL.json", required=True,
                     help="where the model goes, written only when training succeeded")
    sub.add_argument("-q", "--quiet", action="store_true", help="without the progress lines")
    sub = command("encode", encode, "encode each line into its token ids, separated by spaces")
    sub.add_argument("model", metavar="MODEL.json", help=model_help)
    sub.add_argument("files", metavar="FILE", nargs="*", help=files_help)
    sub = command("decode", decode, "turn each line of token ids back into the text")
    sub.add_argument("model", metavar="MODEL.json", help=model_help)
    sub.add_argument("files", metavar="FILE", nargs="*", help=files_help)
    sub = command("encode-dataset", encode_dataset,
                  "encode a dataset of documents into .npy files on a Dask cluster")
    sub.add_argument("model", metavar="MODEL.json", help=model_help)
    sub.add_argument("inputs", metavar="INPUT", nargs="+",
                     help="text file (one document per line) or JSON Lines (.jsonl, .ndjson); globs allowed")
    sub.add_argument("--out", metavar="DIR", type=Path, required=True, help="output folder")
    sub.add_argument("--scheduler", metavar="ADDRESS", help="an existing cluster's scheduler, e.g. tcp://host:8786")
    sub.add_argument("--workers", metavar="N", type=positive,
                     help="worker processes of the local cluster (default: one per core)")
    sub.add_argument("--field", metavar="NAME", default="text", help="the text field of JSON Lines records")
    sub = command("export-hf", export, "write a model as a Hugging Face tokenizer.json")
    sub.add_argument("model", metavar="MODEL.json", help=model_help)
    sub.add_argument("-o", "--output", metavar="tokenizer.json", required=True, help="the file to write")
    return p


def main(argv: list[str] | None = None) -> int:
    p = parser()
    args = p.parse_args(argv)
    if args.command == "encode-dataset" and args.scheduler and args.workers:
        p.error("--workers applies to the local cluster only, not with --scheduler")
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
