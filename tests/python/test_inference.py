"""encode and decode from Python: edge cases, errors, argument conversion,
and agreement of encode with the plain reference on random and learnt models."""

import random

import pytest

import varnok_api
from corpora import real_text
from messages import (DECODE_UNTRAINED, EMPTY_ENCODING, ENCODE_UNTRAINED, INVALID_CODE_POINT, MISSING_MERGE,
                      beyond_vocab)
from models import ALPHABET, assign, key, random_model, state, tables_of, train_model
from reference import NO_RANK, SPACE_MARKER, reference_encode, reference_lookup

SURROGATE_MAKER = "\U0001D800"  # low 16 bits 0xD800


def words_model():
    """a, b, marker, ab, marker+ab, U+F600 with merges (a, b) then (marker, ab)."""
    vocab = ["a", "b", SPACE_MARKER, "ab", SPACE_MARKER + "ab", "\uf600"]
    return assign(vocab, {key(0, 1): 0, key(2, 3): 1}, {t: i for i, t in enumerate(vocab)})


def xx_model():
    return assign(["x", "xx"], {key(0, 0): 0}, {"x": 0, "xx": 1})


def broken_model():
    """a, b, c: "ab" lacks an id, c's id 9 lies beyond vocab; (a, b) has the
    lower rank."""
    return assign(["a", "b", "c"], {key(0, 1): 0, key(1, 9): 1}, {"a": 0, "b": 1, "c": 9})


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.encode("abc"), ENCODE_UNTRAINED),
        (lambda m: m.decode([0, 1]), DECODE_UNTRAINED),
    ],
    ids=["encode", "decode"],
)
def test_untrained_model_gives_empty_result_after_message(call, message, capfd):
    assert not call(varnok_api.BPE(1000))
    assert capfd.readouterr() == ("", message)


@pytest.mark.parametrize(
    "make, text, ids, err",
    [
        (words_model, "ab ab", [3, 4], ""),
        (words_model, "b", [1], ""),
        (words_model, "", [], EMPTY_ENCODING),
        (words_model, "xyz\t", [], EMPTY_ENCODING),
        (words_model, SPACE_MARKER + "ab", [4], ""),
        (words_model, "a\tb\n\ra", [3, 0], ""),
        (words_model, "azb", [3], ""),
        (words_model, "ab\U00010020ab", [3, 4], ""),
        (words_model, "\U0001F600", [5], ""),
        (xx_model, "xxx", [1, 0], ""),
        (lambda: assign(["a", "b", "c", "ab", "bc"], {key(0, 1): 1, key(1, 2): 0},
                        {"a": 0, "b": 1, "c": 2, "ab": 3, "bc": 4}), "abc", [0, 4], ""),
        (lambda: assign(["a", "b", "ab"], {key(0, 1): NO_RANK}, {"a": 0, "b": 1, "ab": 2}), "ab", [0, 1], ""),
        (lambda: assign(["a", "b", "ab"], {key(0, 1): 0}, {"a": 0, "b": 1, "ab": 65536 + 2}), "ab", [2], ""),
        (lambda: assign(["a"], {}, {}), "a", [], EMPTY_ENCODING),
        # Models whose tables do not agree with each other: an id beyond vocab
        # that takes part in no merge comes back by its low 16 bits; only the
        # low 16 bits of every stored id count; a pair ranked 2^32 - 1 never
        # merges, along a run of it either; a merge whose text names its left
        # token shrinks the text to one id; an empty token and tokens of NULs;
        # merges of pairs that never occur, and a rank shared by two pairs.
        (lambda: assign(["a"], {}, {"a": 70000}), "aa", [70000 & 0xFFFF] * 2, ""),
        (lambda: assign(["a", "b", "ab"], {key(0, 1): 0}, {"a": 65536, "b": 65537, "ab": 65538}), "ab", [2], ""),
        (lambda: assign(["a", "aa"], {key(0, 0): NO_RANK}, {"a": 0, "aa": 1}), "aaa", [0, 0, 0], ""),
        (lambda: assign(["a"], {key(0, 0): 0}, {"a": 0, "aa": 0}), "a" * 1000, [0], ""),
        (lambda: assign(["", "\0", "\0\0"], {key(1, 1): 0}, {"": 0, "\0": 1, "\0\0": 2}), "\0\0\0", [2, 1], ""),
        (lambda: assign(["a", "b", "ab", "ba"], {key(0, 1): 5, key(1, 0): 5, key(9, 9): 0},
                        {"a": 0, "b": 1, "ab": 2, "ba": 3}), "bab", [3, 1], ""),
    ],
    ids=[
        "worked_example", "one_character", "empty_text", "no_character_known", "literal_marker",
        "tab_lf_cr_dropped", "unknown_dropped", "supplementary_space", "supplementary_low_bits",
        "ties_leftmost", "lowest_rank_first", "largest_rank_never_applied", "merged_id_low_bits",
        "vocab_without_maps", "id_beyond_vocab_unmerged", "all_ids_high_bits", "largest_rank_on_a_run",
        "merge_gives_its_left_token", "nul_tokens", "shared_rank",
    ],
)
def test_encode(make, text, ids, err, capfd):
    model = make()
    capfd.readouterr()
    assert model.encode(text) == ids
    assert capfd.readouterr() == ("", err)


