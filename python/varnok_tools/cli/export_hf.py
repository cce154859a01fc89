"""`varnok export-hf`: a model as a Hugging Face tokenizer.json (docs/hf.md).

    varnok export-hf model.json -o tokenizer.json
"""

import argparse
from pathlib import Path

from ..errors import ToolError
from ..hf import HFExportError, export_hf
from .common import refuse_overwriting, trained
from .options import add_model

SUMMARY = "write a model as a Hugging Face tokenizer.json"


def arguments(sub: argparse.ArgumentParser) -> None:
    add_model(sub)
    sub.add_argument("-o", "--output", metavar="tokenizer.json", required=True, help="the file to write")


def run(args: argparse.Namespace) -> None:
    refuse_overwriting(args.output, [(args.model, Path(args.model))])
    model = trained(args.model)
    try:
        export_hf(model, args.output)
    except ImportError as error:
        raise ToolError(str(error)) from None
    except HFExportError as error:
        raise ToolError(f"{args.model}: cannot be exported: {error}") from None
