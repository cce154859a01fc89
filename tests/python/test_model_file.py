"""save_model and load_model: round trips, the file layout that older saves
have, atomic writes, and refusals of files that hold no loadable model."""

import json
import random

import pytest

import varnok_api
from models import assign, random_model, state, train_model
from varnok_tools import ModelFileError, load_model, save_model
from varnok_tools.outputs import write_output


def test_round_trip_of_trained_and_untrained_models(tmp_path):
    trained = assign(*train_model("the cat sat on the mat\nthe hat\n中文 naïve \uf600x\n", 30, tmp_path))
    for model in (trained, varnok_api.BPE(123)):
        save_model(model, tmp_path / "model.json")
        loaded = load_model(tmp_path / "model.json")
        assert state(loaded) == state(model)
        if model is trained:
            assert loaded.encode("the cat 中文") == trained.encode("the cat 中文") != []


def test_round_trip_of_assigned_models_whose_ids_name_tokens(tmp_path):
    """Ranks that tie or are never applied, texts that token_to_id lacks and
    ids of other tokens survive; only ids that name no token are refused."""
    rng, kept = random.Random(11), 0
    for _ in range(200):
        vocab, merge_rank, token_to_id = random_model(rng)
        model = assign(vocab, merge_rank, token_to_id)
        ids = [p >> 16 for p in merge_rank] + [p & 0xFFFF for p in merge_rank] + list(token_to_id.values())
        path = tmp_path / "model.json"
        path.unlink(missing_ok=True)
        if all(i < len(vocab) for i in ids):
            save_model(model, path)
            assert state(load_model(path)) == state(model)
            kept += 1
        else:
            with pytest.raises(ModelFileError, match="names no token"):
                save_model(model, path)
            assert not path.exists()
    assert 20 < kept < 180


def test_a_file_saved_by_hand_in_the_same_layout_loads(tmp_path):
    """As models were saved before save_model: json.dump of the four
    attributes, ASCII escapes and all, keys in another order."""
    model = assign(*train_model("low lower lowest 中文\n", 10, tmp_path))
    with open(tmp_path / "model.json", "w") as f:
        json.dump({"token_to_id": model.token_to_id, "vocab": model.vocab, "merge_rank": model.merge_rank,
                   "vocab_size": model.vocab_size}, f, indent=2)
    assert state(load_model(tmp_path / "model.json")) == state(model)


GOOD = {"vocab_size": 10, "vocab": ["a", "b", "ab"], "merge_rank": {"1": 0}, "token_to_id": {"a": 0, "b": 1, "ab": 2}}


def changed(**changes):
    return json.dumps({**GOOD, **changes}).encode()


