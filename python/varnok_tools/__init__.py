"""Tools around the varnok_api module: models saved to and loaded from JSON
files, models exported to Hugging Face tokenizers, a dataset encoder on
Dask (varnok_tools.dataset), a batch encoder on every core (Encoder), a
trainer on every core (train) and the `varnok` command (varnok_tools.cli)."""

from .console import silenced_stdout
from .encoder import Encoder, load_encoder
from .errors import ToolError
from .hf import HFExportError, export_hf, to_hf_tokenizer
from .model_file import ModelFileError, ModelState, load_model, model_from_state, model_state, save_model
from .train import train

__all__ = [
    "Encoder",
    "HFExportError",
    "ModelFileError",
    "ModelState",
    "ToolError",
    "export_hf",
    "load_encoder",
    "load_model",
    "model_from_state",
    "model_state",
    "save_model",
    "silenced_stdout",
    "to_hf_tokenizer",
    "train",
]