@pytest.mark.parametrize(
    "make, text, error, message",
    [
        (broken_model, "a" + SURROGATE_MAKER, RuntimeError, INVALID_CODE_POINT),
        (broken_model, "ab", IndexError, MISSING_MERGE),
        (broken_model, "bc", IndexError, beyond_vocab(9, 3)),
        (broken_model, "abc", IndexError, MISSING_MERGE),
        (broken_model, "ab" + SURROGATE_MAKER, RuntimeError, INVALID_CODE_POINT),
        (lambda: assign(["a", "b"], {key(0, 1): 0}, {"a": 0, "b": 1}), "ab", IndexError, MISSING_MERGE),
        (lambda: assign(["a"], {key(5, 5): 0}, {"a": 5}), "aa", IndexError, beyond_vocab(5, 1)),
        (lambda: assign(["a"], {key(0xFFFF, 0xFFFF): 0}, {"a": 0xFFFF}), "aa", IndexError, beyond_vocab(0xFFFF, 1)),
        (lambda: assign(["a", "b"], {key(0, 40000): 0}, {"a": 0, "b": 40000}), "ab", IndexError,
         beyond_vocab(40000, 2)),
    ],
    ids=["surrogate_symbol", "merged_text_missing", "id_beyond_vocab", "lower_rank_fails_first",
         "lookup_before_merges", "merged_text_missing_of_two_tokens", "both_ids_beyond_vocab", "both_ids_ffff",
         "right_id_beyond_vocab"],
)
def test_encode_errors(make, text, error, message):
    with pytest.raises(error) as raised:
        make().encode(text)
    assert str(raised.value) == message
    assert type(raised.value) is error


def hello_model():
    return assign(["he", "llo", SPACE_MARKER + "x"], {}, {})


@pytest.mark.parametrize(
    "make, ids, text",
    [
        (hello_model, [], ""),
        (hello_model, [0, 1], "he llo "),
        (hello_model, [1, 65535, 2], "llo \ufffd" + SPACE_MARKER + "x "),
        (hello_model, [3], "\ufffd"),
        (hello_model, (2, 2), SPACE_MARKER + "x " + SPACE_MARKER + "x "),
        (hello_model, range(3), "he llo " + SPACE_MARKER + "x "),
        # decode reads vocab alone, whatever merge_rank and token_to_id hold
        (lambda: assign(["a", "b"], {2**32 - 1: 2**32 - 1}, {"zz": 2**32 - 1}), [1, 0, 2, 65535], "b a \ufffd\ufffd"),
        # ids name the first 65536 tokens of a larger vocab
        (lambda: assign([str(i) for i in range(70_000)], {}, {}), [65535, 0], "65535 0 "),
    ],
    ids=["empty", "space_after_each", "unknown_id", "id_equal_to_size", "tuple", "range", "maps_ignored",
         "vocab_past_65536_tokens"],
)
def test_decode(make, ids, text, capfd):
    assert make().decode(ids) == text
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize(
    "method, arg",
    [
        ("decode", [65536]),
        ("decode", [-1]),
        ("decode", "ab"),
        ("decode", iter([0, 1])),
        ("decode", [1.0]),
        ("decode", [0, -1]),
        ("decode", [2**64]),
        ("encode", b"ab"),
        ("encode", None),
        ("encode", "a\ud800"),
    ],
    ids=["id_too_large", "negative_id", "str_ids", "iterator", "float_id", "negative_after_known_id",
         "id_2^64", "bytes_text", "none_text", "lone_surrogate"],
)
def test_arguments_refused(method, arg, capfd):
    model = words_model()
    before = state(model)
    with pytest.raises(TypeError):
        getattr(model, method)(arg)
    assert state(model) == before
    assert capfd.readouterr() == ("", "")


