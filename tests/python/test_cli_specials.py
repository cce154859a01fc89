"""Special tokens on the command line: train --special against training on
the corpus with each special a line break; what encode-dataset, decode,
vocab, stats and export-hf make of them; and every bad special-token input,
refused in one line with nothing written."""

import bz2
import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from reference import reference_special_pieces
from varnok_tools import load_encoder

VARNOK = Path(sys.executable).parent / "varnok"
EOT, END, PAD = "<|endoftext|>", "<|end", "<|pad|>"
SPECIALS = [EOT, END, PAD]
# Specials at the start, the end, in a row, inside words, and the prefix
# "<|end" of "<|endoftext|>" alone and before it (leftmost, then longest).
DOCUMENTS = (f"{EOT}the lower tower{EOT}the lowest low\nnewér{PAD}towers than{EOT}{EOT}the newest{END}\n"
             f"low{END}{EOT}lower<|en{PAD}d\tnew{EOT}\n")


def varnok(*args, cwd=None):
    """(exit status, standard output, standard error) of the command."""
    args = [arg if isinstance(arg, bytes) else str(arg) for arg in args]
    proc = subprocess.run([VARNOK, *args], capture_output=True, timeout=300, cwd=cwd)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode(errors="replace")


def as_line_breaks(text):
    """The text with each special in it a line break: from the start, at
    each character the longest special that starts there, if any."""
    out, at, longest_first = [], 0, sorted(SPECIALS, key=len, reverse=True)
    while at < len(text):
        found = next((special for special in longest_first if text.startswith(special, at)), None)
        out.append("\n" if found else text[at])
        at += len(found) if found else 1
    return "".join(out)


def tables(path):
    saved = json.loads(Path(path).read_text(encoding="utf-8"))
    return saved["vocab"], saved["merge_rank"], saved["token_to_id"], saved.get("special_tokens")


