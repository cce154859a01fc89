"""`varnok export-hf`: a model as a Hugging Face tokenizer.json (docs/hf.md),
its special tokens as added tokens marked special.

    varnok export-hf model.json -o tokenizer.json
    varnok export-hf model.json -o hf/tokenizer.json --eos '<|endoftext|>' --pad '<|pad|>'
"""

import argparse
from pathlib import Path

from ..errors import ToolError
from ..hf import ROLES, HFExportError, export_hf
from ..specials import check_named
from .common import UsageError, refuse_overwriting, trained_with_specials
from .options import add_model, special_text

SUMMARY = "write a model as a Hugging Face tokenizer.json"


def arguments(sub: argparse.ArgumentParser) -> None:
    add_model(sub)
    sub.add_argument("-o", "--output", metavar="tokenizer.json", required=True, help="the file to write")
    roles = sub.add_argument_group("roles for transformers", "each one of the model's special tokens; any of them "
                                   "also writes tokenizer_config.json and special_tokens_map.json beside "
                                   "tokenizer.json, which adds no id to an encoding")
    for role in ROLES:
        roles.add_argument(f"--{role.removesuffix('_token')}", metavar="TEXT", type=special_text, dest=role,
                           help=f"its {role}")


def run(args: argparse.Namespace) -> None:
    roles = {role: getattr(args, role) for role in ROLES}
    if any(roles.values()) and Path(args.output).name != "tokenizer.json":
        raise UsageError("--bos, --eos, --pad and --unk write files beside the output, which must be named "
                         f"tokenizer.json then, not {Path(args.output).name!r}")
    refuse_overwriting(args.output, [(args.model, Path(args.model))])
    model, specials = trained_with_specials(args.model)
    check_named(args.model, specials, [(f"--{role.removesuffix('_token')}", text) for role, text in roles.items()])
    try:
        export_hf(model, args.output, specials, **roles)
    except ImportError as error:
        raise ToolError(str(error)) from None
    except HFExportError as error:
        raise ToolError(f"{args.model}: cannot be exported: {error}") from None
