"""Uses varnok_tools with the types it declares: type checkers must accept
every line but those marked "type error expected"."""

from pathlib import Path
from typing import assert_type

import numpy as np
import numpy.typing as npt
from tokenizers import Tokenizer

from varnok_api import BPE
from varnok_tools import (Encoder, ModelState, export_hf, load_model, model_from_state, model_state, save_model,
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
    assert_type(to_hf_tokenizer(model, {"<e>": len(model.vocab)}), Tokenizer)
    export_hf(model, "hf/tokenizer.json", ["<e>", "<p>"], eos_token="<e>", pad_token="<p>")
    with silenced_stdout():
        model.train_fromfile(str(path), 0)
    encoder = Encoder(model)
    assert_type(encoder.encode("text"), list[int])
    assert_type(encoder.encode_batch(["a", "b"], threads=2), list[list[int]])
    ids, offsets = encoder.encode_arrays(("a", "b"))
    assert_type(ids, npt.NDArray[np.uint16])
    assert_type(offsets, npt.NDArray[np.int64])
    assert_type(encoder.encode_lines(b"a\nb\n", threads=None)[0], npt.NDArray[np.uint16])
    encoder.encode_lines(bytearray(b"a"))
    assert_type(encoder.decode_text(ids), str)
    assert_type(encoder.decode_text([1, 2]), str)
    encoder.encode_batch("text", threads="2")  # type error expected
    encoder.encode_lines("text")  # type error expected
    Encoder(path)  # type error expected
    save_model(path, model)  # type error expected
    load_model(7)  # type error expected
    export_hf(model, "tokenizer.json", ["<e>"], eos_token=5)  # type error expected
    model_from_state({"vocab": ["a"]})  # type error expected
