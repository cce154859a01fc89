"""The options that several commands take, each declared once here: the
model, the input files, and the type of a positive number."""

import argparse

MODEL_HELP = "a model saved by `varnok train` or save_model"
FILES_HELP = ("input files, read in turn; - or none: standard input; "
              "a name ending in .gz, .bz2 or .xz is decompressed")


def positive(text: str) -> int:
    if not (text.isascii() and text.isdigit()) or int(text) < 1:
        raise argparse.ArgumentTypeError(f"not a positive number: {text!r}")
    return int(text)


def add_model(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("model", metavar="MODEL.json", help=MODEL_HELP)


def add_files(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", metavar="FILE", nargs="*", help=FILES_HELP)