def test_decode_of_encode_keeps_markers_and_adds_spaces():
    model = words_model()
    assert model.decode(model.encode("ab ab")) == "ab " + SPACE_MARKER + "ab "


def test_signatures():
    assert varnok_api.BPE.encode.__doc__.splitlines()[0] == "encode(self, text: str) -> list[int]"
    assert varnok_api.BPE.decode.__doc__.splitlines()[0] == (
        "decode(self, ids: collections.abc.Sequence[int]) -> str")


def outcome(encode, text):
    try:
        return encode(text)
    except (RuntimeError, IndexError) as error:
        return type(error), str(error)


# Text characters beside a model's alphabet: whitespace, an unknown letter, a
# literal marker, U+1F600, U+10020 (a SPACE by its low bits) and rarely a
# character that reduces to a surrogate.
TEXT_EXTRAS = [" ", " ", "\t", "\n", "\r", SPACE_MARKER, "z", "\U0001F600", "\U00010020"]


@pytest.mark.parametrize("seed", range(40))
def test_encode_matches_reference_on_random_models(seed):
    rng = random.Random(seed)
    tables = random_model(rng)
    model = assign(*tables)
    chars = ALPHABET * 3 + TEXT_EXTRAS
    for _ in range(60):
        text = "".join(rng.choices(chars, k=rng.randint(0, 40)))
        if rng.random() < 0.05:
            position = rng.randint(0, len(text))
            text = text[:position] + SURROGATE_MAKER + text[position:]
        assert outcome(model.encode, text) == outcome(lambda t: reference_encode(*tables, t), text), text


# Long texts: thousands of words, most of them taken from the word cache.
LONG_TEXT_IDS = 4096


def add_merge(tables, left, right, rank):
    vocab, merge_rank, token_to_id = tables
    merge_rank[key(left, right)] = rank
    vocab.append(vocab[left] + vocab[right])
    token_to_id[vocab[-1]] = len(vocab) - 1
    return len(vocab) - 1


def twist_for_words(tables, rng, how):
    """Leaves a random model no merge onto the space marker's id, so that no
    merge joins two words, then: gives it a merge onto the marker itself
    ("onto_marker") or onto a token that the marker becomes by a merge
    ("onto_merged_marker"); or makes the merges onto two of its characters
    fail, each with its own message, those onto the second character first
    wherever it stands ("two_failing")."""
    vocab, merge_rank, token_to_id = tables
    marker = token_to_id[SPACE_MARKER] & 0xFFFF
    for pair in [pair for pair in merge_rank if pair & 0xFFFF == marker]:
        del merge_rank[pair]
    # Characters of the text (other than the marker) whose id names a token.
    chars = [c for c in vocab if len(c) == 1 and c not in (SPACE_MARKER, " ")
             and token_to_id.get(c, 1 << 16) & 0xFFFF < len(vocab)]
    if marker >= len(vocab) or not chars:
        return
    char_ids = [token_to_id[c] & 0xFFFF for c in chars]
    if how == "onto_marker":
        add_merge(tables, rng.choice(char_ids), marker, rng.randrange(3))
    elif how == "onto_merged_marker":
        merged_marker = add_merge(tables, marker, rng.choice(char_ids), 0)
        add_merge(tables, rng.choice(char_ids), merged_marker, rng.randrange(3))
    elif how == "two_failing":
        for rank, char in zip((1, 0), rng.sample(chars, min(2, len(chars)))):
            beyond = len(vocab) + rank
            token_to_id[char] = beyond
            for left in range(len(vocab)):
                merge_rank[key(left, beyond)] = rank


