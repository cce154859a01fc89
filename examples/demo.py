"""Trains a tokenizer, encodes and decodes a sentence, and saves and restores
the model through its four attributes.

Usage: python examples/demo.py [CORPUS.txt] [VOCAB_SIZE]

Without a corpus the demo builds one from the documentation strings of the
Python standard library, which every Python installation has. Training runs
with its progress lines silenced (they need a terminal wider than 80
columns), and the output fits in 80 columns.
"""

import importlib
import inspect
import json
import pkgutil
import sys
import sysconfig
import tempfile
import textwrap
import time
import warnings
from pathlib import Path

from recipes import model_from_state, model_state, silenced_stdout
from varnok_api import BPE

WIDTH = 80


def stdlib_docstrings(limit_bytes: int = 4_000_000) -> str:
    """Collects docstrings of standard-library modules and their members."""
    texts, size = [], 0
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    names = sorted(m.name for m in pkgutil.iter_modules([str(stdlib), str(stdlib / "lib-dynload")]))
    for name in names:
        if name.startswith(("_", "idlelib", "tkinter", "turtle", "antigravity", "this")):
            continue
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                module = importlib.import_module(name)
        except Exception:
            continue
        for obj in [module, *vars(module).values()]:
            doc = inspect.getdoc(obj) if callable(obj) or inspect.ismodule(obj) else None
            if doc:
                texts.append(doc)
                size += len(doc)
        if size >= limit_bytes:
            break
    return "\n\n".join(texts)


def show(text: str, indent: int = 0) -> None:
    """Prints text wrapped at WIDTH columns, continuation lines indented."""
    print(textwrap.fill(text, WIDTH, initial_indent=" " * indent,
                        subsequent_indent=" " * (indent + 4), break_on_hyphens=False))


def main() -> None:
    vocab_size = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    with tempfile.TemporaryDirectory() as tmp:
        if len(sys.argv) > 1:
            corpus = Path(sys.argv[1])
        else:
            corpus = Path(tmp) / "stdlib_docstrings.txt"
            corpus.write_text(stdlib_docstrings(), encoding="utf-8")
        show(f"corpus: {corpus} ({corpus.stat().st_size:,} bytes)")

        model = BPE(vocab_size)
        start = time.perf_counter()
        # Training draws its progress lines on the process's standard output,
        # which silenced_stdout points at os.devnull for the call.
        with silenced_stdout():
            model.train_fromfile(str(corpus), 0)
        elapsed = time.perf_counter() - start

    show(f"trained for vocab_size {vocab_size} in {elapsed:.2f} s: {len(model.vocab)} tokens, "
         f"{len(model.merge_rank)} merges")
    longest = sorted(model.vocab, key=len, reverse=True)[:8]
    show("longest tokens: " + ", ".join(repr(t) for t in longest))

    sentence = "Return the number of items in a sequence."
    ids = model.encode(sentence)
    print(f"encode({sentence!r})")
    show(f"-> {ids}", 4)
    print("decode(ids)")
    show(f"-> {model.decode(ids)!r}", 4)
    # decode keeps each token as it is; the text itself is the tokens joined,
    # with the marker turned back into a space.
    text = "".join(model.vocab[i] for i in ids).replace("Ġ", " ")
    show("decode writes each token followed by a space and keeps the marker 'Ġ' that "
         "encode puts for a space. The tokens joined, with 'Ġ' as a space:")
    show(repr(text), 4)

    # Save and restore a model through its four attributes; JSON turns the
    # int keys of merge_rank into str.
    saved = json.dumps(model_state(model))
    state = json.loads(saved)
    state["merge_rank"] = {int(k): v for k, v in state["merge_rank"].items()}
    restored = model_from_state(state)
    assert restored.encode(sentence) == ids
    show(f"saved to JSON ({len(saved):,} characters) and restored: same ids")


if __name__ == "__main__":
    main()
