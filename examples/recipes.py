"""A recipe for using varnok_api in a multiprocessing pool; the README shows
it in use.

A BPE cannot be pickled, but its four attributes can, and they are all a
model is: init_worker() and encode_in_worker() make a pool whose worker
processes each rebuild the model once, from the state given to the pool.
The state and the model are made by varnok_tools, imported here with
silenced_stdout so that the demo finds all three beside the recipe.
"""

from varnok_tools import ModelState, model_from_state, model_state, silenced_stdout
from varnok_api import BPE

__all__ = ["encode_in_worker", "init_worker", "model_from_state", "model_state", "silenced_stdout"]

# The model of this worker process, built once by init_worker.
_worker_model: BPE | None = None


def init_worker(state: ModelState) -> None:
    """Pool initializer: Pool(n, initializer=init_worker, initargs=(model_state(model),))."""
    global _worker_model
    _worker_model = model_from_state(state)


def encode_in_worker(text: str) -> list[int]:
    assert _worker_model is not None, "init_worker has not run in this process"
    return _worker_model.encode(text)