@pytest.mark.parametrize("how", ["apart", "onto_marker", "onto_merged_marker", "two_failing"])
@pytest.mark.parametrize("seed", range(8))
def test_encode_matches_reference_on_long_texts(seed, how):
    """Long texts of recurring words on random models (with their faults)
    changed as twist_for_words says."""
    rng = random.Random(seed)
    tables = random_model(rng, with_marker=True)
    twist_for_words(tables, rng, how)
    model = assign(*tables)
    words = ["".join(rng.choices(ALPHABET + TEXT_EXTRAS, k=rng.randint(0, 5))) for _ in range(12)]
    text = ""
    while len(reference_lookup(tables[2], text)) < LONG_TEXT_IDS:
        text += " " + " ".join(rng.choices(words, k=50))
    assert outcome(model.encode, text) == outcome(lambda t: reference_encode(*tables, t), text)


@pytest.fixture(scope="module")
def corpus():
    return real_text("en.txt.xz", 400_000)


@pytest.mark.parametrize("merges", [50, 2000])
def test_encode_matches_reference_on_learnt_model(corpus, merges, tmp_path):
    tables = train_model(corpus[:200_000], merges, tmp_path)
    model = assign(*tables)
    held_out = corpus[200_000:]
    rng = random.Random(merges)
    for _ in range(20):
        start = rng.randrange(len(held_out) - 600)
        text = held_out[start:start + rng.randint(1, 600)]
        assert model.encode(text) == reference_encode(*tables, text), text


# --- derived tables and the word cache, kept between calls -----------------
# A model keeps what encode derives from its tables (a character table, a
# pair table, the word cache) from one call to the next; each change of a
# table must drop it. The texts repeat their words, so that later ones come
# from the cache.

WORDS_TEXTS = ["ab ab", "ab" + " ab" * 20, " ba b a", SPACE_MARKER + "ab ab"]


def check_against_reference(model, texts=WORDS_TEXTS):
    tables = tables_of(model)
    outcomes = [outcome(model.encode, text) for text in texts]
    assert outcomes == [outcome(lambda t: reference_encode(*tables, t), text) for text in texts]
    return outcomes


@pytest.mark.parametrize("table, value", [
    # "ab" is spelt from ids 0 and 1, whose texts are now "b" and "a".
    ("vocab", ["b", "a", SPACE_MARKER, "ab", SPACE_MARKER + "ab", "\uf600"]),
    # The merge onto the marker is gone, and (b, a) merges.
    ("merge_rank", {key(0, 1): 0, key(1, 0): 1}),
    # a and b swap ids, so their pair has no merge.
    ("token_to_id", {"a": 1, "b": 0, SPACE_MARKER: 2, "ab": 3, SPACE_MARKER + "ab": 4, "\uf600": 5}),
], ids=["vocab", "merge_rank", "token_to_id"])
def test_encode_follows_the_assignment_of_one_table(table, value):
    model = words_model()
    before = check_against_reference(model)
    setattr(model, table, value)
    assert check_against_reference(model) != before


def test_two_models_alive_at_once_keep_their_own_tables():
    first, second = words_model(), words_model()
    second.merge_rank = {key(0, 1): 0}
    for _ in range(2):
        assert first.encode("ab ab") == [3, 4]
        assert second.encode("ab ab") == [3, 2, 3]
        check_against_reference(first)
        check_against_reference(second)


# (b, marker) joins two words: with that merge the model fails the check that
# lets it encode word by word.
JOINING_MERGE_RANK = {key(0, 1): 0, key(2, 3): 1, key(1, 2): 2}


@pytest.mark.parametrize("ranks", [
    [JOINING_MERGE_RANK, {key(0, 1): 0, key(2, 3): 1}],
    [{key(0, 1): 0, key(2, 3): 1}, JOINING_MERGE_RANK],
], ids=["fails-then-passes", "passes-then-fails"])
def test_encode_when_the_model_stops_or_starts_admitting_words(ranks):
    model = assign(["a", "b", SPACE_MARKER, "ab", SPACE_MARKER + "ab", "b" + SPACE_MARKER], {}, {})
    model.token_to_id = {t: i for i, t in enumerate(model.vocab)}
    for merge_rank in ranks:
        model.merge_rank = merge_rank
        check_against_reference(model, WORDS_TEXTS + ["b ab", "b" + " b" * 20])
