"""The options that several commands take, each declared once here: the
model, the input files, the type of a positive number, and the choices of
what becomes of special tokens' texts."""

import argparse

MODEL_HELP = "a model saved by `varnok train` or save_model"
FILES_HELP = ("input files, read in turn; - or none: standard input; "
              "a name ending in .gz, .bz2 or .xz is decompressed")


def positive(text: str) -> int:
    if not (text.isascii() and text.isdigit()) or int(text) < 1:
        raise argparse.ArgumentTypeError(f"not a positive number: {text!r}")
    return int(text)


def special_text(text: str) -> str:
    """A special token's text as an option gives it: not empty, and UTF-8
    (an argument that is not reaches Python with lone surrogates)."""
    if not text:
        raise argparse.ArgumentTypeError("a special token's text is empty")
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise argparse.ArgumentTypeError(f"not UTF-8: {text!r}") from None
    return text


def add_model(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("model", metavar="MODEL.json", help=MODEL_HELP)


def add_files(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", metavar="FILE", nargs="*", help=FILES_HELP)


def add_special_choices(parser: argparse.ArgumentParser, ends: bool = False) -> None:
    """--allowed-special and --disallowed-special, and with ends --prepend
    and --append, which specials.special_choices checks against a model."""
    parser.add_argument("--allowed-special", metavar="TEXT", type=special_text, action="append", default=[],
                        help="encode this special token's text as its id (repeatable; all: every one)")
    parser.add_argument("--disallowed-special", choices=("all", "none"), default="all",
                        help="all (the default): a special token's text that is not allowed fails its line; "
                             "none: it is ordinary text")
    if ends:
        for option, where in (("--prepend", "starts"), ("--append", "ends")):
            parser.add_argument(option, metavar="TEXT", type=special_text,
                                help=f"a special token whose id {where} every document")

