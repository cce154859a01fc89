"""encode and decode from Python: edge cases, errors, argument conversion,
and agreement of encode with the plain reference on random and learnt models."""

import random

import pytest

import varnok_api
from conftest import real_text
from models import ALPHABET, assign, random_model, train_model
from reference import NO_RANK, SPACE_MARKER, reference_encode, reference_lookup

G = SPACE_MARKER
SURROGATE_MAKER = "\U0001D800"  # low 16 bits 0xD800


def words_model():
    """a, b, marker, ab, marker+ab, U+F600 with merges (a, b) then (marker, ab)."""
    vocab = ["a", "b", G, "ab", G + "ab", "\uf600"]
    return assign(vocab, {0 << 16 | 1: 0, 2 << 16 | 3: 1}, {t: i for i, t in enumerate(vocab)})


def xx_model():
    return assign(["x", "xx"], {0: 0}, {"x": 0, "xx": 1})


def broken_model():
    """a, b, c: "ab" lacks an id, c's id 9 lies beyond vocab; (a, b) has the
    lower rank."""
    return assign(["a", "b", "c"], {0 << 16 | 1: 0, 1 << 16 | 9: 1}, {"a": 0, "b": 1, "c": 9})


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.encode("abc"), "[BPE::encode] model isnt trained yet !\n"),
        (lambda m: m.decode([0, 1]), "[BPE::decode] model isn't trained yet!\n"),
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
        (words_model, "", [], "[error] empty \n"),
        (words_model, "xyz\t", [], "[error] empty \n"),
        (words_model, G + "ab", [4], ""),
        (words_model, "a\tb\n\ra", [3, 0], ""),
        (words_model, "azb", [3], ""),
        (words_model, "ab\U00010020ab", [3, 4], ""),
        (words_model, "\U0001F600", [5], ""),
        (xx_model, "xxx", [1, 0], ""),
        (lambda: assign(["a", "b", "c", "ab", "bc"], {1: 1, 1 << 16 | 2: 0},
                        {"a": 0, "b": 1, "c": 2, "ab": 3, "bc": 4}), "abc", [0, 4], ""),
        (lambda: assign(["a", "b", "ab"], {1: NO_RANK}, {"a": 0, "b": 1, "ab": 2}), "ab", [0, 1], ""),
        (lambda: assign(["a", "b", "ab"], {1: 0}, {"a": 0, "b": 1, "ab": 65536 + 2}), "ab", [2], ""),
        (lambda: assign(["a"], {}, {}), "a", [], "[error] empty \n"),
    ],
    ids=[
        "worked_example", "one_character", "empty_text", "no_character_known", "literal_marker",
        "tab_lf_cr_dropped", "unknown_dropped", "supplementary_space", "supplementary_low_bits",
        "ties_leftmost", "lowest_rank_first", "largest_rank_never_applied", "merged_id_low_bits",
        "vocab_without_maps",
    ],
)
def test_encode(make, text, ids, err, capfd):
    model = make()
    capfd.readouterr()
    assert model.encode(text) == ids
    assert capfd.readouterr() == ("", err)


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("a" + SURROGATE_MAKER, RuntimeError, "Invalid code point"),
        ("ab", IndexError, "invalid unordered_map<K, T> key"),
        ("bc", IndexError, "token id 9 is not in vocab (size 3)"),
        ("abc", IndexError, "invalid unordered_map<K, T> key"),
        ("ab" + SURROGATE_MAKER, RuntimeError, "Invalid code point"),
    ],
    ids=["surrogate_symbol", "merged_text_missing", "id_beyond_vocab", "lower_rank_fails_first",
         "lookup_before_merges"],
)
def test_encode_errors(text, error, message):
    with pytest.raises(error) as raised:
        broken_model().encode(text)
    assert str(raised.value) == message
    assert type(raised.value) is error


@pytest.mark.parametrize(
    "ids, text",
    [
        ([], ""),
        ([0, 1], "he llo "),
        ([1, 65535, 2], "llo \ufffd" + G + "x "),
        ([3], "\ufffd"),
        ((2, 2), G + "x " + G + "x "),
        (range(3), "he llo " + G + "x "),
    ],
    ids=["empty", "space_after_each", "unknown_id", "id_equal_to_size", "tuple", "range"],
)
def test_decode(ids, text, capfd):
    model = assign(["he", "llo", G + "x"], {}, {})
    assert model.decode(ids) == text
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize(
    "method, arg",
    [
        ("decode", [65536]),
        ("decode", [-1]),
        ("decode", "ab"),
        ("decode", iter([0, 1])),
        ("decode", [1.0]),
        ("encode", b"ab"),
        ("encode", None),
        ("encode", "a\ud800"),
    ],
    ids=["id_too_large", "negative_id", "str_ids", "iterator", "float_id", "bytes_text", "none_text",
         "lone_surrogate"],
)
def test_arguments_refused(method, arg, capfd):
    with pytest.raises(TypeError):
        getattr(words_model(), method)(arg)
    assert capfd.readouterr() == ("", "")


