"""`varnok encode-dataset`: a dataset of documents into .npy files of ids
(varnok_tools.dataset has the details).

    varnok encode-dataset model.json 'books/*.txt' --out encoded
    varnok encode-dataset model.json data.jsonl --field body --out encoded --threads 2
    varnok encode-dataset model.json 'shards/**/*.jsonl' --out encoded --scheduler tcp://host:8786
    varnok encode-dataset model.json docs.txt --out encoded --allowed-special all --append '<|endoftext|>'
"""

import argparse
from pathlib import Path

from ..errors import ToolError
from .options import add_model, add_special_choices, positive

SUMMARY = "encode a dataset of documents into .npy files, on every core or on a Dask cluster"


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


def arguments(sub: argparse.ArgumentParser) -> None:
    add_model(sub)
    sub.add_argument("inputs", metavar="INPUT", nargs="+",
                     help="text file (one document per line) or JSON Lines (.jsonl, .ndjson), "
                          "not compressed; globs allowed")
    sub.add_argument("--out", metavar="DIR", type=Path, required=True, help="output folder")
    sub.add_argument("--scheduler", metavar="ADDRESS", type=scheduler_address,
                     help="an existing cluster's scheduler, e.g. tcp://host:8786")
    sub.add_argument("--threads", "--workers", metavar="N", type=positive,
                     help="threads of the run in this process (default: every core it may use)")
    sub.add_argument("--field", metavar="NAME", default="text", help="the text field of JSON Lines records")
    add_special_choices(sub, ends=True)


def run(args: argparse.Namespace) -> None:
    try:
        from ..dataset import encode_dataset
        if args.scheduler:
            import distributed  # noqa: F401
    except ImportError as error:
        raise ToolError(f"needs {error.name} ({error}): pip install 'varnok_api[dataset]'") from None
    encode_dataset(args.model, args.inputs, args.out, args.scheduler, args.threads, args.field, args.allowed_special,
                   args.disallowed_special, args.prepend, args.append)
