"""The `varnok` command as a user runs it: each subcommand's main path, its
errors as one line on standard error naming the file, and its exit status
(0 success, 2 usage, 1 anything else); Ctrl-C during training."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from tokenizers import Tokenizer

import varnok_api
from messages import too_few
from models import state
from varnok_tools import load_model, save_model

VARNOK = Path(sys.executable).parent / "varnok"
TEXT = "the lower tower\tthe lowest low\nnewer towers than the newest\n中文 naïve café\n"


def varnok(*args, stdin=None, cwd=None):
    """(exit status, standard output, standard error) of the command."""
    proc = subprocess.run([VARNOK, *map(str, args)], input=stdin, capture_output=True, timeout=300, cwd=cwd)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def failed(*args, stdin=None):
    """The one line on standard error of a run that exits with status 1."""
    status, out, err = varnok(*args, stdin=stdin)
    assert status == 1 and err.count("\n") == 1 and "Traceback" not in err, (status, err)
    return err.rstrip("\n")


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    path = tmp_path_factory.mktemp("corpus") / "corpus.txt"
    path.write_text(TEXT * 30, encoding="utf-8")
    return path


@pytest.fixture(scope="module")
def model_path(corpus):
    path = corpus.with_name("model.json")
    assert varnok("train", corpus, "--vocab-size", 60, "-o", path, "--quiet")[0] == 0
    return path


def test_train_prints_the_progress_lines_and_saves_what_the_module_learns(corpus, tmp_path):
    status, out, err = varnok("train", corpus, "--vocab-size", 60, "-o", tmp_path / "model.json")
    assert (status, err) == (0, "")
    direct = varnok_api.BPE(60)
    direct.train_fromfile(str(corpus), 0)
    assert "\rPre-Tokenizing  | " in out and out.endswith(f"({len(direct.vocab)}/60)\n")
    assert state(load_model(tmp_path / "model.json")) == state(direct)
    assert os.listdir(tmp_path) == ["model.json"]


def test_train_quiet_prints_nothing(corpus, tmp_path):
    assert varnok("train", corpus, "--vocab-size", 60, "-o", tmp_path / "model.json", "-q") == (0, "", "")


@pytest.mark.parametrize("content, vocab_size, message", [
    (None, 60, "{corpus}: no such file"),
    ("folder", 60, "{corpus}: not a file"),
    (TEXT, 5, "{corpus}: no model learnt: " + " ".join(too_few(5).split())),
    ("", 60, "{corpus}: no model learnt: the corpus holds no character"),
    (b"the \xff cat", 60, "{corpus}: cannot train on it: Invalid UTF-8"),
])
def test_train_that_fails_writes_no_model(tmp_path, content, vocab_size, message):
    corpus = tmp_path / "corpus.txt"
    if content == "folder":
        corpus.mkdir()
    elif content is not None:
        corpus.write_bytes(content if isinstance(content, bytes) else content.encode())
    assert failed("train", corpus, "--vocab-size", vocab_size, "-o", tmp_path / "model.json", "-q") == \
        "varnok train: " + message.format(corpus=corpus)
    assert not (tmp_path / "model.json").exists()


@pytest.mark.parametrize("out, reason", [("no/model.json", "No such file or directory"),
                                         (".", "Is a directory")])
def test_train_names_an_output_it_cannot_write(corpus, tmp_path, out, reason):
    assert failed("train", corpus, "--vocab-size", 60, "-o", tmp_path / out, "-q") == \
        f"varnok train: {tmp_path / out}: {reason}"
    assert sorted(os.listdir(tmp_path)) == []


def test_ctrl_c_during_training_leaves_no_model(tmp_path):
    """Training holds the interpreter until it ends; the interruption is
    handled then, before the model is written."""
    corpus = tmp_path / "corpus.txt"
    words = [f"{a}{b}{c}" for a in "abcdefghij" for b in "klmnopqrst" for c in "uvwxyzéàüö"]
    corpus.write_text(" ".join(words[i * 7919 % len(words)] for i in range(1_500_000)))
    proc = subprocess.Popen([VARNOK, "train", corpus, "--vocab-size", "3000", "-o", tmp_path / "model.json"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert proc.stdout.read(1) == b"\r"  # the first progress line: training has started
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=300)
    assert (proc.returncode, err) == (1, b"varnok train: interrupted\n")
    assert os.listdir(tmp_path) == ["corpus.txt"]


def test_encode_writes_a_line_of_ids_per_line_from_stdin_or_files(model_path, tmp_path):
    model = load_model(model_path)
    (tmp_path / "a.txt").write_bytes(b"the newest tower\r\n\nzzz\n")
    (tmp_path / "b.txt").write_bytes("lower café 中文 ab\tc".encode())  # no line end at the end
    lines = ["the newest tower", "", "zzz", "lower café 中文 ab\tc"]
    expected = "".join(" ".join(map(str, model.encode(line))) + "\n" for line in lines)
    assert varnok("encode", model_path, tmp_path / "a.txt", tmp_path / "b.txt") == (0, expected, "")
    stdin = "\n".join(lines).encode()
    assert varnok("encode", model_path, stdin=stdin) == (0, expected, "")
    assert varnok("encode", model_path, stdin=b"") == (0, "", "")


def test_decode_gives_back_the_text_of_known_characters(model_path):
    text = "the newest  tower\tlow\n中文 café\nzzz lower\n"
    status, ids, _ = varnok("encode", model_path, stdin=text.encode())
    assert status == 0
    assert varnok("decode", model_path, stdin=ids.encode()) == (0, "the newest  towerlow\n中文 café\n lower\n", "")


@pytest.mark.parametrize("command, stdin, message", [
    ("encode", b"the\nlow \xff\n", "<stdin>:2: not UTF-8: invalid start byte"),
    ("encode", "low\nthe \U0002D800".encode(), "<stdin>:2: cannot encode: Invalid code point"),
    ("decode", b"1 2\n3 x\n", "<stdin>:2: 'x' is not a token id (the model has {tokens} tokens)"),
    ("decode", b"1 {tokens}\n", "<stdin>:1: '{tokens}' is not a token id (the model has {tokens} tokens)"),
    ("decode", b"-1\n", "<stdin>:1: '-1' is not a token id (the model has {tokens} tokens)"),
])
def test_a_bad_input_line_is_named_by_file_and_line(model_path, command, stdin, message):
    tokens = len(load_model(model_path).vocab)
    stdin = stdin.replace(b"{tokens}", str(tokens).encode())
    assert failed(command, model_path, stdin=stdin) == f"varnok {command}: {message.format(tokens=tokens)}"


@pytest.mark.parametrize("command", ["encode", "decode", "export-hf", "encode-dataset"])
def test_a_bad_model_file_or_a_missing_input_is_named(command, model_path, tmp_path):
    extra = {"export-hf": ["-o", tmp_path / "tokenizer.json"],
             "encode-dataset": [model_path, "--out", tmp_path / "out"]}.get(command, [])
    (tmp_path / "model.json").write_text('{"vocab": []}')
    assert failed(command, tmp_path / "model.json", *extra) == \
        f"varnok {command}: {tmp_path / 'model.json'}: no key 'vocab_size'"
    assert failed(command, tmp_path / "none.json", *extra) == \
        f"varnok {command}: {tmp_path / 'none.json'}: No such file or directory"
    if command in ("encode", "decode"):
        assert failed(command, model_path, tmp_path / "none.txt") == \
            f"varnok {command}: {tmp_path / 'none.txt'}: No such file or directory"


def test_export_hf_writes_a_tokenizer_with_encodes_ids(model_path, tmp_path):
    assert varnok("export-hf", model_path, "-o", tmp_path / "tokenizer.json") == (0, "", "")
    tokenizer = Tokenizer.from_file(str(tmp_path / "tokenizer.json"))
    text = "the newest towers than the lowest 中文"
    assert tokenizer.encode(text, add_special_tokens=False).ids == load_model(model_path).encode(text)


def test_an_untrained_model_is_refused(tmp_path):
    save_model(varnok_api.BPE(10), tmp_path / "model.json")
    for command, extra in (("export-hf", ["-o", tmp_path / "tokenizer.json"]), ("encode", []), ("decode", [])):
        assert failed(command, tmp_path / "model.json", *extra, stdin=b"1\n") == \
            f"varnok {command}: {tmp_path / 'model.json'}: the model is not trained: its vocab is empty"
    assert not (tmp_path / "tokenizer.json").exists()


def test_export_hf_refuses_a_model_it_cannot_express(tmp_path):
    model = varnok_api.BPE(10)
    model.vocab, model.merge_rank, model.token_to_id = ["a", "b", "ab"], {1: 0}, {"a": 0, "b": 1}
    save_model(model, tmp_path / "model.json")
    assert failed("export-hf", tmp_path / "model.json", "-o", tmp_path / "tokenizer.json") == \
        f"varnok export-hf: {tmp_path / 'model.json'}: cannot be exported: merge of rank 0 makes 'ab', " \
        "which token_to_id lacks"
    assert not (tmp_path / "tokenizer.json").exists()


@pytest.mark.parametrize("args", [[], ["train"], ["train", "c.txt", "-o", "m.json"],
                                  ["train", "c.txt", "--vocab-size", "x", "-o", "m.json"],
                                  ["train", "c.txt", "--vocab-size", "65536", "-o", "m.json"],
                                  ["encode"], ["export-hf", "m.json"], ["encode-dataset", "m.json", "in.txt"],
                                  ["tokenize", "m.json"]])
def test_usage_errors_exit_with_2(args, tmp_path):
    status, out, err = varnok(*args, cwd=tmp_path)
    assert (status, out) == (2, "") and err.startswith("usage: varnok")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("command", ["train", "encode", "decode", "encode-dataset", "export-hf"])
def test_help_of_each_command(command):
    status, out, err = varnok(command, "--help")
    assert (status, err) == (0, "") and out.startswith(f"usage: varnok {command} ")


def test_installed_without_the_extras_names_what_to_install(model_path, tmp_path):
    """A command whose optional dependency is missing says which extra brings it."""
    blocked = tmp_path / "blocked"
    for name in ("tokenizers", "distributed"):
        (blocked / name).mkdir(parents=True)
        (blocked / name / "__init__.py").write_text("raise ImportError('not installed')")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(blocked), os.environ.get("PYTHONPATH")]))}
    for args, extra in ((["export-hf", model_path, "-o", tmp_path / "t.json"], "hf"),
                        (["encode-dataset", model_path, model_path, "--out", tmp_path / "out"], "dataset")):
        proc = subprocess.run([VARNOK, *map(str, args)], capture_output=True, text=True, env=env, timeout=120)
        assert proc.returncode == 1 and proc.stderr.count("\n") == 1, proc.stderr
        assert f"pip install 'varnok_api[{extra}]'" in proc.stderr
