"""`varnok vocab`: the model's tokens, a line each, then its special tokens.

    varnok vocab model.json > vocab.tsv
    varnok vocab model.json | head -3
    varnok vocab --special model.json
"""

import argparse
import sys

from .common import LINE_SAFE, trained_with_specials
from .options import add_model

SUMMARY = "list the tokens: id, TAB, text (line breaks and backslashes escaped)"


def arguments(sub: argparse.ArgumentParser) -> None:
    add_model(sub)
    sub.add_argument("--special", action="store_true", help="the special tokens only")


def run(args: argparse.Namespace) -> None:
    """Each token, then each special token: its id, a TAB and its text, on
    a line of its own."""
    model, specials = trained_with_specials(args.model)
    tokens = [] if args.special else list(enumerate(model.vocab))
    tokens += [(token_id, text) for text, token_id in specials.items()]
    sys.stdout.buffer.write("".join(f"{i}\t{text.translate(LINE_SAFE)}\n" for i, text in tokens).encode())
