"""The Encoder's other outputs against definitions built from a loop of
model.encode and decode_text (reference.py): decode_batch, encode_padded and
token positions, with and without special tokens, on one thread and on two;
then the vocabulary on the Encoder."""

import random

import numpy as np
import pytest

from models import assign, train_model
from reference import SPACE_MARKER, reference_positions, reference_rows, reference_special_pieces
from varnok_tools import Encoder

# Two threads share a batch only from this many bytes on: the batches below
# are larger, so that both do work.
TWO_THREADS_BYTES = 2 * (1 << 16)
SPECIALS = ["<|endoftext|>", "<|pad|>", "<s>"]
WORDS = ["the", " cat", " sat", " ", "x", "1", "中文", "é", "\U0001F600", "<|endoftext|>", "<|pad|>", "\t"]
# Empty, only specials, specials at the start and the end, dropped
# characters inside a token, a character folded to 16 bits, one long text.
SHOWN = ["", "<|endoftext|>", "<|pad|>the cat<s>", "t1he c1at", "中文 \U0001F600 é", "the cat sat " * 40]


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    text = "the cat sat on the other mat\nthe hat\n中文 café \uf600\n" * 20
    model = assign(*train_model(text, 40, tmp_path_factory.mktemp("model")))
    rng, texts, size = random.Random(3), list(SHOWN), 0
    while size < 3 * TWO_THREADS_BYTES:
        texts.append("".join(rng.choices(WORDS, k=rng.choice([0, 1, 3, 20, 200]))))
        size += len(texts[-1].encode())
    return model, Encoder(model, SPECIALS), texts


def loop_ids(model, encoder, text):
    """A text's ids with every special allowed: model.encode of each piece
    between them, each special's id in its place."""
    return [i for piece, special, _ in reference_special_pieces(text, SPECIALS)
            for i in ([encoder.special_tokens[piece]] if special else model.encode(piece) if piece else [])]


def loop_positions(model, text):
    """Each token's position with every special allowed: a special's where
    its text starts, a piece's tokens' as reference_positions gives them
    within it."""
    positions = []
    for piece, special, start in reference_special_pieces(text, SPECIALS):
        at = len(text.encode()[:start].decode())
        if special:
            positions.append(at)
        elif piece:
            positions += [at + p for p in reference_positions(model.vocab, model.token_to_id, piece, model.encode(piece))]
    return positions


def split(ids, offsets):
    return [ids[offsets[i]:offsets[i + 1]].tolist() for i in range(len(offsets) - 1)]


def decoded(model, encoder, texts, skip_special, lists):
    ids = [loop_ids(model, encoder, t) for t in texts]
    got = encoder.decode_batch(ids, skip_special=skip_special) if lists else encoder.decode_batch(
        np.array([i for d in ids for i in d], dtype=np.uint16), np.cumsum([0] + [len(d) for d in ids]),
        skip_special=skip_special)
    return got, [encoder.decode_text(d, skip_special=skip_special) for d in ids]


def padded(model, encoder, texts, threads, length, truncate, added, dtype):
    prepend, append = {"none": (None, None), "both": ("<s>", "<|endoftext|>"), "append": (None, "<|endoftext|>")}[added]
    rows, mask = encoder.encode_padded(texts, length, pad="<|pad|>", truncate=truncate, dtype=dtype, threads=threads,
                                       allowed_special="all", prepend=prepend, append=append)
    ids = encoder.special_tokens
    want = reference_rows([loop_ids(model, encoder, t) for t in texts], length, ids["<|pad|>"], truncate,
                          ids.get(prepend), ids.get(append))
    assert rows.dtype == mask.dtype == np.dtype(dtype or np.int64)
    assert rows.shape == mask.shape == (len(texts), length)
    return (rows.tolist(), mask.tolist()), want


def positions(model, encoder, texts, threads, added):
    prepend, append = ("<s>", "<|endoftext|>") if added else (None, None)
    ids, offsets, where = encoder.encode_arrays(texts, threads, allowed_special="all", prepend=prepend, append=append,
                                                with_positions=True)
    assert where.dtype == np.int64 and where.shape == ids.shape
    want_ids, want_where = [], []
    for text in texts:
        first, last = ([encoder.special_tokens[prepend]], [encoder.special_tokens[append]]) if added else ([], [])
        want_ids.append(first + loop_ids(model, encoder, text) + last)
        want_where.append([0] * added + loop_positions(model, text) + [len(text)] * added)
    return (split(ids, offsets), split(where, offsets)), (want_ids, want_where)


