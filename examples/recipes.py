"""Recipes for using varnok_api in larger programs; the README shows them in
use.

- silenced_stdout(): training draws its progress lines on the process's
  standard output (file descriptor 1) directly, so contextlib.redirect_stdout
  does not catch them. This points descriptor 1 at os.devnull around a block.
- model_state() and model_from_state(): a BPE cannot be pickled, but its four
  attributes can, and they are all a model is.
- init_worker() and encode_in_worker(): a multiprocessing pool whose worker
  processes each rebuild the model once, from the state given to the pool.
"""

import contextlib
import ctypes
import os
import sys
from collections.abc import Iterator
from typing import TypedDict

from varnok_api import BPE

_libc = ctypes.CDLL(None)


@contextlib.contextmanager
def silenced_stdout() -> Iterator[None]:
    """Sends what the process writes to its standard output while the block
    runs to os.devnull: Python's print as well as the module's progress lines."""
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        with open(os.devnull, "wb") as devnull:
            os.dup2(devnull.fileno(), 1)
        yield
    finally:
        # Output of the block that is still buffered, in Python or in the C
        # library, goes to os.devnull too rather than out after the block.
        sys.stdout.flush()
        _libc.fflush(None)
        os.dup2(saved, 1)
        os.close(saved)


class ModelState(TypedDict):
    vocab_size: int
    vocab: list[str]
    merge_rank: dict[int, int]
    token_to_id: dict[str, int]


def model_state(model: BPE) -> ModelState:
    """The four attributes of a model: plain data that pickles (and, but for
    merge_rank's int keys, which JSON turns into str, survives JSON)."""
    return {
        "vocab_size": model.vocab_size,
        "vocab": model.vocab,
        "merge_rank": model.merge_rank,
        "token_to_id": model.token_to_id,
    }


def model_from_state(state: ModelState) -> BPE:
    model = BPE(state["vocab_size"])
    model.vocab = state["vocab"]
    model.merge_rank = state["merge_rank"]
    model.token_to_id = state["token_to_id"]
    return model


# The model of this worker process, built once by init_worker.
_worker_model: BPE | None = None


def init_worker(state: ModelState) -> None:
    """Pool initializer: Pool(n, initializer=init_worker, initargs=(model_state(model),))."""
    global _worker_model
    _worker_model = model_from_state(state)


def encode_in_worker(text: str) -> list[int]:
    assert _worker_model is not None, "init_worker has not run in this process"
    return _worker_model.encode(text)
