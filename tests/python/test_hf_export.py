"""The export to Hugging Face tokenizers: the same ids as encode for trained
models, on real text and on many small models; the documented differences,
each shown; the models that cannot be exported; and special tokens, with
the Encoder's ids, read by tokenizers and, with their roles, by
transformers."""

import json
import random

import pytest
from tokenizers import Tokenizer

from corpora import real_text
from models import assign, key, train_model
from reference import NO_RANK, SPACE_MARKER
from varnok_tools import Encoder, HFExportError, export_hf, to_hf_tokenizer


def hf_ids(tokenizer, texts):
    return [e.ids for e in tokenizer.encode_batch(texts, add_special_tokens=False)]


def exported(model, tmp_path, special_tokens=None):
    """The tokenizer as a user gets it: written by export_hf, read from the file."""
    export_hf(model, tmp_path / "tokenizer.json", special_tokens)
    return Tokenizer.from_file(str(tmp_path / "tokenizer.json"))


def test_same_ids_as_encode_on_real_text(tmp_path):
    """A model learnt from English and multilingual text, on held-out lines
    of both: every line whose characters are below U+10000 and that holds no
    literal marker gets encode's ids, and the Encoder's with special tokens
    between the lines."""
    english, multi = real_text("en.txt.xz", 2_600_000), real_text("multi.txt.xz", 2_600_000)
    model = assign(*train_model(english[:2_000_000] + multi[:2_000_000], 8000, tmp_path))
    lines = [line for text in (english[2_000_000:], multi[2_000_000:]) for line in text.splitlines()]
    exact = [line for line in lines if SPACE_MARKER not in line and all(ord(c) < 0x10000 for c in line)]
    assert len(exact) > 0.95 * len(lines) > 5000
    tokenizer = exported(model, tmp_path)
    got = hf_ids(tokenizer, exact)
    differing = [line for line, ids in zip(exact, got) if ids != model.encode(line)]
    assert differing == []
    # Its decoder gives the text back, less the characters without a token.
    assert tokenizer.decode(model.encode(exact[1])) == exact[1]
    # The same lines, three at a time, joined by special tokens.
    specials = ["<|endoftext|>", "<|sep|>"]
    tokenizer, encoder = exported(model, tmp_path, specials), Encoder(model, specials)
    joined = [specials[i % 2].join(exact[i:i + 3]) + specials[0] for i in range(0, len(exact), 3)]
    got = hf_ids(tokenizer, joined)
    assert [text for text, ids in zip(joined, got) if ids != encoder.encode(text, allowed_special="all")] == []


def test_same_ids_as_encode_for_many_small_trained_models(tmp_path):
    """Corpora of few letters, so that merges make the same text twice and
    texts hold characters without a token, TABs and runs of spaces."""
    rng = random.Random(5)
    for round_ in range(40):
        letters = rng.sample("abcdé中", rng.randint(2, 5))

        def text(words):
            return "".join(rng.choice(["", " ", " ", "  ", "\t", "\n"]) + "".join(
                rng.choice(letters) for _ in range(rng.randint(1, 6))) for _ in range(words))

        model = assign(*train_model(text(300), rng.randint(1, 60), tmp_path))
        probes = [text(rng.randint(0, 8)) + rng.choice(["", "x", " z "]) for _ in range(200)]
        assert hf_ids(to_hf_tokenizer(model), probes) == [model.encode(p) if p else [] for p in probes], round_


@pytest.fixture
def tables():
    """a, b, the marker, ab, marker+ab: the example of encode's rules."""
    vocab = ["a", "b", SPACE_MARKER, "ab", SPACE_MARKER + "ab"]
    return vocab, {key(0, 1): 0, key(2, 3): 1}, {t: i for i, t in enumerate(vocab)}


def differences(model, texts):
    """(text, encode's ids, the tokenizer's ids) of each text."""
    tokenizer = to_hf_tokenizer(model)
    return [(t, model.encode(t), hf_ids(tokenizer, [t])[0]) for t in texts]


def test_characters_beyond_u_ffff(tmp_path):
    """encode folds a code point to its low 16 bits; the tokenizer drops a
    character without a token."""
    model = assign(*train_model("\uf600 a\uf600 ab", 3, tmp_path))
    (_, encoded, hf), = differences(model, ["a\U0001F600"])
    assert (encoded, hf) == (model.encode("a\uf600"), model.encode("a"))
    # U+10020 is a SPACE to encode.
    assert differences(model, ["a\U00010020ab"])[0][1:] == (model.encode("a ab"), model.encode("aab"))
    with pytest.raises(RuntimeError, match="Invalid code point"):
        model.encode("a\U0001D800")
    assert hf_ids(to_hf_tokenizer(model), ["a\U0001D800"]) == [model.encode("a")]