CASES = {
    **{f"decode_batch_{kind}{'_skip' * skip}": (lambda skip, lists: lambda m, e, t: decoded(m, e, t, skip, lists))(
        skip, kind == "lists") for kind in ("arrays", "lists") for skip in (False, True)},
    **{f"padded_{length}_{truncate}_{added}_{threads}": (
        lambda length, truncate, added, threads, dtype: lambda m, e, t: padded(m, e, t, threads, length, truncate, added,
                                                                               dtype))(length, truncate, added, threads, dtype)
       for length, truncate, added, threads, dtype in [
           (64, "right", "none", 1, None), (64, "left", "both", 2, np.int32), (5, "right", "both", 2, np.uint16),
           (5, "left", "append", 1, np.int64), (2, "right", "both", 2, None), (1, "left", "append", 1, None),
           (0, "right", "none", 2, None)]},
    **{f"positions_{threads}{'_added' * added}": (
        lambda threads, added: lambda m, e, t: positions(m, e, t, threads, added))(threads, added)
       for threads in (1, 2) for added in (False, True)},
}


@pytest.mark.parametrize("case", CASES)
def test_outputs_match_their_definitions(case, setup):
    got, want = CASES[case](*setup)
    assert got == want


def test_positions_place_each_token_text_where_the_text_holds_it(setup):
    # Where no character was dropped or folded, a token's text, each marker a
    # space, is what the text holds at its position.
    model, encoder, _ = setup
    text = "the cat sat on the other mat 中文 café"
    ids, _, where = encoder.encode_arrays([text], with_positions=True)
    for token, at in zip(ids.tolist(), where.tolist()):
        piece = model.vocab[token].replace(SPACE_MARKER, " ")
        assert text[at:at + len(piece)] == piece


@pytest.mark.parametrize("call, error, message", [
    (lambda e: e.decode_batch([[0], [70000]]), IndexError, "document 1: token id 70000 is not in vocab"),
    (lambda e: e.decode_batch(np.array([0, 1], dtype=np.uint16), np.array([0, 3], dtype=np.int64)), ValueError,
     "offsets must rise, from 0 on, to at most the number of ids"),
    (lambda e: e.decode_batch(np.array([0, 1], dtype=np.uint16), np.array([0, 2, 1], dtype=np.int64)), ValueError,
     "offsets must rise"),
    (lambda e: e.encode_padded(["the"], 4, pad="the"), ValueError, "pad takes the text of one of this encoder's"),
    (lambda e: e.encode_padded(["the"], 1, pad="<|pad|>", prepend="<s>", append="<s>"), ValueError,
     "length 1 leaves no room for the ids that prepend and append add"),
    (lambda e: e.encode_padded(["the"], 4, pad="<|pad|>", truncate="middle"), ValueError, 'truncate must be "right"'),
    (lambda e: e.encode_padded(["the"], 4, pad="<|pad|>", dtype=np.float32), TypeError, "dtype must be numpy.int64"),
    (lambda e: e.encode_padded(["<s>"], 4, pad="<|pad|>"), ValueError, "document 0: holds the special token '<s>'"),
    (lambda e: e.id_to_token(e.vocab_size), IndexError, "token id"),
])
def test_errors(setup, call, error, message):
    with pytest.raises(error, match="^" + message.replace("(", r"\(").replace("|", r"\|").replace(".", r"\.")):
        call(setup[1])


def test_the_vocabulary_on_the_encoder(setup):
    model, encoder, _ = setup
    assert encoder.vocab_size == len(model.vocab) + len(SPECIALS)
    assert [encoder.id_to_token(i) for i in range(encoder.vocab_size)] == model.vocab + SPECIALS
    assert [encoder.token_to_id(t) for t in model.vocab + SPECIALS] == list(range(encoder.vocab_size))
    assert encoder.token_to_id("no such token") is None
    assert repr(encoder) == (f"<varnok_tools.Encoder vocab_size={encoder.vocab_size} "
                             "special_tokens={'<|endoftext|>': %d, '<|pad|>': %d, '<s>': %d}>" % tuple(
                                 range(len(model.vocab), encoder.vocab_size)))
