"""Special tokens: the Encoder's against a loop of model.encode over the pieces
between them (reference.py), through every method on one thread and on two;
prepend and append; decode_text; the round trips through the model file and
pickle; and every bad input."""

import json
import pickle
import random

import numpy as np
import pytest

from models import assign, train_model
from reference import reference_encode_specials
from varnok_tools import Encoder, ModelFileError, load_encoder, load_model, save_model

# Two threads share a batch only from this many bytes on (one thread's worth
# each): the batches below are larger, so that both do work.
TWO_THREADS_BYTES = 2 * (1 << 16)

# "<|end" is a prefix of "<|endoftext|>" (longest first); "d|><" overlaps the
# end of one and the start of the next; "the" is found inside words ("other").
SPECIALS = ["<|endoftext|>", "<|end", "<|pad|>", "d|><", "the", "é"]
PIECES = ["the", "other", " cat", " sat", " ", "x", "中文", "é", "<|endoftext|>", "<|end", "<|pad|>", "<", "|>"]
# Specials at the start, the end, in a row, overlapping, inside words.
SHOWN = ["", "<|endoftext|>", "<|endoftext|>the cat", "the cat<|pad|>", "<|pad|><|pad|><|endoftext|>",
         "a<|end<|endoftext|>b", "<|endoftext|><|pad|>x", "d|><|pad|>", "other mother", "caf\u00e9 <|endoft"]


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    text = "the cat sat on the other mat\nthe hat<|endoftext|>\n中文 café\n" * 20
    return assign(*train_model(text, 40, tmp_path_factory.mktemp("model")))


def documents(words, seed=5):
    """The shown texts, then random ones of words, together more than two
    threads' worth."""
    rng, texts, size = random.Random(seed), list(SHOWN), 0
    while size < 3 * TWO_THREADS_BYTES:
        texts.append("".join(rng.choices(words, k=rng.choice([1, 3, 20, 200]))))
        size += len(texts[-1].encode())
    return texts


def expected(model, encoder, texts, allowed, disallowed, prepend, append, unit="document", first=0):
    """What the definition gives: each text's ids between the prepended and
    appended ids, or the type and message of the first failing text."""
    ids = encoder.special_tokens
    allowed = set(ids) if allowed == "all" else allowed
    disallowed = set(ids) - set(allowed) if disallowed == "all" else disallowed
    out = []
    for i, text in enumerate(texts):
        try:
            inner = reference_encode_specials(model.encode, text, ids, allowed, disallowed)
        except ValueError as error:
            return ValueError, f"{unit} {i + first}: {error}"
        out.append(([ids[prepend]] if prepend else []) + inner + ([ids[append]] if append else []))
    return out


def split(ids, offsets):
    return [ids[offsets[i]:offsets[i + 1]].tolist() for i in range(len(offsets) - 1)]


def one_by_one(encoder, texts, threads, prepend=None, append=None, **choice):
    ends = [encoder.special_tokens[prepend]] if prepend else [], [encoder.special_tokens[append]] if append else []
    return [ends[0] + encoder.encode(text, **choice) + ends[1] for text in texts]


METHODS = {
    "encode": one_by_one,
    "encode_batch": lambda enc, texts, threads, **kw: enc.encode_batch(texts, threads, **kw),
    "encode_arrays": lambda enc, texts, threads, **kw: split(*enc.encode_arrays(texts, threads, **kw)),
    "encode_lines": lambda enc, texts, threads, **kw: split(*enc.encode_lines("\n".join(texts).encode() + b"\n",
                                                                            threads, **kw)),
}

