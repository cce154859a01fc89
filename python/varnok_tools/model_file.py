"""A model as plain data and as a JSON file: its four attributes, and
optionally its special tokens under the key special_tokens (an object from
each special's text to its id), written whole (see outputs.py) and read back
only when the whole file is a model the module can hold."""

import json
import reprlib
import sys
from collections.abc import Iterable, Mapping, Sequence
from pathlib import Path
from typing import Any, TypedDict

from varnok_api import BPE

from .errors import ToolError
from .outputs import StrPath, write_output

KEYS = ("vocab_size", "vocab", "merge_rank", "token_to_id")
SPECIAL_TOKENS = "special_tokens"  # the optional key
ID_END = 1 << 16  # every id, a special's too, fits 16 bits
INT32 = (-(1 << 31), (1 << 31) - 1)
UINT32_END = 1 << 32


class ModelState(TypedDict):
    vocab_size: int
    vocab: list[str]
    merge_rank: dict[int, int]
    token_to_id: dict[str, int]


class ModelFileError(ToolError):
    """A file that holds no model that can be loaded; the message names the
    file and what is wrong with it."""


class UnreadableJSON(ValueError):
    """JSON that the json module cannot read: nested deeper than the
    interpreter's recursion limit, or holding an integer of more digits than
    int() converts."""


def read_json(data: bytes | str) -> Any:
    """json.loads, which raises UnreadableJSON where json.loads would raise
    RecursionError or the ValueError of int(), and JSONDecodeError or
    UnicodeDecodeError as it does."""
    try:
        return json.loads(data)
    except (json.JSONDecodeError, UnicodeDecodeError):
        raise
    except RecursionError:
        raise UnreadableJSON("nested too deeply") from None
    except ValueError:
        raise UnreadableJSON(f"a number of more than {sys.get_int_max_str_digits()} digits") from None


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


def special_token_ids(special_tokens: Sequence[str] | Mapping[str, int], tokens: int) -> dict[str, int]:
    """Each special token's text to its id, for a model of tokens tokens:
    special_tokens is a sequence of texts, which get the ids from tokens
    upward in order, or a mapping from text to id that gives exactly those
    ids. Texts are non-empty, distinct and UTF-8 (no lone surrogate), and
    ids end at 65,535; TypeError or ValueError otherwise, naming the fault."""
    if isinstance(special_tokens, (str, bytes)) or not isinstance(special_tokens, (Sequence, Mapping)):
        raise TypeError("special_tokens must be a sequence of texts or a mapping from text to id, "
                        f"not {type(special_tokens).__name__}")
    given: list[tuple[Any, Any]] = (list(special_tokens.items()) if isinstance(special_tokens, Mapping) else
                                    [(text, tokens + i) for i, text in enumerate(special_tokens)])
    if tokens + len(given) > ID_END:
        raise ValueError(f"{len(given)} special tokens, but {max(ID_END - tokens, 0)} ids are left under 65,536 "
                         f"after the vocab's {tokens}")
    ids: dict[str, int] = {}
    for text, token_id in given:
        shown = reprlib.repr(text)
        if not isinstance(text, str):
            raise TypeError(f"special token {shown} is not a string")
        if not text:
            raise ValueError("a special token's text is empty")
        if not _all_texts([text]):
            raise ValueError(f"special token {shown} holds a lone surrogate, which a model cannot hold")
        if text in ids:
            raise ValueError(f"special token {shown} is given twice")
        if type(token_id) is not int:
            raise TypeError(f"special token {shown}: its id is not an integer: {reprlib.repr(token_id)}")
        if 0 <= token_id < tokens:
            raise ValueError(f"special token {shown}: its id {token_id} is inside the vocab (ids 0 to {tokens - 1})")
        if token_id >= ID_END:
            raise ValueError(f"special token {shown}: its id {token_id} is past 65,535")
        expected = tokens + len(ids)
        if token_id != expected:
            raise ValueError(f"special token {shown}: its id is {token_id}, but ids run from {tokens} (after the vocab) "
                             f"upward in the order given, so {expected} is expected")
        ids[text] = token_id
    return ids


def save_model(model: BPE, path: StrPath, special_tokens: Sequence[str] | Mapping[str, int] | None = None) -> None:
    """Writes the model's four attributes to path as one JSON object, the
    keys of merge_rank as decimal strings, and, when special_tokens is given
    (a sequence of texts or a mapping from text to id, as Encoder takes it),
    the key special_tokens: each special's text to its id. A model that
    load_model would refuse (an id that names no token, which only a model
    assigned by hand can hold) raises ModelFileError, bad special tokens
    TypeError or ValueError, and nothing is written."""
    state: dict[str, Any] = dict(model_state(model))
    if special_tokens is not None:
        state[SPECIAL_TOKENS] = special_token_ids(special_tokens, len(state["vocab"]))
    data = json.dumps(state, ensure_ascii=False).encode("utf-8")
    parse_model_file(data, path)
    write_output(path, lambda f: f.write(data))


def load_model(path: StrPath) -> BPE:
    """The model saved in path by save_model (or by hand in the same JSON
    layout); its special tokens, if any, are not part of it (load_encoder
    reads them). A file that is not such a model raises ModelFileError, and
    no model is built from it."""
    return model_from_state(read_model_file(path)[0])


def read_model_file(path: StrPath) -> tuple[ModelState, dict[str, int]]:
    """The four attributes held in the file path and its special tokens
    (empty without the key), as parse_model_file gives them."""
    try:
        data = Path(path).read_bytes()
    except OSError as error:
        raise ModelFileError(f"{path}: {error.strerror or error}") from None
    return parse_model_file(data, path)


