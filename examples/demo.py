"""Trains a tokenizer, encodes and decodes a sentence, and saves and restores
the model through its four attributes.

Usage: python examples/demo.py [CORPUS.txt] [VOCAB_SIZE]

Without a corpus the demo builds one from the documentation strings of the
Python standard library, which every Python installation has.
"""

import importlib
import inspect
import json
import pkgutil
import sys
import sysconfig
import tempfile
import time
import warnings
from pathlib import Path

from varnok_api import BPE


def stdlib_docstrings(limit_bytes: int = 4_000_000) -> str:
    """Collects docstrings of standard-library modules and their members."""
    texts, size = [], 0
    stdlib = sysconfig.get_paths()["stdlib"]
    names = sorted(
        m.name
        for m in pkgutil.iter_modules()
        if m.module_finder.path.startswith(stdlib) and "site-packages" not in m.module_finder.path
    )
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


def main() -> None:
    vocab_size = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    with tempfile.TemporaryDirectory() as tmp:
        if len(sys.argv) > 1:
            corpus = Path(sys.argv[1])
        else:
            corpus = Path(tmp) / "stdlib_docstrings.txt"
            corpus.write_text(stdlib_docstrings(), encoding="utf-8")
        print(f"corpus: {corpus} ({corpus.stat().st_size:,} bytes), vocab_size {vocab_size}", flush=True)

        model = BPE(vocab_size)
        start = time.perf_counter()
        model.train_fromfile(str(corpus), 0)  # progress lines go to the process's stdout
        elapsed = time.perf_counter() - start

    print(f"trained in {elapsed:.2f} s: {len(model.vocab)} tokens, {len(model.merge_rank)} merges")
    longest = sorted(model.vocab, key=len, reverse=True)[:8]
    print("longest tokens:", ", ".join(repr(t) for t in longest))

    sentence = "Return the number of items in a sequence."
    ids = model.encode(sentence)
    print(f"encode({sentence!r}) -> {ids}")
    print(f"decode(...) -> {model.decode(ids)!r}")

    # Save and restore a model through its four attributes.
    saved = json.dumps(
        {
            "vocab_size": model.vocab_size,
            "vocab": model.vocab,
            "merge_rank": model.merge_rank,
            "token_to_id": model.token_to_id,
        }
    )
    state = json.loads(saved)
    restored = BPE(state["vocab_size"])
    restored.vocab = state["vocab"]
    restored.merge_rank = {int(k): v for k, v in state["merge_rank"].items()}
    restored.token_to_id = state["token_to_id"]
    assert restored.encode(sentence) == ids
    print(f"saved to JSON ({len(saved):,} characters) and restored: same ids")


if __name__ == "__main__":
    main()
