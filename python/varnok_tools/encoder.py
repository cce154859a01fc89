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
(or a memoryview of one) given to encode_lines is read in place, any other
buffer from a copy, since it may change while the call runs.

A document that model.encode would refuse makes the whole call raise the
same type of exception with the same message, after "document N: " (its
index) or, for encode_lines, "line N: " (from 1), and with the index (from
0, of the line for encode_lines) as its attribute `index`. A str that UTF-8
cannot encode (a lone surrogate) and bytes that are not UTF-8 raise
ValueError. The Encoder writes nothing to standard error.

Special tokens: Encoder(model, special_tokens=["<|endoftext|>", "<|pad|>"])
gives them the ids after the vocab, in order (encoder.special_tokens maps
each text to its id). Every encoding method takes allowed_special and
disallowed_special:

    encoder.encode("a<|endoftext|>b")                           # ValueError: names the token and how to choose
    encoder.encode("a<|endoftext|>b", allowed_special="all")    # model.encode("a") + [eot] + model.encode("b")
    encoder.encode("a<|endoftext|>b", disallowed_special=())    # model.encode("a<|endoftext|>b")

A text is cut at the texts of the specials in allowed_special (a set of
texts, or "all") and in disallowed_special ("all": every special not
allowed; or a collection of texts), leftmost first and longest first where
two start at the same byte: one that is disallowed makes the document fail
with ValueError; the ids of one that is allowed are its id, and each piece
between them gives model.encode(piece). The specials in neither are
ordinary text. The batch methods take prepend= and append=, a special's
text, whose id then starts or ends every document (within its offsets).
"""

from __future__ import annotations

import operator
import reprlib
from collections.abc import Collection, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Literal, cast, overload

from varnok_api import BPE

from ._encoder import Encoder as _Native  # pyright: ignore[reportMissingModuleSource] (built, installed)
from ._encoder import IdTexts  # pyright: ignore[reportMissingModuleSource]
from .model_file import ModelState, read_model_file, special_token_ids
from .outputs import StrPath

if TYPE_CHECKING:
    from collections.abc import Buffer  # Python 3.12 on; the annotations are only read by type checkers

    import numpy as np
    import numpy.typing as npt

__all__ = ["Encoder", "load_encoder"]

# What a call does with a special's text (see _encoder's uses): ordinary text,
# its id, or a failing document.
_TEXT, _ALLOWED, _DISALLOWED = 0, 1, 2
_NONE: frozenset[str] = frozenset()

AllowedSpecial = Literal["all"] | Collection[str]


class Encoder:
    """A batch encoder over a snapshot of a trained model's tables, and its
    special tokens."""

    __slots__ = ("_native", "_specials", "_refuse_all", "_allow_all", "_vocab", "_ids")
    _native: _Native
    _specials: dict[str, int]  # each special token's text to its id
    _refuse_all: bytes | None  # the uses of the defaults, and of allowed_special="all"
    _allow_all: bytes | None
    _vocab: list[str]  # the vocab and token_to_id, read from the native tables at their first use
    _ids: dict[str, int]

    def __init__(self, model: BPE, special_tokens: Sequence[str] | Mapping[str, int] | None = None) -> None:
        """special_tokens: the special tokens' texts, which get the ids after
        the vocab in order, or a mapping from text to id that gives exactly
        those ids (at most 65,535; texts non-empty and distinct). Raises
        ValueError when the model is untrained (its vocab is empty), and
        TypeError or ValueError, naming the fault, for bad special tokens."""
        if not isinstance(model, BPE):
            raise TypeError(f"model must be a varnok_api.BPE, not {type(model).__name__}")
        vocab = model.vocab
        specials = {} if special_tokens is None else special_token_ids(special_tokens, len(vocab))
        _make(self, vocab, model.merge_rank, model.token_to_id, specials)

    @property
    def special_tokens(self) -> dict[str, int]:
        """Each special token's text to its id."""
        return dict(self._specials)

    @property
    def vocab_size(self) -> int:
        """The number of tokens: the model's and the special ones."""
        return len(self._tokens()) + len(self._specials)

    def id_to_token(self, id: int) -> str:
        """The text of token id as the vocab holds it (a space as the
        marker), or a special token's text; IndexError for an id that names
        no token."""
        if isinstance(id, bool) or not 0 <= operator.index(id) < self.vocab_size:
            raise IndexError(f"token id {id} is not in vocab (size {self.vocab_size})")
        tokens = self._tokens()
        return tokens[id] if id < len(tokens) else list(self._specials)[id - len(tokens)]

    def token_to_id(self, token: str) -> int | None:
        """The id of a token's text as the vocab holds it, or of a special
        token's text; None for a text that is no token."""
        if not hasattr(self, "_ids"):
            self._ids = self._native.tables()[2]
        found = self._ids.get(token)
        return found if found is not None else self._specials.get(token)

    def __repr__(self) -> str:
        return f"<varnok_tools.Encoder vocab_size={self.vocab_size} special_tokens={self._specials!r}>"

    def _tokens(self) -> list[str]:
        if not hasattr(self, "_vocab"):
            self._vocab = self._native.tables()[0]
        return self._vocab

    def encode(self, text: str, *, allowed_special: AllowedSpecial = _NONE,
               disallowed_special: AllowedSpecial = "all") -> list[int]:
        """The ids of one text, as model.encode gives them when it holds no
        special token's text (see the module's notes for those)."""
        return self._native.encode(text, self._uses(allowed_special, disallowed_special))

    def encode_batch(self, texts: Sequence[str], threads: int | None = None, *, allowed_special: AllowedSpecial = _NONE,
                     disallowed_special: AllowedSpecial = "all", prepend: str | None = None,
                     append: str | None = None) -> list[list[int]]:
        """The ids of each text, as a list each; prepend and append: a
        special token's text whose id starts or ends each. The lists are made
        with the interpreter lock held, as Python objects must be, and on a
        large batch that takes longer than the encoding itself: encode_arrays
        gives the same ids as two arrays, with the lock released
        throughout."""
        return self._native.encode_batch(texts, _threads(threads), self._uses(allowed_special, disallowed_special),
                                         self._id_of("prepend", prepend), self._id_of("append", append))

    @overload
    def encode_arrays(
        self, texts: Sequence[str], threads: int | None = None, *, allowed_special: AllowedSpecial = _NONE,
        disallowed_special: AllowedSpecial = "all", prepend: str | None = None, append: str | None = None,
        with_positions: Literal[False] = False
    ) -> tuple[npt.NDArray[np.uint16], npt.NDArray[np.int64]]: ...

    @overload
    def encode_arrays(
        self, texts: Sequence[str], threads: int | None = None, *, allowed_special: AllowedSpecial = _NONE,
        disallowed_special: AllowedSpecial = "all", prepend: str | None = None, append: str | None = None,
        with_positions: Literal[True]
    ) -> tuple[npt.NDArray[np.uint16], npt.NDArray[np.int64], npt.NDArray[np.int64]]: ...

    def encode_arrays(
        self, texts: Sequence[str], threads: int | None = None, *, allowed_special: AllowedSpecial = _NONE,
        disallowed_special: AllowedSpecial = "all", prepend: str | None = None, append: str | None = None,
        with_positions: bool = False
    ) -> tuple[npt.NDArray[np.uint16], npt.NDArray[np.int64]] | tuple[
            npt.NDArray[np.uint16], npt.NDArray[np.int64], npt.NDArray[np.int64]]:
        """(ids, offsets): every text's ids one after the other, and where
        each text's ids start (len(texts) + 1 offsets, the last the end);
        prepend and append as for encode_batch.

        With with_positions, a third array of int64, aligned with ids: where
        each token starts in its text, as an index in code points. The
        characters that have no token are passed over, so that a token's
        text (each marker a space) is what the text holds there wherever none
        was dropped or folded; a special's id is where its text starts, a
        prepended id at 0 and an appended one at the text's length."""
        uses = self._uses(allowed_special, disallowed_special)
        prepended, appended = self._id_of("prepend", prepend), self._id_of("append", append)
        if with_positions:
            return self._native.encode_positions(texts, _threads(threads), uses, prepended, appended)
        return self._native.encode_arrays(texts, _threads(threads), uses, prepended, appended)

    def encode_padded(
        self, texts: Sequence[str], length: int, *, pad: str, truncate: Literal["right", "left"] = "right",
        dtype: Any = None, threads: int | None = None, allowed_special: AllowedSpecial = _NONE,
        disallowed_special: AllowedSpecial = "all", prepend: str | None = None, append: str | None = None
    ) -> tuple[npt.NDArray[Any], npt.NDArray[Any]]:
        """(ids, attention_mask), two arrays of shape (len(texts), length),
        as a training step takes them: row i holds prepend's id, the ids of
        texts[i] cut to the room that is left (their end cut off, or their
        start with truncate="left"), append's id, then pad's id up to length.
        The mask is 1 for every id that is not padding. pad, prepend and
        append are special tokens' texts. dtype: numpy.int64 (the default),
        numpy.int32 or numpy.uint16."""
        import numpy as np

        bits = {np.dtype(np.int64): 64, np.dtype(np.int32): 32, np.dtype(np.uint16): 16}.get(
            np.dtype(np.int64 if dtype is None else dtype))
        if bits is None:
            raise TypeError(f"dtype must be numpy.int64, numpy.int32 or numpy.uint16, not {dtype!r}")
        if truncate not in ("right", "left"):
            raise ValueError(f'truncate must be "right" or "left", not {truncate!r}')
        if isinstance(length, bool) or operator.index(length) < 0:
            raise ValueError(f"length must be an int of at least 0, not {length!r}")
        pad_id = self._id_of("pad", pad)
        assert pad_id is not None  # pad is a str: _id_of refuses anything else
        prepended, appended = self._id_of("prepend", prepend), self._id_of("append", append)
        if length < (prepended is not None) + (appended is not None):
            raise ValueError(f"length {length} leaves no room for the ids that prepend and append add")
        ids, offsets = self._native.encode_arrays(texts, _threads(threads),
                                                  self._uses(allowed_special, disallowed_special), None, None)
        return self._native.pad_rows(ids, offsets, operator.index(length), truncate == "left", prepended, appended,
                                     pad_id, bits)

    def encode_lines(
        self, data: Buffer, threads: int | None = None, *, allowed_special: AllowedSpecial = _NONE,
        disallowed_special: AllowedSpecial = "all", prepend: str | None = None, append: str | None = None
    ) -> tuple[npt.NDArray[np.uint16], npt.NDArray[np.int64]]:
        """As encode_arrays, for the lines of UTF-8 bytes (any bytes-like
        object), each line a document without its line end (LF or CR LF, or
        a CR that ends the data); a last line without a line end is a
        document too, and empty data holds none. No str is made. A bytes
        object, or a memoryview of one, is read in place; any other buffer
        is copied first."""
        return self._native.encode_lines(data, _threads(threads), self._uses(allowed_special, disallowed_special),
                                         self._id_of("prepend", prepend), self._id_of("append", append))

    def decode_text(self, ids: Sequence[int] | npt.NDArray[np.uint16], skip_special: bool = False) -> str:
        """The text of ids: the tokens' texts joined, each space marker a
        space again, and each special token's text as it is (nothing for it
        with skip_special). IndexError for an id that names no token."""
        return self._native.decode_text(ids, bool(skip_special))

    def _id_lines(self, data: Buffer, texts: IdTexts, threads: int | None = None, *,
                  allowed_special: AllowedSpecial = _NONE, disallowed_special: AllowedSpecial = "all") -> tuple[bytes, int]:
        """What `varnok encode` writes of the lines of data (as encode_lines
        takes them): a line a document, its ids as texts gives them, each
        followed by a space but the last; and the number of lines. Needs no
        NumPy."""
        return self._native.encode_lines_text(data, _threads(threads), self._uses(allowed_special, disallowed_special),
                                              texts)

    def decode_batch(self, ids: Sequence[Sequence[int]] | Sequence[int] | npt.NDArray[np.uint16],
                     offsets: npt.NDArray[np.int64] | Sequence[int] | None = None, *,
                     skip_special: bool = False) -> list[str]:
        """The text of each document, as decode_text gives it: from the
        arrays of encode_arrays (ids and offsets), or from a list of id
        lists. The texts are built with the interpreter lock released.
        IndexError names the first document with an id that names no token;
        ValueError for offsets that do not rise within ids."""
        # The native overloads check the types: arrays of those dtypes, or
        # sequences of ints.
        if offsets is None:
            return self._native.decode_lists(cast("Sequence[Sequence[int]]", ids), bool(skip_special))
        return self._native.decode_batch(cast(Any, ids), cast(Any, offsets), bool(skip_special))

    def __reduce__(self) -> tuple[Any, ...]:
        return (_from_tables, self._native.tables())

    def _uses(self, allowed_special: AllowedSpecial, disallowed_special: AllowedSpecial) -> bytes | None:
        """What the native encoder does with each special's text: a byte
        each, or None when every one is ordinary text."""
        if allowed_special is _NONE and disallowed_special == "all":
            return self._refuse_all
        allowed = _chosen("allowed_special", allowed_special, self._specials)
        disallowed = _chosen("disallowed_special", disallowed_special, self._specials)
        if allowed == self._specials.keys():
            return self._allow_all
        uses = bytes(_ALLOWED if text in allowed else _DISALLOWED if text in disallowed else _TEXT
                     for text in self._specials)
        return uses if any(uses) else None

    def _id_of(self, what: str, special: str | None) -> int | None:
        if special is None:
            return None
        if not isinstance(special, str) or special not in self._specials:
            raise ValueError(f"{what} takes the text of one of this encoder's special tokens, "
                             f"and {reprlib.repr(special)} is none ({_listed(self._specials)})")
        return self._specials[special]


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


