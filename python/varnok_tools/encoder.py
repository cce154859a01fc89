"""Encoder: many texts encoded at once, on every core, into lists or NumPy
arrays.

    encoder = Encoder(model)
    ids, offsets = encoder.encode_arrays(texts)   # document i: ids[offsets[i]:offsets[i + 1]]

An Encoder takes a snapshot of a trained BPE's tables when it is made; later
changes to the model do not reach it. Every document's ids are exactly
model.encode(document). The work runs with the interpreter lock released, on
`threads` threads (default: every core this process may run on, from its
affinity mask); a batch too small to gain from more runs on the calling
thread alone. Threads are started for a batch and joined before it returns,
so an Encoder works in a child after os.fork, and it pickles (its tables),
so it can be handed to worker processes. One Encoder may be called from
several threads at once.

The interpreter lock is released while texts are encoded, and Ctrl-C stops
a call within a few milliseconds at any moment, also within one long text
and while texts are converted: the Encoder stays usable. A str that is not
ASCII is converted to UTF-8 into memory that the call frees; a bytes object
given to encode_lines is read in place, any other buffer from a copy, since
it may change while the call runs.

A document that model.encode would refuse makes the whole call raise the
same type of exception with the same message, after "document N: " (its
index) or, for encode_lines, "line N: " (from 1), and with the index (from
0, of the line for encode_lines) as its attribute `index`. A str that UTF-8
cannot encode (a lone surrogate) and bytes that are not UTF-8 raise
ValueError. The Encoder writes nothing to standard error.
"""

from __future__ import annotations

import operator
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Literal, overload

from varnok_api import BPE

from ._encoder import Encoder as _Native  # pyright: ignore[reportMissingModuleSource] (built, installed)
from .model_file import ModelState

if TYPE_CHECKING:
    from collections.abc import Buffer  # Python 3.12 on; the annotations are only read by type checkers

    import numpy as np
    import numpy.typing as npt

__all__ = ["Encoder"]


class Encoder:
    """A batch encoder over a snapshot of a trained model's tables."""

    __slots__ = ("_native", "_vocab", "_ids")

    def __init__(self, model: BPE) -> None:
        """Raises ValueError when the model is untrained (its vocab is empty)."""
        if not isinstance(model, BPE):
            raise TypeError(f"model must be a varnok_api.BPE, not {type(model).__name__}")
        self._native = _Native(model.vocab, model.merge_rank, model.token_to_id)

    @property
    def vocab_size(self) -> int:
        """The number of tokens."""
        return len(self._tokens())

    def id_to_token(self, id: int) -> str:
        """The text of token id, as the vocab holds it (a space as the
        marker); IndexError for an id that names no token."""
        if isinstance(id, bool) or not 0 <= operator.index(id) < self.vocab_size:
            raise IndexError(f"token id {id} is not in vocab (size {self.vocab_size})")
        return self._tokens()[id]

    def token_to_id(self, token: str) -> int | None:
        """The id of a token's text, as the vocab holds it; None for a text
        that is no token."""
        if not hasattr(self, "_ids"):
            self._ids = self._native.tables()[2]
        return self._ids.get(token)

    def __repr__(self) -> str:
        return f"<varnok_tools.Encoder vocab_size={self.vocab_size}>"

    def _tokens(self) -> list[str]:
        if not hasattr(self, "_vocab"):
            self._vocab = self._native.tables()[0]
        return self._vocab

    def encode(self, text: str) -> list[int]:
        """The ids of one text, as model.encode gives them."""
        return self._native.encode(text)

    def encode_batch(self, texts: Sequence[str], threads: int | None = None) -> list[list[int]]:
        """The ids of each text, as a list each. The lists are made with the
        interpreter lock held, as Python objects must be, and on a large
        batch that takes longer than the encoding itself: encode_arrays gives
        the same ids as two arrays, with the lock released throughout."""
        return self._native.encode_batch(texts, _threads(threads))

    @overload
    def encode_arrays(self, texts: Sequence[str], threads: int | None = None, *,
                      with_positions: Literal[False] = False) -> tuple[npt.NDArray[np.uint16], npt.NDArray[np.int64]]: ...
    @overload
    def encode_arrays(self, texts: Sequence[str], threads: int | None = None, *, with_positions: Literal[True]
                      ) -> tuple[npt.NDArray[np.uint16], npt.NDArray[np.int64], npt.NDArray[np.int64]]: ...

    def encode_arrays(self, texts: Sequence[str], threads: int | None = None, *, with_positions: bool = False
                      ) -> tuple[npt.NDArray[np.uint16], npt.NDArray[np.int64]] | tuple[
                          npt.NDArray[np.uint16], npt.NDArray[np.int64], npt.NDArray[np.int64]]:
        """(ids, offsets): every text's ids one after the other, and where
        each text's ids start (len(texts) + 1 offsets, the last the end).

        With with_positions, a third array, aligned with ids: where each
        token starts in its text, as an index in code points. Characters
        that have no token are passed over, so a token's text (each marker a
        space) is what its text holds from there on wherever none was
        dropped."""
        if with_positions:
            return self._native.encode_positions(texts, _threads(threads))
        return self._native.encode_arrays(texts, _threads(threads))

    def encode_lines(self, data: Buffer, threads: int | None = None) -> tuple[npt.NDArray[np.uint16], npt.NDArray[np.int64]]:
        """As encode_arrays, for the lines of UTF-8 bytes (any bytes-like
        object), each line a document without its line end (LF or CR LF, or
        a CR that ends the data); a last line without a line end is a
        document too, and empty data holds none. No str is made. A bytes
        object is read in place; any other buffer is copied first."""
        return self._native.encode_lines(data, _threads(threads))

    def decode_text(self, ids: Sequence[int] | npt.NDArray[np.uint16]) -> str:
        """The text of ids: the tokens' texts joined, each space marker a
        space again. IndexError for an id that names no token."""
        return self._native.decode_text(ids)

    def decode_batch(self, ids: Sequence[Sequence[int]] | npt.NDArray[np.uint16],
                     offsets: npt.NDArray[np.int64] | Sequence[int] | None = None) -> list[str]:
        """The text of each document, as decode_text gives it: from the
        arrays of encode_arrays (ids and offsets), or from a list of id
        lists. The texts are built with the interpreter lock released.
        IndexError names the first document with an id that names no token;
        ValueError for offsets that do not rise within ids."""
        if offsets is None:
            return self._native.decode_lists(ids)
        return self._native.decode_batch(ids, offsets)

    def __reduce__(self) -> tuple[Any, ...]:
        return (_from_tables, self._native.tables())


def _threads(threads: int | None) -> int | None:
    """threads as an int, or None; TypeError for anything else, a bool too."""
    if threads is None:
        return None
    if isinstance(threads, bool):
        raise TypeError("threads must be an int or None, not bool")
    try:
        return operator.index(threads)
    except TypeError:
        raise TypeError(f"threads must be an int or None, not {type(threads).__name__}") from None


def _from_tables(vocab: list[str], merge_rank: dict[int, int], token_to_id: dict[str, int]) -> Encoder:
    encoder = Encoder.__new__(Encoder)
    encoder._native = _Native(vocab, merge_rank, token_to_id)
    return encoder


def encoder_of(state: ModelState) -> Encoder:
    """The Encoder of a model's four attributes (model_state), made from them
    without the model: what Encoder(model_from_state(state)) gives, in half
    the time."""
    return _from_tables(state["vocab"], state["merge_rank"], state["token_to_id"])
