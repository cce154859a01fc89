"""The `varnok` command: train a model, encode and decode lines, show a
model's tokens and what it makes of a text, encode a dataset on Dask,
export a model to Hugging Face.

Exit status 0 on success, 2 on a usage error, 1 on any other failure, 141
when the reader of standard output went away (as for a command that SIGPIPE
ends). A problem with a file the user gave is one line on standard error
that names the file, without a traceback. Files are written as outputs.py
says: a regular file whole or not at all, under a temporary name renamed at
the end, which an interruption (Ctrl-C) removes; a link through to its
target; a device or FIFO directly. "-" names standard input.

This file holds the parser, which takes each command's options from the
command's own file, and the run: standard streams, errors and exit status."""

import argparse
import contextlib
import io
import os
import signal
import sys
from typing import Protocol

from ..errors import ToolError
from . import decode, encode, encode_dataset, export_hf, stats, train, vocab
from .common import UsageError


class Command(Protocol):
    """What the file of a command gives: its line of help, its arguments
    and what runs it."""

    @property
    def SUMMARY(self) -> str: ...

    def arguments(self, sub: argparse.ArgumentParser) -> None: ...

    def run(self, args: argparse.Namespace) -> None: ...


# Each command by its name, in the order of the help.
COMMANDS: dict[str, Command] = {"train": train, "encode": encode, "decode": decode, "vocab": vocab,
                               "stats": stats, "encode-dataset": encode_dataset, "export-hf": export_hf}


class VersionAction(argparse.Action):
    """--version: as argparse's own, with the version looked up only when
    asked for: importlib.metadata takes a fifth of the command's start."""

    def __init__(self, option_strings: list[str], dest: str) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS,
                         help="show program's version number and exit")

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: object,
                 option_string: str | None = None) -> None:
        from importlib.metadata import version

        # Written as argparse writes its own: to standard error when standard
        # output is closed, and a stream that cannot take it is no error.
        with contextlib.suppress(AttributeError, OSError):
            (sys.stdout or sys.stderr).write(f"{parser.prog} {version('varnok_api')}\n")
        parser.exit()


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="varnok", description=(__doc__ or "").split("\n\n")[0])
    p.add_argument("--version", action=VersionAction)
    commands = p.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for name, command in COMMANDS.items():
        sub = commands.add_parser(name, help=command.SUMMARY, description=command.SUMMARY)
        sub.set_defaults(run=command.run, parser=sub)
        command.arguments(sub)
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