def test_decode_of_encode_keeps_markers_and_adds_spaces():
    model = words_model()
    assert model.decode(model.encode("ab ab")) == "ab " + G + "ab "


def test_signatures_and_member_order():
    assert varnok_api.BPE.encode.__doc__.splitlines()[0] == "encode(self, text: str) -> list[int]"
    assert varnok_api.BPE.decode.__doc__.splitlines()[0] == (
        "decode(self, ids: collections.abc.Sequence[int]) -> str")
    members = ["__init__", "encode", "decode", "vocab_size", "vocab", "merge_rank", "token_to_id"]
    assert [name for name in vars(varnok_api.BPE) if name in members] == members


def outcome(encode, text):
    try:
        return encode(text)
    except (RuntimeError, IndexError) as error:
        return type(error), str(error)


# Text characters beside a model's alphabet: whitespace, an unknown letter, a
# literal marker, U+1F600, U+10020 (a SPACE by its low bits) and rarely a
# character that reduces to a surrogate.
TEXT_EXTRAS = [" ", " ", "\t", "\n", "\r", G, "z", "\U0001F600", "\U00010020"]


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
    merge_rank[left << 16 | right] = rank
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
    marker = token_to_id[G] & 0xFFFF
    for key in [key for key in merge_rank if key & 0xFFFF == marker]:
        del merge_rank[key]
    # Characters of the text (other than the marker) whose id names a token.
    chars = [c for c in vocab if len(c) == 1 and c not in (G, " ")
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
                merge_rank[left << 16 | beyond] = rank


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

WORDS_TEXTS = ["ab ab", "ab" + " ab" * 20, " ba b a", G + "ab ab"]


def check_against_reference(model, texts=WORDS_TEXTS):
    tables = model.vocab, model.merge_rank, model.token_to_id
    outcomes = [outcome(model.encode, text) for text in texts]
    assert outcomes == [outcome(lambda t: reference_encode(*tables, t), text) for text in texts]
    return outcomes


@pytest.mark.parametrize("table, value", [
    # "ab" is spelt from ids 0 and 1, whose texts are now "b" and "a".
    ("vocab", ["b", "a", G, "ab", G + "ab", "\uf600"]),
    # The merge onto the marker is gone, and (b, a) merges.
    ("merge_rank", {0 << 16 | 1: 0, 1 << 16 | 0: 1}),
    # a and b swap ids, so their pair has no merge.
    ("token_to_id", {"a": 1, "b": 0, G: 2, "ab": 3, G + "ab": 4, "\uf600": 5}),
], ids=["vocab", "merge_rank", "token_to_id"])
def test_encode_follows_the_assignment_of_one_table(table, value):
    model = words_model()
    before = check_against_reference(model)
    setattr(model, table, value)
    assert check_against_reference(model) != before


def test_two_models_alive_at_once_keep_their_own_tables():
    first, second = words_model(), words_model()
    second.merge_rank = {0 << 16 | 1: 0}
    for _ in range(2):
        assert first.encode("ab ab") == [3, 4]
        assert second.encode("ab ab") == [3, 2, 3]
        check_against_reference(first)
        check_against_reference(second)


# (a, marker) joins two words: with that merge the model fails the check that
# lets it encode word by word.
JOINING_MERGE_RANK = {0 << 16 | 1: 0, 2 << 16 | 3: 1, 1 << 16 | 2: 2}


@pytest.mark.parametrize("ranks", [
    [JOINING_MERGE_RANK, {0 << 16 | 1: 0, 2 << 16 | 3: 1}],
    [{0 << 16 | 1: 0, 2 << 16 | 3: 1}, JOINING_MERGE_RANK],
], ids=["fails-then-passes", "passes-then-fails"])
def test_encode_when_the_model_stops_or_starts_admitting_words(ranks):
    model = assign(["a", "b", G, "ab", G + "ab", "b" + G], {}, {})
    model.token_to_id = {t: i for i, t in enumerate(model.vocab)}
    for merge_rank in ranks:
        model.merge_rank = merge_rank
        check_against_reference(model, WORDS_TEXTS + ["b ab", "b" + " b" * 20])
