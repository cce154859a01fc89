"""`varnok vocab`: the model's tokens, a line each.

    varnok vocab model.json > vocab.tsv
    varnok vocab model.json | head -3
"""

import argparse
import sys

from .common import LINE_SAFE, trained
from .options import add_model

SUMMARY = "list the tokens: id, TAB, text (line breaks and backslashes escaped)"


def arguments(sub: argparse.ArgumentParser) -> None:
    add_model(sub)


def run(args: argparse.Namespace) -> None:
    """Each token: its id, a TAB and its text, on a line of its own."""
    tokens = trained(args.model).vocab
    sys.stdout.buffer.write("".join(f"{i}\t{token.translate(LINE_SAFE)}\n" for i, token in enumerate(tokens)).encode())