def _chosen(what: str, value: AllowedSpecial, specials: dict[str, int]) -> Collection[str]:
    """The texts that allowed_special or disallowed_special (what) names: all
    of specials for "all"; ValueError for a text that is not a special."""
    if isinstance(value, str):
        if value == "all":
            return specials.keys()
        raise TypeError(f'{what} must be "all" or a collection of special tokens\' texts, not a str')
    if not isinstance(value, Collection):
        raise TypeError(f'{what} must be "all" or a collection of special tokens\' texts, not {type(value).__name__}')
    for text in value:
        if not isinstance(text, str) or text not in specials:
            raise ValueError(f"{what} names {reprlib.repr(text)}, which is not one of this encoder's special tokens "
                             f"({_listed(specials)})")
    return value


def _listed(specials: dict[str, int]) -> str:
    return "it has none" if not specials else "it has " + reprlib.repr(list(specials))


def _make(encoder: Encoder, vocab: list[str], merge_rank: dict[int, int], token_to_id: dict[str, int],
          specials: dict[str, int]) -> None:
    encoder._native = _Native(vocab, merge_rank, token_to_id, list(specials))
    encoder._specials = specials
    # The two uses most calls ask for: the default, and allowed_special="all".
    encoder._refuse_all = bytes([_DISALLOWED]) * len(specials) or None
    encoder._allow_all = bytes([_ALLOWED]) * len(specials) or None


def _from_tables(vocab: list[str], merge_rank: dict[int, int], token_to_id: dict[str, int],
                 specials: list[str]) -> Encoder:
    encoder = Encoder.__new__(Encoder)
    _make(encoder, vocab, merge_rank, token_to_id, {text: len(vocab) + i for i, text in enumerate(specials)})
    return encoder


def encoder_of(state: ModelState, special_tokens: Sequence[str] = ()) -> Encoder:
    """The Encoder of a model's four attributes (model_state) and special
    tokens' texts (checked already, as read_model_file gives them), made
    without the model: what Encoder(model_from_state(state), special_tokens)
    gives, in half the time."""
    return _from_tables(state["vocab"], state["merge_rank"], state["token_to_id"], list(special_tokens))



def load_encoder(path: StrPath) -> Encoder:
    """The Encoder of the model saved in path, with the file's special tokens
    (see load_model for the file's checks)."""
    state, specials = read_model_file(path)
    return _from_tables(state["vocab"], state["merge_rank"], state["token_to_id"], list(specials))