def parse_state(data: bytes, path: StrPath) -> ModelState:
    """The four attributes held in data, the bytes of the file path, checked
    whole (its special tokens too, which it leaves out)."""
    return parse_model_file(data, path)[0]


def parse_model_file(data: bytes, path: StrPath) -> tuple[ModelState, dict[str, int]]:
    """The four attributes held in data, the bytes of the file path, and its
    special tokens, checked whole: every value has the type and range the
    module stores, every id names a token of vocab, and the special tokens
    are as special_token_ids takes them, ids after the vocab."""

    def bad(what: str) -> ModelFileError:
        return ModelFileError(f"{path}: {what}")

    try:
        saved = read_json(data)
    except UnicodeDecodeError as error:
        raise bad(f"not UTF-8 text ({error.reason} at byte {error.start})") from None
    except json.JSONDecodeError as error:
        raise bad(f"not JSON ({error.msg} at line {error.lineno} column {error.colno})") from None
    except UnreadableJSON as error:
        raise bad(f"not JSON that can be read: {error}") from None
    if not isinstance(saved, dict) or not set(KEYS) & set(saved):
        raise bad("not a saved model: a JSON object with the keys " + ", ".join(KEYS) + " expected")
    for key in KEYS:
        if key not in saved:
            raise bad(f"no key {key!r}")
    for key in saved:
        if key not in KEYS and key != SPECIAL_TOKENS:
            raise bad(f"unexpected key {reprlib.repr(key)}")

    # Values are shown by reprlib, which cuts long and deeply nested ones short.
    def integer(value: Any, where: str, low: int, end: int) -> int:
        if type(value) is not int:
            raise bad(f"{where} is not an integer: {reprlib.repr(value)}")
        if not low <= value < end:
            raise bad(f"{where} is out of range: {reprlib.repr(value)}")
        return value

    def text(value: Any, where: str) -> str:
        if not isinstance(value, str):
            raise bad(f"{where} is not a string: {reprlib.repr(value)}")
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            raise bad(f"{where} holds a lone surrogate, which a model cannot hold") from None
        return value

    vocab_size = integer(saved["vocab_size"], "vocab_size", INT32[0], INT32[1] + 1)
    vocab, merge_rank, token_to_id = saved["vocab"], saved["merge_rank"], saved["token_to_id"]
    for key, value, kind, name in (("vocab", vocab, list, "a list"), ("merge_rank", merge_rank, dict, "an object"),
                                   ("token_to_id", token_to_id, dict, "an object")):
        if not isinstance(value, kind):
            raise bad(f"{key} is not {name}")
    tokens = len(vocab)
    # Each table is checked whole first, with a few passes of builtins; the
    # checks item by item, which name the fault, run only for a table that
    # fails (checking a 32,000-token model item by item took 0.1 s).
    if not _all_texts(vocab):
        for i, token in enumerate(vocab):
            text(token, f"vocab[{i}]")

    def pair_key(key: str) -> int:
        """The pair key that key spells; UINT32_END, out of range, for one of
        more than ten digits, which int() may refuse to convert."""
        if not (key.isascii() and key.isdigit()):
            raise bad(f"merge_rank key {reprlib.repr(key)} is not a number")
        number = key.lstrip("0") or "0"
        return int(number) if len(number) <= 10 else UINT32_END

    keys = list(merge_rank)
    digits = "".join(keys)
    short = all(keys) and digits.isascii() and digits.isdigit() and max(map(len, keys), default=0) <= 10
    pairs = list(map(int, keys)) if short else list(map(pair_key, keys))
    # The largest key has the largest left id.
    if not _all_ints(merge_rank.values(), UINT32_END) or (pairs and (
            max(pairs) >= UINT32_END or max(pairs) >> 16 >= tokens or max(map((0xFFFF).__and__, pairs)) >= tokens)):
        for key, pair, rank in zip(keys, pairs, merge_rank.values()):
            shown = key if len(key) <= 20 else key[:17] + "..."
            if pair >= UINT32_END:
                raise bad(f"merge_rank key {shown} is out of range")
            for side, token in (("left", pair >> 16), ("right", pair & 0xFFFF)):
                if token >= tokens:
                    raise bad(f"merge_rank key {shown}: its {side} id {token} names no token ({tokens} in vocab)")
            integer(rank, f"merge_rank[{shown}]", 0, UINT32_END)
    if not (_all_texts(token_to_id) and _all_ints(token_to_id.values(), tokens)):
        for token, token_id in token_to_id.items():
            where = f"token_to_id[{reprlib.repr(token)}]"
            text(token, where)
            integer(token_id, where, 0, UINT32_END)
            if token_id >= tokens:
                raise bad(f"{where}: id {token_id} names no token ({tokens} in vocab)")
    specials = saved.get(SPECIAL_TOKENS, {})
    if not isinstance(specials, dict):
        raise bad(f"{SPECIAL_TOKENS} is not an object")
    try:
        specials = special_token_ids(specials, tokens)
    except (TypeError, ValueError) as error:
        raise bad(f"{SPECIAL_TOKENS}: {error}") from None
    return {"vocab_size": vocab_size, "vocab": vocab, "merge_rank": dict(zip(pairs, merge_rank.values())),
            "token_to_id": token_to_id}, specials


def _all_texts(values: Iterable[Any]) -> bool:
    """Whether every value is a str that UTF-8 can hold."""
    values = list(values)
    if not set(map(type, values)) <= {str}:
        return False
    try:
        "".join(values).encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _all_ints(values: Iterable[Any], end: int) -> bool:
    """Whether every value is an int from 0 to end - 1."""
    values = list(values)
    return set(map(type, values)) <= {int} and (not values or (min(values) >= 0 and max(values) < end))