def test_merges_join_words_only_in_encode(tables, tmp_path):
    """A merge whose right token holds the marker: assigned by hand, or
    learnt from a corpus with U+0120 inside words."""
    vocab, merge_rank, token_to_id = tables
    vocab.append("a" + SPACE_MARKER + "ab")
    merge_rank[key(0, 4)] = 2
    token_to_id = {t: i for i, t in enumerate(vocab)}
    assert differences(assign(vocab, merge_rank, token_to_id), ["a ab"])[0][1:] == ([5], [0, 4])
    learnt = assign(*train_model(f"x{SPACE_MARKER}y " * 5, 2, tmp_path))
    assert f"x{SPACE_MARKER}" in learnt.vocab
    (_, encoded, hf), = differences(learnt, [f"x{SPACE_MARKER}y"])
    assert len(encoded) < len(hf)


def test_tables_that_disagree(tables):
    vocab, merge_rank, token_to_id = tables
    # Two merges of one rank: encode applies the leftmost, the tokenizer
    # the one of the smaller pair key.
    vocab.append("ba")
    tied = assign(vocab, {key(0, 1): 0, key(1, 0): 0}, {**token_to_id, "ba": 5})
    assert differences(tied, ["bab"])[0][1:] == ([5, 1], [1, 3])
    # An id beyond 16 bits is taken as encode takes it.
    wide = assign(vocab[:5], merge_rank, {**token_to_id, "ab": 3 + 65536})
    assert differences(wide, ["ab"])[0][1:] == ([3], [3])


def test_merges_of_a_token_that_encode_never_gives_are_left_out():
    """Two tokens of one text: encode only ever gives the one token_to_id
    holds, the later, so the merges of the earlier never apply."""
    vocab = ["a", "b", "ab", "ab", "aba", "abb"]
    merge_rank = {key(0, 1): 0, key(2, 0): 1, key(3, 1): 2}
    model = assign(vocab, merge_rank, {"a": 0, "b": 1, "ab": 3, "aba": 4, "abb": 5})
    tokenizer = to_hf_tokenizer(model)
    assert json.loads(tokenizer.to_str())["model"]["merges"] == [["a", "b"], ["ab", "b"]]
    assert hf_ids(tokenizer, ["aba", "abb"]) == [model.encode("aba"), model.encode("abb")] == [[3, 0], [5]]


def test_merges_that_encode_never_applies_are_left_out(tables):
    vocab, merge_rank, token_to_id = tables
    model = assign(vocab, {**merge_rank, key(2, 3): NO_RANK}, token_to_id)
    assert json.loads(to_hf_tokenizer(model).to_str())["model"]["merges"] == [["a", "b"]]
    assert differences(model, [" ab"])[0][1:] == ([2, 3], [2, 3])


@pytest.mark.parametrize("change, message", [
    (lambda v, m, t: ([], {}, {}), "the model is not trained: its vocab is empty"),
    (lambda v, m, t: (v, {**m, key(1, 9): 2}, t), "merge of rank 2 names token id 9, beyond the vocab of 5 tokens"),
    (lambda v, m, t: (v, m, {k: i for k, i in t.items() if k != "ab"}),
     "merge of rank 0 makes 'ab', which token_to_id lacks"),
    (lambda v, m, t: (v, m, {k: i for k, i in t.items() if k != SPACE_MARKER + "ab"}),
     "merge of rank 1 makes 'Ġab', which token_to_id lacks"),
])
def test_a_model_that_cannot_be_expressed_is_refused(tables, tmp_path, change, message):
    model = assign(*change(*tables))
    with pytest.raises(HFExportError, match=message):
        export_hf(model, tmp_path / "tokenizer.json")
    assert list(tmp_path.iterdir()) == []



EOT, END, PAD = "<|endoftext|>", "<|end", "<|pad|>"
SPECIALS = [EOT, END, PAD]
WORDS = ["the", " lower", " tower", "\tnew", "est", " ", "  ", "中文", "é"]


@pytest.fixture
def words_model(tmp_path):
    rng = random.Random(7)
    return assign(*train_model("".join(rng.choice(WORDS) for _ in range(3000)), 40, tmp_path))