# allowed_special, disallowed_special, prepend, append, the words of texts.
CASES = {
    "all_allowed": ("all", "all", None, None, PIECES),
    "some_allowed_rest_text": ({"<|endoftext|>", "the"}, (), None, "<|endoftext|>", PIECES),
    "prefix_allowed_only": ({"<|end"}, (), "<|pad|>", "<|pad|>", PIECES),
    "all_as_text": (set(), (), None, None, PIECES),
    "refused_by_default": (set(), "all", None, None, PIECES),
    "one_refused": (["<|pad|>", "é"], {"the"}, None, None, PIECES),
    "none_present_by_default": (set(), "all", "<|endoftext|>", None, ["cat", " sat", " ", "x", "中文", "<", "|>"]),
}


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("case", CASES)
def test_every_method_cuts_at_the_specials_as_the_definition_does(model, case, method, threads):
    allowed, disallowed, prepend, append, words = CASES[case]
    texts = documents(words)
    if case == "none_present_by_default":
        texts = [t for t in texts if not any(s in t for s in SPECIALS)]
    encoder = Encoder(model, SPECIALS)
    want = expected(model, encoder, texts, allowed, disallowed, prepend, append,
                    *(("line", 1) if method == "encode_lines" else ()))
    if method == "encode" and not isinstance(want, list):  # one text at a time: the error names no document
        want = (want[0], want[1].split(": ", 1)[1])
    try:
        got = METHODS[method](encoder, texts, threads, allowed_special=allowed, disallowed_special=disallowed,
                              prepend=prepend, append=append)
    except ValueError as error:
        got = ValueError, str(error)
    assert got == want
    if case in ("all_as_text", "none_present_by_default"):  # exactly model.encode, as without specials
        assert [ids[bool(prepend):] for ids in got] == [model.encode(t) if t else [] for t in texts]


def test_decode_text_gives_each_special_in_its_place_or_skips_it(model):
    encoder = Encoder(model, SPECIALS)
    text = "<|endoftext|>the cat sat<|pad|>"
    ids = encoder.encode(text, allowed_special="all")
    assert encoder.decode_text(ids) == text
    assert encoder.decode_text(np.array(ids, dtype=np.uint16), skip_special=True) == " cat sat"  # "the" is one
    # A special's text is given as it is, a space marker in it too.
    assert Encoder(model, ["<\u0120>"]).decode_text([len(model.vocab), len(model.vocab)]) == "<\u0120><\u0120>"


def test_specials_survive_the_model_file_and_pickle(model, tmp_path):
    path = tmp_path / "model.json"
    save_model(model, path, special_tokens=SPECIALS)
    assert json.loads(path.read_text())["special_tokens"] == {s: len(model.vocab) + i for i, s in enumerate(SPECIALS)}
    assert load_model(path).vocab == model.vocab  # the model itself knows nothing of them
    original = Encoder(model, SPECIALS)
    texts = documents(PIECES)[:200]
    want = original.encode_batch(texts, allowed_special="all", append="<|endoftext|>")
    for encoder in (load_encoder(path), pickle.loads(pickle.dumps(original))):
        assert encoder.special_tokens == original.special_tokens
        assert encoder.encode_batch(texts, allowed_special="all", append="<|endoftext|>") == want
    # Saved from a mapping, and without any: a file as before.
    save_model(model, path, special_tokens=original.special_tokens)
    assert load_encoder(path).special_tokens == original.special_tokens
    save_model(model, path)
    assert "special_tokens" not in json.loads(path.read_text()) and load_encoder(path).special_tokens == {}


TOO_MANY = [str(i) for i in range(65531)]


@pytest.mark.parametrize("special_tokens, error, message", [
    ("<a>", TypeError, "special_tokens must be a sequence of texts or a mapping from text to id, not str"),
    (5, TypeError, "special_tokens must be a sequence of texts or a mapping from text to id, not int"),
    ([b"<a>"], TypeError, "special token b'<a>' is not a string"),
    (["<a>", ""], ValueError, "a special token's text is empty"),
    (["<a>", "<b>", "<a>"], ValueError, "special token '<a>' is given twice"),
    (["\ud800"], ValueError, "special token '\\ud800' holds a lone surrogate, which a model cannot hold"),
    ({"<a>": 2}, ValueError, "special token '<a>': its id 2 is inside the vocab (ids 0 to 5)"),
    ({"<a>": 70000}, ValueError, "special token '<a>': its id 70000 is past 65,535"),
    ({"<a>": 6, "<b>": 8}, ValueError,
     "special token '<b>': its id is 8, but ids run from 6 (after the vocab) upward in the order given, so 7 is expected"),
    ({"<a>": "6"}, TypeError, "special token '<a>': its id is not an integer: '6'"),
    (TOO_MANY, ValueError, "65531 special tokens, but 65530 ids are left under 65,536 after the vocab's 6"),
], ids=["str", "int", "bytes", "empty", "twice", "surrogate", "inside_vocab", "past_65535", "out_of_order", "id_str",
        "too_many"])
