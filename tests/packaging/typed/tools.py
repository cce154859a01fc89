"""Uses varnok_tools with the types it declares: type checkers must accept
every line but those marked "type error expected"."""

from pathlib import Path
from typing import assert_type

from tokenizers import Tokenizer

from varnok_api import BPE
from varnok_tools import (ModelState, export_hf, load_model, model_from_state, model_state, save_model,
                          silenced_stdout, to_hf_tokenizer)


def use(path: Path) -> None:
    model = load_model(path)
    assert_type(model, BPE)
    assert_type(load_model("model.json"), BPE)
    save_model(model, path)
    save_model(model, str(path))
    assert_type(model_state(model), ModelState)
    assert_type(model_from_state(model_state(model)), BPE)
    assert_type(to_hf_tokenizer(model), Tokenizer)
    export_hf(model, "tokenizer.json")
    with silenced_stdout():
        model.train_fromfile(str(path), 0)
    save_model(path, model)  # type error expected
    load_model(7)  # type error expected
    model_from_state({"vocab": ["a"]})  # type error expected