def texts_with_specials(seed=11):
    """Texts of WORDS and specials: at the start, the end, in a row, inside
    words, "<|end" alone and before "<|endoftext|>"; some with characters
    that have no token."""
    rng = random.Random(seed)
    shown = ["", EOT, f"{EOT}the", f"the{PAD}", f"{PAD}{PAD}{EOT}", f"lo{END}{EOT}wer", f"the{END}oftext", "x<|"]
    pieces = WORDS + SPECIALS + ["<|", "|>", "x"]
    return shown + ["".join(rng.choice(pieces) for _ in range(rng.randint(1, 12))) for _ in range(400)]


def test_special_tokens_get_the_encoders_ids_and_decode_as_it_does(words_model, tmp_path):
    """Tokenizer.from_file's ids (add_special_tokens left on: there is no
    post-processor) are the Encoder's with allowed_special="all", and its
    decode with skip_special_tokens is decode_text with skip_special."""
    tokenizer, encoder = exported(words_model, tmp_path, SPECIALS), Encoder(words_model, SPECIALS)
    texts = texts_with_specials()
    got = [encoding.ids for encoding in tokenizer.encode_batch(texts)]
    assert got == [encoder.encode(text, allowed_special="all") for text in texts]
    assert ([tokenizer.decode(ids, skip_special_tokens=True) for ids in got]
            == [encoder.decode_text(ids, skip_special=True) for ids in got])
    saved = json.loads((tmp_path / "tokenizer.json").read_text())
    assert saved["post_processor"] is None and [(t["id"], t["content"], t["special"]) for t in saved["added_tokens"]] \
        == [(len(words_model.vocab) + i, text, True) for i, text in enumerate(SPECIALS)]


def test_transformers_loads_the_folder_with_the_roles_and_adds_no_id(words_model, tmp_path):
    from transformers import AutoTokenizer

    export_hf(words_model, tmp_path / "tokenizer.json", SPECIALS, bos_token=EOT, eos_token=EOT, pad_token=PAD,
              unk_token=END)
    roles = {"bos_token": EOT, "eos_token": EOT, "pad_token": PAD, "unk_token": END}
    assert json.loads((tmp_path / "special_tokens_map.json").read_text()) == roles
    tokenizer, encoder = AutoTokenizer.from_pretrained(tmp_path), Encoder(words_model, SPECIALS)
    ids = encoder.special_tokens
    assert ({role: getattr(tokenizer, role) for role in roles}, tokenizer.eos_token_id, tokenizer.pad_token_id,
            tokenizer.unk_token_id) == (roles, ids[EOT], ids[PAD], ids[END])
    texts = texts_with_specials(seed=12)[:100]
    got = tokenizer(texts)["input_ids"]
    assert got == [encoder.encode(text, allowed_special="all") for text in texts]
    assert tokenizer.batch_decode(got, skip_special_tokens=True) == encoder.decode_batch(got, skip_special=True)
    padded = tokenizer(["the", "the lower"], padding=True)
    assert padded["input_ids"][0] == encoder.encode("the") + [ids[PAD]] * (len(encoder.encode("the lower")) - 1)


@pytest.mark.parametrize("call, error, message", [
    (lambda model, path: to_hf_tokenizer(model, ["the"]), HFExportError,
     "special token 'the' would have the id 27 there, not 53: its text is a token of the vocab"),
    (lambda model, path: export_hf(model, path / "tokenizer.json", [EOT], eos_token=PAD), ValueError,
     f"eos_token '{PAD}' is not one of the special tokens"),
    (lambda model, path: export_hf(model, path / "tokenizer.json", pad_token=PAD), ValueError,
     f"pad_token '{PAD}' is not one of the special tokens"),
    (lambda model, path: export_hf(model, path / "hf.json", [EOT], eos_token=EOT), ValueError,
     "hf.json: the roles of special tokens are written beside a tokenizer.json: name the output so"),
    (lambda model, path: export_hf(model, path / "tokenizer.json", [EOT, EOT]), ValueError,
     f"special token '{EOT}' is given twice"),
], ids=["text_of_a_token", "role_not_special", "role_without_specials", "roles_other_name", "twice"])
def test_special_tokens_that_cannot_be_exported_are_refused(words_model, tmp_path, call, error, message):
    folder = tmp_path / "out"
    folder.mkdir()
    with pytest.raises(error) as refused:
        call(words_model, folder)
    assert str(refused.value).endswith(message)
    assert list(folder.iterdir()) == []