def test_train_special_learns_what_the_corpus_with_each_special_a_line_break_gives(tmp_path):
    """Two inputs, the first over a megabyte with a special across the end of
    the first block read (BLOCK), the second compressed; and a single file,
    which is copied too. --vocab-size counts the specials."""
    block = 1 << 20
    first = DOCUMENTS * (block // len(DOCUMENTS.encode()) + 2)
    at = len(first.encode()[:block - 5].decode(errors="ignore"))
    first = first[:at] + EOT + first[at:]
    second = DOCUMENTS.replace("low", "lowly")
    (tmp_path / "first.txt").write_text(first, encoding="utf-8")
    (tmp_path / "second.txt.bz2").write_bytes(bz2.compress(second.encode()))
    (tmp_path / "cut.txt").write_text(as_line_breaks(first) + "\n" + as_line_breaks(second), encoding="utf-8")
    (tmp_path / "small.txt").write_text(second, encoding="utf-8")
    (tmp_path / "small-cut.txt").write_text(as_line_breaks(second), encoding="utf-8")
    specials = [arg for text in SPECIALS for arg in ("--special", text)]
    for with_specials, without in ((["first.txt", "second.txt.bz2"], "cut.txt"), (["small.txt"], "small-cut.txt")):
        assert varnok("train", *with_specials, "--vocab-size", 30, *specials, "-o", "special.json", "-q",
                      cwd=tmp_path)[0] == 0
        assert varnok("train", without, "--vocab-size", 27, "-o", "plain.json", "-q", cwd=tmp_path)[0] == 0
        vocab, merge_rank, token_to_id, special_tokens = tables(tmp_path / "special.json")
        assert (vocab, merge_rank, token_to_id, None) == tables(tmp_path / "plain.json")
        assert len(vocab) == 27 and special_tokens == {text: 27 + i for i, text in enumerate(SPECIALS)}


def test_train_that_stops_short_compares_with_the_tokens_left_to_learn(tmp_path):
    (tmp_path / "c.txt").write_text(f"ab{EOT}ab ab\n", encoding="utf-8")
    status, out, err = varnok("train", "c.txt", "--vocab-size", 100, "--special", EOT, "-o", "m.json", cwd=tmp_path)
    learnt = len(tables(tmp_path / "m.json")[0])
    assert (status, err) == (0, f"varnok train: learnt {learnt} of 99 tokens (--vocab-size 100 less 1 special): "
                                "the corpus has no more pairs\n")
    assert out.startswith(f"learnt {learnt} tokens and 1 special token in ")


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    """A model of three special tokens and one of none, trained on DOCUMENTS;
    the documents, and the same as JSON Lines."""
    path = tmp_path_factory.mktemp("specials")
    (path / "docs.txt").write_text(DOCUMENTS * 20, encoding="utf-8")
    (path / "docs.jsonl").write_text("".join(json.dumps({"text": line}) + "\n" for line in DOCUMENTS.splitlines()))
    for name, specials in (("model.json", SPECIALS), ("plain.json", [])):
        assert varnok("train", "docs.txt", "--vocab-size", 40, *(a for t in specials for a in ("--special", t)),
                      "-o", name, "-q", cwd=path)[0] == 0
    return path


def test_vocab_lists_the_specials_after_the_vocab_and_alone(workdir):
    vocab = tables(workdir / "model.json")[0]
    listed = [f"{i}\t{text}\n" for i, text in enumerate(vocab + SPECIALS)]
    assert varnok("vocab", "model.json", cwd=workdir) == (0, "".join(listed), "")
    assert varnok("vocab", "--special", "model.json", cwd=workdir) == (0, "".join(listed[len(vocab):]), "")
    assert varnok("vocab", "--special", "plain.json", cwd=workdir) == (0, "", "")


def test_decode_writes_a_specials_text(workdir):
    encoder = load_encoder(workdir / "model.json")
    ids = encoder.encode(f"{PAD}the lower{EOT}", allowed_special="all")
    proc = subprocess.run([VARNOK, "decode", "model.json"], input=" ".join(map(str, ids)).encode(),
                          capture_output=True, cwd=workdir, timeout=300)
    assert (proc.returncode, proc.stdout.decode()) == (0, f"{PAD}the lower{EOT}\n")


def test_stats_counts_each_specials_text_as_an_encoder_finds_it(workdir):
    status, out, _ = varnok("stats", "--json", "model.json", "docs.txt", cwd=workdir)
    found = [piece for line in DOCUMENTS.splitlines() for piece, special, _ in
             reference_special_pieces(line, SPECIALS) if special]
    assert status == 0 and json.loads(out)["special_tokens"] == {text: 20 * found.count(text) for text in SPECIALS}
    status, out, _ = varnok("stats", "model.json", "docs.txt", cwd=workdir)
    assert f"special tokens      {20 * len(found)} found\n  {20 * found.count(EOT):<16}{EOT}\n" in out
    assert json.loads(varnok("stats", "--json", "plain.json", "docs.txt", cwd=workdir)[1])["special_tokens"] == {}


# Options of encode-dataset, and the Encoder's arguments they stand for.
CHOICES = [
    (["--allowed-special", "all"], {"allowed_special": "all"}),
    (["--allowed-special", EOT, "--append", EOT, "--prepend", PAD, "--disallowed-special", "none"],
     {"allowed_special": {EOT}, "disallowed_special": (), "append": EOT, "prepend": PAD}),
    (["--disallowed-special", "none", "--append", PAD], {"disallowed_special": (), "append": PAD}),
]


@pytest.mark.parametrize("options, arguments", CHOICES)
@pytest.mark.parametrize("input_", ["docs.txt", "docs.jsonl"])
def test_encode_dataset_encodes_as_the_encoder_with_the_chosen_arguments(workdir, tmp_path, options, arguments,
                                                                        input_):
    out = tmp_path / "out"
    assert varnok("encode-dataset", "model.json", input_, "--out", out, "--threads", 1, *options, cwd=workdir)[0] == 0
    encoder = load_encoder(workdir / "model.json")
    texts = (workdir / "docs.txt").read_text().splitlines()[:None if input_ == "docs.txt" else 3]
    ids, offsets = encoder.encode_arrays(texts, **arguments)
    manifest = json.loads((out / "manifest.json").read_text())
    (part,) = manifest["partitions"]
    assert np.load(out / part["ids"]).tolist() == ids.tolist()
    assert np.load(out / part["offsets"]).tolist() == offsets.tolist()
    recorded = manifest["special_tokens"]
    assert (recorded["append"], recorded["prepend"]) == (arguments.get("append"), arguments.get("prepend"))
    # The same choices resume the run: nothing is left to do.
    status, said, _ = varnok("encode-dataset", "model.json", input_, "--out", out, *options, cwd=workdir)
    assert status == 0 and "encoding" not in said


def snapshot(folder):
    return {p: p.read_bytes() if p.is_file() else None for p in sorted(folder.rglob("*"))}


DATASET = ["encode-dataset", "model.json", "docs.txt", "--out", "{tmp}/out"]
PLAIN_DATASET = ["encode-dataset", "plain.json", "docs.txt", "--out", "{tmp}/out"]
TRAIN = ["train", "docs.txt", "--vocab-size", "60", "-o", "{tmp}/new.json"]
EXPORT = ["export-hf", "model.json", "-o", "{tmp}/tokenizer.json"]


def hint(text):
    return f"which is disallowed: --allowed-special '{text}' (or all) encodes it as its id, --disallowed-special none as text"


IT_HAS = f"(it has '{EOT}', '{END}', '{PAD}')"


@pytest.mark.parametrize("args, status, message", [
    (TRAIN + ["--special", ""], 2, "varnok train: error: argument --special: a special token's text is empty"),
    (TRAIN + ["--special", EOT, "--special", PAD, "--special", EOT], 2,
     f"varnok train: error: --special '{EOT}' is given twice"),
    (TRAIN[:3] + ["2"] + TRAIN[4:] + ["--special", EOT, "--special", PAD], 2,
     "varnok train: error: --vocab-size 2 leaves no id to learn beside 2 special tokens"),
    (TRAIN + ["--special", b"<\xff>"], 2, "varnok train: error: argument --special: not UTF-8: '<\\udcff>'"),
    (DATASET + ["--append", "<|x|>"], 1, f"varnok encode-dataset: model.json: --append '<|x|>' is not one of "
                                          f"its special tokens {IT_HAS}"),
    (DATASET + ["--allowed-special", EOT, "--allowed-special", "<|x|>"], 1,
     f"varnok encode-dataset: model.json: --allowed-special '<|x|>' is not one of its special tokens {IT_HAS}"),
    (PLAIN_DATASET + ["--prepend", EOT], 1,
     f"varnok encode-dataset: plain.json: --prepend '{EOT}' is not one of its special tokens (it has none)"),
    (DATASET + ["--disallowed-special", "some"], 2,
     # (argparse quotes the choices after it in some versions and not in others)
     "varnok encode-dataset: error: argument --disallowed-special: invalid choice: 'some'"),
    (DATASET + ["--append", ""], 2,
     "varnok encode-dataset: error: argument --append: a special token's text is empty"),
    (EXPORT + ["--eos", "<|x|>"], 1, f"varnok export-hf: model.json: --eos '<|x|>' is not one of its special tokens "
                                      f"{IT_HAS}"),
    (["export-hf", "model.json", "-o", "{tmp}/hf.json", "--pad", PAD], 2,
     "varnok export-hf: error: --bos, --eos, --pad and --unk write files beside the output, which must be named "
     "tokenizer.json then, not 'hf.json'"),
    (["decode", "model.json", "{tmp}/ids"], 1, "varnok decode: {tmp}/ids:1: '40' is not a token id "
                                                "(the model has 40 tokens)"),
], ids=["train_empty", "train_twice", "train_no_room", "train_not_utf8", "unknown_append", "unknown_allowed",
        "no_specials", "bad_disallowed", "empty_append", "unknown_eos", "roles_not_tokenizer_json", "decode_beyond"])
def test_a_bad_special_token_input_is_one_line_and_writes_nothing(workdir, tmp_path, args, status, message):
    (tmp_path / "ids").write_text("40\n")
    before = snapshot(workdir), snapshot(tmp_path)
    got, _, err = varnok(*(a.replace("{tmp}", str(tmp_path)) if isinstance(a, str) else a for a in args), cwd=workdir)
    message = message.replace("{tmp}", str(tmp_path))
    assert (got, err.splitlines()[-1][:len(message)]) == (status, message)
    assert status == 2 or err.count("\n") == 1
    assert (snapshot(workdir), snapshot(tmp_path)) == before


@pytest.mark.parametrize("input_, options, place", [
    ("docs.txt", [], f"1:1: holds the special token '{EOT}', {hint(EOT)}"),
    # Columns count characters: "é" is two bytes.
    ("docs.txt", ["--allowed-special", EOT], f"2:6: holds the special token '{PAD}', {hint(PAD)}"),
    ("docs.jsonl", ["--allowed-special", END, "--allowed-special", PAD],
     f"1: holds the special token '{EOT}' (character 1 of field 'text'), {hint(EOT)}"),
])
def test_a_document_with_a_disallowed_special_is_named_with_both_options(workdir, tmp_path, input_, options, place):
    status, _, err = varnok(*DATASET[:2], input_, "--out", tmp_path / "out", *options, cwd=workdir)
    assert (status, err) == (1, f"varnok encode-dataset: {workdir / input_}:{place}\n")


def test_a_resumed_encode_dataset_with_other_choices_is_refused(workdir, tmp_path):
    out = tmp_path / "out"
    assert varnok(*DATASET[:4], out, "--allowed-special", "all", cwd=workdir)[0] == 0
    before = snapshot(out)
    status, _, err = varnok(*DATASET[:4], out, "--allowed-special", "all", "--append", EOT, cwd=workdir)
    assert (status, err) == (1, f"varnok encode-dataset: {out} holds the output of other choices for special "
                                "tokens; choose another --out or remove it\n")
    assert snapshot(out) == before
