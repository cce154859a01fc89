"""`varnok decode`: each line of token ids back into the text, a special
token's id as its text.

    varnok decode model.json notes.ids
    varnok encode model.json notes.txt | varnok decode model.json
    echo "12 7 0300" | varnok decode model.json
"""

import argparse
import reprlib
import sys

from ..errors import ToolError
from ..hf import SPACE_MARKER
from .common import lines, trained_with_specials
from .options import add_files, add_model

SUMMARY = "turn each line of token ids back into the text"


def arguments(sub: argparse.ArgumentParser) -> None:
    add_model(sub)
    add_files(sub)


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


def run(args: argparse.Namespace) -> None:
    """Each line of ids back to the text: the tokens' texts joined, each
    marker a space again, and each special token's text as it is."""
    model, specials = trained_with_specials(args.model)
    texts = [token.replace(SPACE_MARKER, " ").encode() for token in model.vocab] + [t.encode() for t in specials]
    out = sys.stdout.buffer
    for name, number, raw in lines(args.files):
        try:
            ids = token_ids(raw, len(texts))
        except ToolError as error:
            raise ToolError(f"{name}:{number}: {error}") from None
        out.write(b"".join(map(texts.__getitem__, ids)) + b"\n")