def test_bad_special_tokens_are_refused_and_nothing_is_written(tmp_path, special_tokens, error, message):
    model = small_model()
    with pytest.raises(error) as refused:
        Encoder(model, special_tokens)
    assert str(refused.value) == message
    with pytest.raises(error) as refused:
        save_model(model, tmp_path / "model.json", special_tokens=special_tokens)
    assert str(refused.value) == message
    assert list(tmp_path.iterdir()) == []


def small_model():
    vocab = ["a", "b", "\u0120", "ab", "\u0120ab", "c"]
    return assign(vocab, {0 << 16 | 1: 0, 2 << 16 | 3: 1}, {t: i for i, t in enumerate(vocab)})


HINT = 'pass allowed_special={\'<e>\'} (or "all") to encode it as its id, or disallowed_special=() to encode it as text'


@pytest.mark.parametrize("call, error, message", [
    (lambda enc: enc.encode("ab<e>"), ValueError, f"holds the special token '<e>' at byte 2, which is disallowed: {HINT}"),
    (lambda enc: enc.encode_lines(b"ab\nab <e>\n"), ValueError,
     f"line 2: holds the special token '<e>' at byte 3, which is disallowed: {HINT}"),
    (lambda enc: enc.encode("ab", allowed_special={"<f>"}), ValueError,
     "allowed_special names '<f>', which is not one of this encoder's special tokens (it has ['<e>', '<p>'])"),
    (lambda enc: enc.encode_batch(["ab"], disallowed_special=["<e>", 1]), ValueError,
     "disallowed_special names 1, which is not one of this encoder's special tokens (it has ['<e>', '<p>'])"),
    (lambda enc: enc.encode("ab", allowed_special="<e>"), TypeError,
     "allowed_special must be \"all\" or a collection of special tokens' texts, not a str"),
    (lambda enc: enc.encode("ab", disallowed_special=None), TypeError,
     "disallowed_special must be \"all\" or a collection of special tokens' texts, not NoneType"),
    (lambda enc: enc.encode_arrays(["ab"], append="<f>"), ValueError,
     "append takes the text of one of this encoder's special tokens, and '<f>' is none (it has ['<e>', '<p>'])"),
    (lambda enc: Encoder(small_model()).encode_batch(["ab"], prepend="<e>"), ValueError,
     "prepend takes the text of one of this encoder's special tokens, and '<e>' is none (it has none)"),
    (lambda enc: Encoder(small_model()).encode("ab", allowed_special={"<e>"}), ValueError,
     "allowed_special names '<e>', which is not one of this encoder's special tokens (it has none)"),
    (lambda enc: enc.decode_text([8]), IndexError,
     "token id 8 is not in vocab (size 6) and names no special token (6 to 7)"),
], ids=["refused", "refused_line", "unknown_allowed", "unknown_disallowed", "allowed_str", "disallowed_none",
        "unknown_append", "no_specials_prepend", "no_specials_allowed", "decode_beyond"])
def test_errors(call, error, message):
    with pytest.raises(error) as raised:
        call(Encoder(small_model(), ["<e>", "<p>"]))
    assert str(raised.value) == message
    if message.startswith("line"):
        assert raised.value.index == 1


@pytest.mark.parametrize("value, message", [
    (["<a>"], "special_tokens is not an object"),
    ({"<a>": 1}, "special_tokens: special token '<a>': its id 1 is inside the vocab (ids 0 to 2)"),
    ({"<a>": 3, "<b>": 5}, "special_tokens: special token '<b>': its id is 5, but ids run from 3"),
    ({"<a>": 65536}, "special_tokens: special token '<a>': its id 65536 is past 65,535"),
    ({"": 3}, "special_tokens: a special token's text is empty"),
    ({"<a>": 3.0}, "special_tokens: special token '<a>': its id is not an integer: 3.0"),
])
def test_a_file_with_bad_special_tokens_is_refused_naming_the_file_and_the_fault(tmp_path, value, message):
    path = tmp_path / "model.json"
    good = {"vocab_size": 10, "vocab": ["a", "b", "ab"], "merge_rank": {"1": 0}, "token_to_id": {"a": 0, "b": 1, "ab": 2}}
    path.write_text(json.dumps({**good, "special_tokens": value}))
    for load in (load_model, load_encoder):
        with pytest.raises(ModelFileError) as refused:
            load(path)
        assert str(refused.value).startswith(f"{path}: {message}")