@pytest.mark.parametrize("content, message", [
    (b"", "not JSON (Expecting value at line 1 column 1)"),
    (b'{"vocab_size": 10,', "not JSON (Expecting property name enclosed in double quotes at line 1 column 19)"),
    (b'{"vocab": ["\xff"]}', "not UTF-8 text (invalid start byte at byte 12)"),
    # JSON past what the json module reads: nesting past the recursion limit,
    # a number of more digits than int() converts.
    (b"[" * 200_000 + b"]" * 200_000, "not JSON that can be read: nested too deeply"),
    (b'{"vocab_size": ' + b"9" * 5000 + b"}", "not JSON that can be read: a number of more than 4300 digits"),
    (b"[1, 2]", "not a saved model: a JSON object with the keys vocab_size, vocab, merge_rank, token_to_id expected"),
    # A Hugging Face tokenizer.json.
    (b'{"version": "1.0", "model": {"type": "BPE", "vocab": {}, "merges": []}}', "not a saved model"),
    (json.dumps({k: v for k, v in GOOD.items() if k != "merge_rank"}).encode(), "no key 'merge_rank'"),
    (changed(notes="mine"), "unexpected key 'notes'"),
    (changed(vocab_size="10"), "vocab_size is not an integer: '10'"),
    (changed(vocab_size=True), "vocab_size is not an integer: True"),
    (changed(vocab_size=1 << 31), "vocab_size is out of range: 2147483648"),
    (changed(vocab="ab"), "vocab is not a list"),
    (changed(vocab=["a", 2, "ab"]), "vocab[1] is not a string: 2"),
    (changed(vocab=["a", [[[[[[[["b"]]]]]]]], "ab"]), "vocab[1] is not a string: [[[[[[[...]]]]]]]"),
    (changed(vocab=["a", "\ud800", "ab"]), "vocab[1] holds a lone surrogate"),
    (changed(merge_rank=[1, 0]), "merge_rank is not an object"),
    (changed(merge_rank={"one": 0}), "merge_rank key 'one' is not a number"),
    (changed(merge_rank={"-1": 0}), "merge_rank key '-1' is not a number"),
    (changed(merge_rank={str(1 << 32): 0}), f"merge_rank key {1 << 32} is out of range"),
    (changed(merge_rank={"9" * 5000: 0}), "merge_rank key 99999999999999999... is out of range"),
    (changed(merge_rank={"0" * 5000 + "196608": 0}),
     "merge_rank key 00000000000000000...: its left id 3 names no token"),
    (changed(merge_rank={"1": 1.0}), "merge_rank[1] is not an integer: 1.0"),
    (changed(merge_rank={"1": -1}), "merge_rank[1] is out of range: -1"),
    (changed(merge_rank={str(3 << 16 | 1): 0}), f"merge_rank key {3 << 16 | 1}: its left id 3 names no token (3 in vocab)"),
    (changed(merge_rank={"7": 0}), "merge_rank key 7: its right id 7 names no token (3 in vocab)"),
    (changed(token_to_id=["a"]), "token_to_id is not an object"),
    (changed(token_to_id={"a": "0"}), "token_to_id['a'] is not an integer: '0'"),
    (changed(token_to_id={"a": 3}), "token_to_id['a']: id 3 names no token (3 in vocab)"),
    (changed(token_to_id={"a": 65536}), "token_to_id['a']: id 65536 names no token (3 in vocab)"),
    (changed(token_to_id={"\udc00": 0}), "token_to_id['\\udc00'] holds a lone surrogate"),
])
def test_a_bad_file_is_refused_naming_the_file_and_the_fault(tmp_path, content, message):
    path = tmp_path / "model.json"
    path.write_bytes(content)
    with pytest.raises(ModelFileError) as refused:
        load_model(path)
    assert str(refused.value).startswith(f"{path}: {message}")


def test_a_missing_file_is_refused_naming_it(tmp_path):
    with pytest.raises(ModelFileError, match=f"^{tmp_path / 'none.json'}: No such file or directory$"):
        load_model(tmp_path / "none.json")


@pytest.mark.parametrize("stop", [OSError("disk full"), KeyboardInterrupt()])
def test_an_interrupted_write_leaves_the_old_file_and_no_other(tmp_path, stop):
    path = tmp_path / "model.json"
    path.write_text("old")

    def write(f):
        f.write(b"half of it")
        raise stop

    with pytest.raises(type(stop)):
        write_output(path, write)
    assert [p.name for p in tmp_path.iterdir()] == ["model.json"]
    assert path.read_text() == "old"


@pytest.mark.parametrize("name, reason", [("missing/model.json", "No such file or directory"),
                                          ("file/model.json", "Not a directory"),
                                          ("x" * 300, "File name too long")])
def test_a_path_that_cannot_be_written_is_named_not_the_temporary_file(tmp_path, name, reason):
    """The temporary file is never made; removing it must not raise an error
    of its own in place of the one about path."""
    (tmp_path / "file").write_text("mine")
    with pytest.raises(OSError) as refused:
        write_output(tmp_path / name, lambda f: f.write(b"{}"))
    assert (refused.value.filename, refused.value.strerror) == (str(tmp_path / name), reason)
    assert [p.name for p in tmp_path.iterdir()] == ["file"]
