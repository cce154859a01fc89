"""The `varnok` command as a user runs it: each subcommand's main path, its
errors as one line on standard error naming the file, and its exit status
(0 success, 2 usage, 1 anything else); hostile input; Ctrl-C during
training."""

import bz2
import collections
import contextlib
import gzip
import importlib.metadata
import json
import lzma
import os
import random
import re
import signal
import socket
import stat
import subprocess
import sys
import threading
from pathlib import Path

import pytest
from distributed import LocalCluster
from tokenizers import Tokenizer

import varnok_api
from messages import too_few
from corpora import real_text
from models import assign, state, train_model
import processes
from processes import default_sigint
from reference import SPACE_MARKER
from varnok_tools import cli, load_model, save_model

VARNOK = Path(sys.executable).parent / "varnok"
TEXT = "the lower tower\tthe lowest low\nnewer towers than the newest\n中文 naïve café\n"


def varnok(*args, stdin=None, cwd=None):
    """(exit status, standard output, standard error) of the command."""
    proc = subprocess.run([VARNOK, *map(str, args)], input=stdin, capture_output=True, timeout=300, cwd=cwd)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode(errors="replace")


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
    assert varnok("train", corpus, "--vocab-size", 50, "-o", path, "--quiet")[0] == 0
    return path


def on_a_terminal(*args):
    """(exit status, standard output, what the command drew) with a terminal
    as its standard error and a pipe as its standard output."""
    return processes.on_a_terminal([VARNOK, *args])


# tqdm's bars: the bytes counted, with their speed, then the merges; the
# corpus's size is known, so the time left is shown.
BARS = re.compile(r"\rcounting: .*100%.* [\d.]+k?/[\d.]+k? \[.*<.*[kM]?B/s\].*"
                  r"merging: .*100%.*\| (\d+)/\1 \[.*merges/s\]\r?\n$", re.DOTALL)
SUMMARY = re.compile(r"learnt 50 tokens in \d+\.\d\d s\n")


@pytest.mark.parametrize("options, terminal, out_shown, err_shown", [
    ([], True, None, BARS),
    ([], False, SUMMARY, None),
    (["--progress", "--threads", "1"], False, None, BARS),
    (["--threads", "2"], False, SUMMARY, None),
    (["-q"], True, None, None),
    (["-q", "--threads", "3"], False, None, None),
], ids=["terminal", "pipe", "progress-to-pipe", "threads-2", "quiet-terminal", "quiet-pipe"])
def test_train_shows_progress_on_a_terminal_a_summary_elsewhere(corpus, tmp_path, options, terminal, out_shown,
                                                                err_shown):
    """The bars redraw in place on a terminal; written to a file, each
    drawing would stay, so a summary line goes to standard output instead.
    Whatever the threads and the progress, the model is train_fromfile's."""
    args = ["train", corpus, "--vocab-size", 50, "-o", tmp_path / "model.json", *options]
    status, out, err = on_a_terminal(*args) if terminal else varnok(*args)
    assert status == 0
    assert out_shown.fullmatch(out) if out_shown else out == ""
    assert err_shown.fullmatch(err) if err_shown else err == ""
    direct = varnok_api.BPE(50)
    direct.train_fromfile(str(corpus), 0)
    assert state(load_model(tmp_path / "model.json")) == state(direct)
    assert os.listdir(tmp_path) == ["model.json"]


def test_train_says_when_the_corpus_runs_out_of_pairs(corpus, tmp_path):
    status, out, err = varnok("train", corpus, "--vocab-size", 65535, "-o", tmp_path / "model.json", "-q")
    learnt = len(load_model(tmp_path / "model.json").vocab)
    assert learnt < 65535
    assert (status, out, err) == (0, "", f"varnok train: learnt {learnt} of 65535 tokens: the corpus has no more pairs\n")


@pytest.mark.parametrize("content, vocab_size, message", [
    (None, 60, "{corpus}: no such file"),
    ("folder", 60, "{corpus}: not a file"),
    (TEXT, 5, "{corpus}: no model learnt: " + " ".join(too_few(5).split())),
    ("", 60, "{corpus}: no model learnt: the corpus holds no character"),
    (b"the \xff cat", 60, "{corpus}:1:5: cannot train on it: not UTF-8: invalid start byte (byte FF)"),
    ("low\nthe towers \U0002D800".encode(), 60,
     "{corpus}:2:12: cannot train on it: U+2D800 has no 16-bit symbol: its low 16 bits, D800, are a surrogate"),
], ids=["missing", "folder", "too-few", "empty", "not-utf8", "no-symbol"])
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
    assert failed("train", corpus, "--vocab-size", 50, "-o", tmp_path / out, "-q") == \
        f"varnok train: {tmp_path / out}: {reason}"
    assert sorted(os.listdir(tmp_path)) == []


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


@pytest.mark.parametrize("tokens", [False, True], ids=["ids", "tokens"])
def test_encode_writes_what_a_loop_of_encode_writes_on_real_text(tmp_path, tokens):
    # Several blocks of lines, each encoded and formatted on the threads.
    text = real_text("multi.txt.xz", 3_000_000)
    model = assign(*train_model(text[:400_000], 1000, tmp_path))
    save_model(model, tmp_path / "model.json")
    (tmp_path / "text.txt").write_text(text, encoding="utf-8")
    table = [t.translate(cli.common.LINE_SAFE) for t in model.vocab] if tokens else list(map(str, range(len(model.vocab))))
    expected = "".join(" ".join(table[i] for i in model.encode(line)) + "\n" if line else "\n"
                       for line in text.split("\n")[:-1] if True)
    expected += " ".join(table[i] for i in model.encode(text.split("\n")[-1])) + "\n" if not text.endswith("\n") else ""
    for threads in (1, 2):
        assert varnok("encode", "--threads", threads, *["--tokens"] * tokens, tmp_path / "model.json",
                      tmp_path / "text.txt") == (0, expected, "")


@pytest.fixture(scope="module")
def specials_path(model_path):
    path = model_path.with_name("specials.json")
    save_model(load_model(model_path), path, special_tokens=["<|eot|>", "<|eot|>x"])
    return path


def test_encode_cuts_lines_at_the_special_tokens_it_is_told_to(specials_path):
    model = load_model(specials_path)
    eot, eotx = len(model.vocab), len(model.vocab) + 1
    lines = "the lower<|eot|>tower", "<|eot|>x<|eot|>", "low"
    stdin = "\n".join(lines).encode()

    def ids(*pieces):
        return " ".join(str(i) for piece in pieces for i in (model.encode(piece) if isinstance(piece, str) else [piece]))

    cut = "".join(line + "\n" for line in (ids("the lower", eot, "tower"), ids(eotx, eot), ids("low")))
    for allowed in (["--allowed-special", "all"], ["--allowed-special", "<|eot|>", "--allowed-special", "<|eot|>x"]):
        assert varnok("encode", *allowed, specials_path, stdin=stdin) == (0, cut, "")
    text = "".join(ids(line) + "\n" for line in lines)
    assert varnok("encode", "--disallowed-special", "none", specials_path, stdin=stdin) == (0, text, "")
    assert failed("encode", specials_path, stdin=stdin) == (
        "varnok encode: <stdin>:1:10: holds the special token '<|eot|>', which is disallowed: --allowed-special "
        "'<|eot|>' (or all) encodes it as its id, --disallowed-special none as text")
    assert failed("encode", "--allowed-special", "<|eot|>", specials_path, stdin=stdin).startswith(
        "varnok encode: <stdin>:2:1: holds the special token '<|eot|>x'")
    assert failed("encode", "--allowed-special", "<|x|>", specials_path, stdin=stdin) == (
        f"varnok encode: {specials_path}: --allowed-special '<|x|>' is not one of its special tokens "
        "(it has '<|eot|>', '<|eot|>x')")
    status, out, _ = varnok("encode", "--tokens", "--allowed-special", "all", specials_path, stdin=b"low<|eot|>")
    assert (status, out.split()[-1]) == (0, "<|eot|>")


def test_decode_gives_back_the_text_of_known_characters(model_path):
    text = "the newest  tower\tlow\n中文 café\nzzz lower\n"
    status, ids, _ = varnok("encode", model_path, stdin=text.encode())
    assert status == 0
    assert varnok("decode", model_path, stdin=ids.encode()) == (0, "the newest  towerlow\n中文 café\n lower\n", "")


@pytest.mark.parametrize("command, stdin, message", [
    ("encode", b"the\nlow \xff\n", "<stdin>:2:5: not UTF-8: invalid start byte (byte FF)"),
    ("encode", "low\nthe \U0002D800".encode(),
     "<stdin>:2:5: cannot encode: U+2D800 has no 16-bit symbol: its low 16 bits, D800, are a surrogate"),
    ("stats", "low\n中文 \U0010DABC".encode(),
     "<stdin>:2:4: cannot encode: U+10DABC has no 16-bit symbol: its low 16 bits, DABC, are a surrogate"),
    ("decode", b"1 2\n3 x\n", "<stdin>:2: 'x' is not a token id (the model has {tokens} tokens)"),
    ("decode", b"1 {tokens}\n", "<stdin>:1: '{tokens}' is not a token id (the model has {tokens} tokens)"),
    ("decode", b"-1\n", "<stdin>:1: '-1' is not a token id (the model has {tokens} tokens)"),
])
def test_a_bad_input_line_is_named_by_file_and_line(model_path, command, stdin, message):
    tokens = len(load_model(model_path).vocab)
    stdin = stdin.replace(b"{tokens}", str(tokens).encode())
    assert failed(command, model_path, stdin=stdin) == f"varnok {command}: {message.format(tokens=tokens)}"


@pytest.mark.parametrize("threads", [1, 2])
def test_encode_names_a_bad_line_blocks_in_and_writes_every_line_before_it(model_path, tmp_path, threads):
    """A bad line in the third block read, after blocks that a line longer
    than a block and a last line without a line end cut: its number counts
    every line of the blocks before it, and their lines are all written."""
    long_line = "the lowest " * ((1 << 20) // 11 + 10)
    good = [*["the lower tower"] * 50_000, long_line, *["newer towers"] * 60_000]
    (tmp_path / "bad.txt").write_bytes("\n".join(good).encode() + b"\nlow \xff\nthe low\n")
    (tmp_path / "good.txt").write_text("\n".join(good) + "\n", encoding="utf-8")
    status, ids, err = varnok("encode", "--threads", threads, model_path, tmp_path / "bad.txt")
    assert (status, err) == (1, f"varnok encode: {tmp_path / 'bad.txt'}:{len(good) + 1}:5: not UTF-8: invalid start "
                                "byte (byte FF)\n")
    assert ids == varnok("encode", model_path, tmp_path / "good.txt")[1]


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
    for name in ("tokenizers", "distributed", "numpy"):
        (blocked / name).mkdir(parents=True)
        (blocked / name / "__init__.py").write_text("raise ImportError('not installed')")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(blocked), os.environ.get("PYTHONPATH")]))}
    for args, extra in ((["export-hf", model_path, "-o", tmp_path / "t.json"], "hf"),
                        (["encode-dataset", model_path, model_path, "--out", tmp_path / "out"], "dataset")):
        proc = subprocess.run([VARNOK, *map(str, args)], capture_output=True, text=True, env=env, timeout=120)
        assert proc.returncode == 1 and proc.stderr.count("\n") == 1, proc.stderr
        assert f"pip install 'varnok_api[{extra}]'" in proc.stderr


@pytest.mark.parametrize("redirect, args, status, out, err", [
    (">&-", ["vocab", "{model}"], 1, b"", b"varnok vocab: standard output is closed\n"),
    (">&-", ["train", "{corpus}", "--vocab-size", "50", "-o", "{tmp}/model.json"], 1, b"",
     b"varnok train: standard output is closed\n"),
    # Commands that write nothing there run without it.
    (">&-", ["train", "{corpus}", "--vocab-size", "50", "-o", "{tmp}/model.json", "-q"], 0, b"", b""),
    (">&-", ["export-hf", "{model}", "-o", "{tmp}/model.json"], 0, b"", b""),
    (">/dev/full", ["vocab", "{model}"], 1, b"", b"varnok vocab: standard output: No space left on device\n"),
    ("<&-", ["decode", "{model}"], 1, b"", b"varnok decode: <stdin>: closed\n"),
    ("<&-", ["train", "-", "--vocab-size", "50", "-o", "{tmp}/model.json"], 1, b"", b"varnok train: <stdin>: closed\n"),
    # Without standard error the command runs, and its messages are dropped.
    ("2>&-", ["train", "{corpus}", "--vocab-size", "50", "-o", "{tmp}/model.json", "-q"], 0, b"", b""),
    ("2>&-", ["encode", "{model}", "{tmp}/bad.txt"], 1, b"\n", b""),
], ids=["stdout", "stdout-train", "stdout-train-quiet", "stdout-export", "stdout-full", "stdin", "stdin-train",
        "stderr-train", "stderr-bad-line"])
def test_a_standard_stream_closed_by_the_caller(model_path, corpus, tmp_path, redirect, args, status, out, err):
    (tmp_path / "bad.txt").write_bytes(b"\nlow \xff\n")
    args = [arg.format(model=model_path, corpus=corpus, tmp=tmp_path) for arg in args]
    proc = subprocess.run(["sh", "-c", f'"$@" {redirect}', "sh", VARNOK, *args], capture_output=True, timeout=300)
    assert (proc.returncode, proc.stdout, proc.stderr) == (status, out, err)
    assert status or (tmp_path / "model.json").exists()


def test_version_is_the_packages():
    assert varnok("--version") == (0, f"varnok {importlib.metadata.version('varnok_api')}\n", "")


@pytest.fixture
def books(tmp_path):
    """Corpus files, one ending without a line end, one with, one empty; the
    last line of the first and the first of the second would make one word
    if they met."""
    (tmp_path / "books").mkdir()
    texts = {"a.txt": "the lower tower\tlow", "b.txt": "er the newest\n", "c.txt": "", "notes.txt": TEXT}
    for name, text in texts.items():
        (tmp_path / ("books" if name != "notes.txt" else "") / name).write_text(text)
    return tmp_path, texts


def test_train_on_several_files_and_globs_learns_what_their_join_by_line_breaks_gives(books):
    folder, texts = books
    joined = folder / "joined.txt"
    joined.write_text("\n".join(texts[name] for name in ("notes.txt", "a.txt", "b.txt", "c.txt")))
    direct = varnok_api.BPE(50)
    direct.train_fromfile(str(joined), 0)
    assert varnok("train", folder / "notes.txt", folder / "books" / "*.txt", "--vocab-size", 50,
                  "-o", folder / "model.json", "-q") == (0, "", "")
    assert state(load_model(folder / "model.json")) == state(direct)
    assert sorted(os.listdir(folder)) == ["books", "joined.txt", "model.json", "notes.txt"]


def test_train_on_several_files_names_where_a_bad_character_is(books):
    folder, _ = books
    (folder / "books" / "bad.txt").write_bytes("the cat\nsat \U0001DC00 \xff".encode())
    assert failed("train", folder / "notes.txt", folder / "books/*.txt", "--vocab-size", 80, "-o",
                  folder / "model.json", "-q") == \
        f"varnok train: {folder / 'books/bad.txt'}:2:5: cannot train on it: U+1DC00 has no 16-bit symbol: " \
        "its low 16 bits, DC00, are a surrogate"
    assert sorted(os.listdir(folder)) == ["books", "notes.txt"]


# What the inputs of the tables below hold, by their name's stem; "a" ends
# without a line break, so that its last word would meet the next input's
# first if the two were not joined by one.
STREAMED = {"a": "the lower tower<|endoftext|>low", "b": "er the newest<|pad|>\n" * 3,
            "c": TEXT * 3, "-": "newer towers<|endoftext|>than the\nnewest"}


def streamed_inputs(folder, inputs, contents):
    """Writes each input file (compressed as its name says) from contents by
    its stem; returns standard input's bytes, if it is one of them."""
    for name in inputs:
        if name != "-":
            (folder / name).write_bytes(COMPRESS.get(Path(name).suffix, bytes)(contents[name.split(".")[0]]))
    return contents.get("-") if "-" in inputs else None


@pytest.mark.parametrize("threads", ["1", "2"])
@pytest.mark.parametrize("inputs, specials", [
    (["a.txt", "b.txt.gz"], []),
    (["a.txt.xz", "-", "c.txt.bz2"], []),
    (["-", "a.txt", "b.txt"], ["<|endoftext|>"]),
    (["c.txt", "a.txt.gz", "b.txt.xz"], ["<|endoftext|>", "<|pad|>"]),
], ids=["files-and-gz", "xz-stdin-bz2", "stdin-first-special", "two-specials"])
def test_train_reads_files_standard_input_and_compressed_files_in_place(tmp_path, inputs, specials, threads):
    """No copy of the corpus: each input is read as it is, decompressed on
    the way, and the model is train_fromfile's on the inputs joined by a
    line break, each special's text written as one."""
    stdin = streamed_inputs(tmp_path, inputs, {k: v.encode() for k, v in STREAMED.items()})
    joined = "\n".join(STREAMED[name.split(".")[0]] for name in inputs)
    for special in specials:
        joined = joined.replace(special, "\n")
    (tmp_path / "joined.txt").write_text(joined)
    direct = varnok_api.BPE(40)
    direct.train_fromfile(str(tmp_path / "joined.txt"), 0)
    assert varnok("train", *inputs, "--vocab-size", 40 + len(specials), *(a for t in specials for a in ("--special", t)),
                  "--threads", threads, "-o", tmp_path / "model.json", "-q", stdin=stdin, cwd=tmp_path) == (0, "", "")
    assert state(load_model(tmp_path / "model.json")) == state(direct)


# Faults in each kind of input: the message names the first in corpus
# order, whatever the threads, by input, line and column (in characters of
# the input as it is, special tokens' texts included).
BAD = {"ok": "the lower tower\nthe lowest\n" * 3, "utf8": "the cat\nsat on \udcff the mat",
       "symbol": "low\nthe towers \U0002D800", "special": "ab<|endoftext|>cd \xe9\udcff x",
       "late": "a line of text\n" * 100_000 + "the \udcc3( cat"}  # "\udcXX": the byte XX, which is not UTF-8 there
NOT_UTF8 = "cannot train on it: not UTF-8: invalid start byte (byte FF)"


@pytest.mark.parametrize("threads", ["1", "2"])
@pytest.mark.parametrize("inputs, stdin, message", [
    (["ok.txt", "utf8.txt", "symbol.txt"], None, "utf8.txt:2:8: " + NOT_UTF8),
    (["ok.txt.gz", "symbol.txt.xz", "utf8.txt"], None,
     "symbol.txt.xz:2:12: cannot train on it: U+2D800 has no 16-bit symbol: its low 16 bits, D800, are a surrogate"),
    (["ok.txt", "-", "utf8.txt"], "late",
     "<stdin>:100001:5: cannot train on it: not UTF-8: invalid continuation byte (byte C3)"),
    (["utf8.txt", "-"], "symbol", "utf8.txt:2:8: " + NOT_UTF8),
    (["-", "special.txt"], "ok", "special.txt:1:20: " + NOT_UTF8),
    (["-"], "special", "<stdin>:1:20: " + NOT_UTF8),
], ids=["files", "compressed", "stdin-late", "file-before-stdin", "special", "special-stdin"])
def test_train_names_the_first_fault_in_corpus_order(tmp_path, inputs, stdin, message, threads):
    streamed_inputs(tmp_path, inputs, {k: v.encode("utf-8", "surrogateescape") for k, v in BAD.items() if k != stdin})
    stdin = BAD[stdin].encode("utf-8", "surrogateescape") if stdin else None
    status, out, err = varnok("train", *inputs, "--vocab-size", 60, "--special", "<|endoftext|>", "--threads", threads,
                              "-o", "model.json", stdin=stdin, cwd=tmp_path)
    assert (status, out, err) == (1, "", f"varnok train: {message}\n")
    assert "model.json" not in os.listdir(tmp_path)


def test_train_names_a_missing_input_before_it_reads_any(tmp_path):
    """Every input is found before training starts: standard input is not
    read when a file after it is missing."""
    (tmp_path / "gone.txt.gz").symlink_to(tmp_path / "nowhere.gz")
    stdin = subprocess.PIPE  # never written to nor closed: reading it would wait for ever
    proc = subprocess.Popen([VARNOK, "train", "-", "gone.txt.gz", "--vocab-size", "60", "-o", "model.json"],
                            stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path)
    _, err = proc.communicate(timeout=60)
    assert (proc.returncode, err) == (1, b"varnok train: gone.txt.gz: not a file\n")
    assert sorted(os.listdir(tmp_path)) == ["gone.txt.gz"]


@pytest.fixture(scope="module")
def long_corpus(tmp_path_factory):
    """Random words whose merges up to 65,535 tokens take about a second."""
    path = tmp_path_factory.mktemp("long") / "words.txt"
    rng = random.Random(5)
    path.write_text(" ".join("".join(rng.choices("abcdefghijklmnopqrstuvwxyzéà", k=rng.randint(3, 12)))
                             for _ in range(400_000)))
    return path


@pytest.mark.parametrize("sent, status", [(signal.SIGINT, 1), (signal.SIGTERM, -signal.SIGTERM),
                                          (signal.SIGKILL, -signal.SIGKILL)], ids=["int", "term", "kill"])
@pytest.mark.parametrize("stage", ["counting", "merging"])
def test_a_signal_during_training_leaves_nothing(long_corpus, tmp_path, stage, sent, status):
    """Ctrl-C stops training where it is: while standard input is counted
    (the command waits for more of it), or among the merges, which the
    command asks about every few milliseconds; nothing is written, in the
    temporary folder or beside the output. SIGTERM and SIGKILL end the
    process at once."""
    (tmp_path / "tmp").mkdir()
    corpus = ["-"] if stage == "counting" else [long_corpus]
    proc = subprocess.Popen([VARNOK, "train", *corpus, "--vocab-size", "65535", "-o", tmp_path / "model.json",
                             "--progress", "--threads", "2"], stdin=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=default_sigint, env={**os.environ, "TMPDIR": str(tmp_path / "tmp")})
    if stage == "counting":
        proc.stdin.write(b"the cat sat on the mat\n" * 1000)
        proc.stdin.flush()
    drawn = b""
    while f"{stage}:".encode() not in drawn:
        block = proc.stderr.read1(1 << 16)
        assert block, drawn
        drawn += block
    proc.send_signal(sent)
    _, err = proc.communicate(timeout=300)
    assert proc.returncode == status
    assert (drawn + err).endswith(b"varnok train: interrupted\n") == (sent == signal.SIGINT)
    assert sorted(os.listdir(tmp_path)) == ["tmp"] and os.listdir(tmp_path / "tmp") == []


@pytest.fixture(scope="module")
def escaping_model(tmp_path_factory):
    """A model whose tokens hold a backslash and characters that end a line."""
    path = tmp_path_factory.mktemp("escaping") / "model.json"
    vocab = ["a", "\\", SPACE_MARKER, "\x0b", "\u2028", "a\\"]
    save_model(assign(vocab, {0 << 16 | 1: 0}, {t: i for i, t in enumerate(vocab)}), path)
    return path


def test_encode_tokens_writes_each_lines_token_texts_with_the_marker(model_path, escaping_model):
    model = load_model(model_path)
    lines = ["the newest tower", "", "zzz lower", "中文 naïve"]
    expected = "".join(" ".join(model.vocab[i] for i in model.encode(line)) + "\n" for line in lines)
    assert SPACE_MARKER in expected
    assert varnok("encode", "--tokens", model_path, stdin="\n".join(lines).encode()) == (0, expected, "")
    assert varnok("encode", "--tokens", escaping_model, stdin="a\\ \x0b\u2028\\".encode()) == \
        (0, "a\\\\ Ġ \\x0b \\u2028 \\\\\n", "")


def test_vocab_lists_id_tab_text_with_line_breaks_escaped(model_path, escaping_model):
    vocab = load_model(model_path).vocab
    assert varnok("vocab", model_path) == (0, "".join(f"{i}\t{t}\n" for i, t in enumerate(vocab)), "")
    assert varnok("vocab", escaping_model) == \
        (0, "0\ta\n1\t\\\\\n2\tĠ\n3\t\\x0b\n4\t\\u2028\n5\ta\\\\\n", "")


def expected_stats(model, lines):
    """The figures of stats, counted character by character."""
    known = {text for text in model.token_to_id if len(text) == 1}
    dropped, folded = collections.Counter(), collections.Counter()
    figures = collections.Counter()
    for line in lines:
        ids = model.encode(line) if line else []
        symbols = [SPACE_MARKER if ord(c) & 0xFFFF == 0x20 else chr(ord(c) & 0xFFFF) for c in line]
        dropped.update(c for c, symbol in zip(line, symbols) if symbol not in known)
        folded.update(c for c, symbol in zip(line, symbols) if symbol in known and ord(c) > 0xFFFF)
        words = "".join(" " if c in "\t\r " else c for c in line).split(" ")
        figures.update(lines=1, bytes=len(line.encode()), characters=len(line), tokens=len(ids),
                       words=sum(map(bool, words)))
    return figures, dropped, folded


@pytest.mark.parametrize("tables, text", [
    (None, "the newest  tower\tlow\r\n§ zzz\rlower 中文 §\n\n\U0001F600 ab\x0bc"),
    # The marker is a token, SPACE is not; U+1F600 is known by its low 16
    # bits, U+10020 is a SPACE: both are folded; U+1F601 is dropped.
    ((["a", SPACE_MARKER, "\uf600", " ", "\U0001F601"], {}, {"a": 0, SPACE_MARKER: 1, "\uf600": 2, " ": 3,
                                                             "\U0001F601": 4}),
     "a \U0001F600 \U0001F601b\U00010020a\U0001F600"),
    (None, ""),
], ids=["trained", "assigned", "empty"])
def test_stats_reports_sizes_ratios_and_the_dropped_characters(model_path, tmp_path, tables, text):
    if tables:
        model_path = tmp_path / "model.json"
        save_model(assign(*tables), model_path)
    model = load_model(model_path)
    (tmp_path / "in.txt").write_bytes(text.encode())
    lines = [line.removesuffix("\r") for line in text.split("\n")]
    figures, dropped, folded = expected_stats(model, lines[:-1] if lines[-1] == "" else lines)
    status, out, err = varnok("stats", "--json", "--top", 2, model_path, tmp_path / "in.txt")
    assert (status, err) == (0, "")
    reported = json.loads(out)
    assert {k: reported[k] for k in figures} == figures
    assert reported["bytes_per_token"] == (figures["bytes"] / figures["tokens"] if figures["tokens"] else None)
    assert reported["dropped"] == {
        "characters": dropped.total(), "share": dropped.total() / figures["characters"] if text else None,
        "distinct": len(dropped), "most_frequent": [{"code_point": f"U+{ord(c):04X}", "character": c, "count": n}
                                                    for c, n in dropped.most_common(2)]}
    assert reported["folded"] == {
        "characters": folded.total(), "share": folded.total() / figures["characters"] if text else None,
        "distinct": len(folded), "most_frequent": [{"code_point": f"U+{ord(c):04X}", "character": c,
                                                    "became": f"U+{ord(c) & 0xFFFF:04X}", "count": n}
                                                   for c, n in folded.most_common(2)]}
    status, out, err = varnok("stats", model_path, stdin=text.encode())
    assert f"tokens              {figures['tokens']:,}\n" in out
    assert f"dropped characters  {dropped.total():,}" in out
    assert f"folded characters   {folded.total():,}" in out
    if folded:
        assert "  U+1F600   \U0001F600       as U+F600   2\n" in out


@pytest.fixture(scope="module")
def scheduler():
    """The address of a cluster of one worker thread in this process, served
    over TCP as a cluster that a user names is (an inproc:// address is no
    --scheduler: no other process reaches it)."""
    with LocalCluster(n_workers=1, threads_per_worker=1, processes=False, dashboard_address=":0",
                      protocol="tcp") as cluster:
        yield cluster.scheduler_address


LONG = b"9" * 5000
NESTED = b"[" * 200_000 + b"]" * 200_000
DATASET = ["encode-dataset", "{model}", "in.jsonl", "--out", "out", "--scheduler", "{scheduler}"]


@pytest.mark.parametrize("files, args, status, message", [
    # A model file that is JSON but hostile.
    ({"m.json": NESTED}, ["encode", "m.json"], 1,
     "varnok encode: m.json: not JSON that can be read: nested too deeply"),
    ({"m.json": b'{"vocab_size": ' + LONG + b"}"}, ["decode", "m.json"], 1,
     "varnok decode: m.json: not JSON that can be read: a number of more than 4300 digits"),
    ({"m.json": json.dumps({"vocab_size": 3, "vocab": ["a"], "merge_rank": {LONG.decode(): 0},
                            "token_to_id": {}}).encode()}, ["vocab", "m.json"], 1,
     "varnok vocab: m.json: merge_rank key 99999999999999999... is out of range"),
    # A JSON Lines record holding a number of 5,000 digits, or nested deeply.
    ({"in.jsonl": b'{"text": "the"}\n{"text": "low", "n": ' + LONG + b"}\n"}, DATASET, 1,
     "varnok encode-dataset: {0}/in.jsonl:2: not JSON that can be read: a number of more than 4300 digits"),
    ({"in.jsonl": b'{"text": ' + NESTED + b"}\n"}, DATASET, 1,
     "varnok encode-dataset: {0}/in.jsonl:1: not JSON that can be read: nested too deeply"),
    # decode on a line holding an id of 5,000 digits.
    ({"in.ids": b"1 2\n1 " + LONG + b"\n"}, ["decode", "{model}", "in.ids"], 1,
     "varnok decode: in.ids:2: '999999999999...9999999999999' is not a token id (the model has {tokens} tokens)"),
    # A vocab_size that no model can hold.
    ({"c.txt": TEXT.encode()}, ["train", "c.txt", "--vocab-size", "2147483648", "-o", "m.json"], 2,
     "varnok train: error: argument --vocab-size: more than 65535, the most tokens a model holds: '2147483648'"),
    # Names that are not UTF-8, read and written.
    ({"caf\udce9.txt": TEXT.encode()}, ["train", "caf\udce9.txt", "--vocab-size", "50", "-o", "m\udce9.json", "-q"],
     0, ""),
    ({"d\udce9.txt": TEXT.encode()}, ["encode-dataset", "{model}", "d\udce9.txt", "--out", "o\udce9",
                                      "--scheduler", "{scheduler}"], 0, ""),
    # and named on standard error as their bytes, as standard output prints them.
    ({"d\udce9.txt": b"the\nlow \xff\n"}, ["encode", "{model}", "d\udce9.txt"], 1,
     "varnok encode: d\udce9.txt:2:5: not UTF-8: invalid start byte (byte FF)"),
    ({}, ["train", "caf\udce9*.txt", "--vocab-size", "50", "-o", "m.json"], 1, "varnok train: caf\udce9*.txt: no such file"),
    # A manifest.json in the output folder cut short, or another tool's.
    ({"in.jsonl": b"", "out/manifest.json": b'{"model_digest": '}, DATASET, 1,
     "varnok encode-dataset: {0}/out holds no manifest of ours: its manifest.json is not JSON "
     "(Expecting value: line 1 column 18 (char 17)); choose another --out or remove it"),
    ({"in.jsonl": b"", "out/manifest.json": b"[1]"}, DATASET, 1,
     "varnok encode-dataset: {0}/out holds no manifest of ours: its manifest.json is not one that encode-dataset "
     "writes; choose another --out or remove it"),
], ids=["model-nested", "model-long-number", "model-long-key", "jsonl-long-number", "jsonl-nested",
        "decode-long-id", "vocab-size", "train-name", "dataset-name", "encode-bad-line-name", "train-missing-name",
        "manifest-cut", "manifest-foreign"])
def test_hostile_input_gives_one_line_naming_the_file(model_path, scheduler, tmp_path, monkeypatch, capsysbinary,
                                                       files, args, status, message):
    """Through cli.main, as the command runs it, in the folder of the files:
    exit 2 for usage, 1 for the rest, one line naming the file (as given, or
    resolved by encode-dataset) and line, no traceback; names that are not
    UTF-8 work, and both streams show them as their bytes."""
    for name, content in files.items():
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_bytes(content)
    monkeypatch.chdir(tmp_path)
    places = {"{model}": str(model_path), "{scheduler}": scheduler}
    try:
        exit_status = cli.main([places.get(arg, arg) for arg in args])
    except SystemExit as exit_:
        exit_status = exit_.code
    out, err = capsysbinary.readouterr()
    err = err.decode(errors="surrogateescape")
    tokens = len(load_model(model_path).vocab)
    assert exit_status == status and "Traceback" not in err
    if status == 2:
        assert err.startswith("usage: varnok") and err.splitlines()[-1] == message
    else:
        assert err == (message.format(tmp_path, tokens=tokens) + "\n" if message else "")
    if status == 0:
        output = tmp_path / args[args.index("-o" if "-o" in args else "--out") + 1]
        assert output.exists() and not [p for p in tmp_path.iterdir() if p.name.startswith(".")]
        assert args[0] != "encode-dataset" or f"{output}: ".encode(errors="surrogateescape") in out


# --- outputs of every kind, inputs named as the output, standard input, compressed
# inputs, a reader that goes away

def make_output(kind, path):
    """An output of that kind at path, and the file that then receives
    what is written there (None where nothing can)."""
    if kind == "regular":
        path.write_text("old")
        path.chmod(0o640)
        return path
    if kind in ("link", "dangling-link"):
        target = path.with_name("target.json")
        if kind == "link":
            target.write_text("old")
        path.symlink_to(target.name)
        return target
    if kind == "device":
        # A node of its own with the numbers of /dev/null: were it replaced,
        # the machine's would be safe.
        try:
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        except PermissionError:
            pytest.skip("making a device node needs root")
        return None
    if kind == "socket":
        with socket.socket(socket.AF_UNIX) as bound:
            bound.bind(str(path))
        return None
    if kind == "long-name":
        return path
    raise AssertionError(kind)


OUTPUT_COMMANDS = {"train": ["train", "{corpus}", "--vocab-size", "50", "-o", "{output}", "-q"],
                   "export-hf": ["export-hf", "{model}", "-o", "{output}"]}


@pytest.mark.parametrize("command", OUTPUT_COMMANDS)
@pytest.mark.parametrize("kind, name, error", [
    ("regular", "out.json", None),
    ("link", "out.json", None),
    ("dangling-link", "out.json", None),
    ("device", "out.json", None),
    ("socket", "out.json", "No such device or address"),
    ("long-name", "o" * 250 + ".json", None),  # 255 bytes, the most a name holds
])
def test_an_output_is_written_as_its_kind_asks(model_path, corpus, tmp_path, command, kind, name, error):
    """A regular file is replaced whole, keeping its permissions; a link is
    written through to its target and stays; a device or socket is written
    directly and stays what it is; no temporary file is left."""
    path = tmp_path / name
    receiver = make_output(kind, path)
    kind_before = stat.S_IFMT(path.lstat().st_mode) if path.is_symlink() or path.exists() else None
    args = [arg.format(corpus=corpus, model=model_path, output=path) for arg in OUTPUT_COMMANDS[command]]
    if error:
        assert failed(*args) == f"varnok {command}: {path}: {error}"
    else:
        assert varnok(*args) == (0, "", "")
    if receiver:
        assert json.loads(receiver.read_text())  # whole, and JSON
    if kind_before is not None:
        assert stat.S_IFMT(path.lstat().st_mode) == kind_before
    if kind == "regular":
        assert stat.S_IMODE(path.stat().st_mode) == 0o640
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".")]


@pytest.mark.parametrize("command", OUTPUT_COMMANDS)
def test_a_fifo_output_is_written_directly(model_path, corpus, tmp_path, command):
    fifo = tmp_path / "out.json"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    args = [arg.format(corpus=corpus, model=model_path, output=fifo) for arg in OUTPUT_COMMANDS[command]]
    assert varnok(*args) == (0, "", "")
    reader.join(timeout=60)
    assert json.loads(received[0]) and stat.S_ISFIFO(fifo.lstat().st_mode)
    assert os.listdir(tmp_path) == ["out.json"]


@pytest.mark.parametrize("args, stdin, same", [
    (["train", "same.txt", "--vocab-size", "50", "-o", "same.txt"], None, "same.txt"),
    (["train", "other.txt", "same.txt", "--vocab-size", "50", "-o", "link.txt"], None, "same.txt"),
    (["train", "other.txt", "-", "--vocab-size", "50", "-o", "same.txt"], "same.txt", "<stdin>"),
    (["export-hf", "model.json", "-o", "model.json"], None, "model.json"),
    (["export-hf", "model.json", "-o", "hard.json"], None, "model.json"),
], ids=["train", "train-link", "train-stdin", "export-hf", "export-hf-hard-link"])
def test_an_input_named_as_the_output_is_refused_before_anything_is_written(model_path, tmp_path, args, stdin,
                                                                              same):
    (tmp_path / "same.txt").write_text(TEXT)
    (tmp_path / "other.txt").write_text(TEXT)
    (tmp_path / "link.txt").symlink_to("same.txt")
    (tmp_path / "model.json").write_bytes(model_path.read_bytes())
    os.link(tmp_path / "model.json", tmp_path / "hard.json")
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    with open(tmp_path / stdin) if stdin else contextlib.nullcontext() as given:
        proc = subprocess.run([VARNOK, *args], stdin=given, capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert proc.returncode == 2 and proc.stderr.startswith("usage: varnok")
    output = args[-1]
    assert proc.stderr.splitlines()[-1] == \
        f"varnok {args[0]}: error: the output {output} is the input {same}: writing it would destroy it"
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


COMPRESS = {".gz": gzip.compress, ".bz2": bz2.compress, ".xz": lzma.compress}


@pytest.mark.parametrize("suffix", COMPRESS)
def test_compressed_inputs_are_read_as_their_text(model_path, corpus, tmp_path, suffix):
    packed = tmp_path / f"corpus.txt{suffix}"
    packed.write_bytes(COMPRESS[suffix](corpus.read_bytes()))
    assert varnok("train", packed, "--vocab-size", 50, "-o", tmp_path / "model.json", "-q") == (0, "", "")
    assert state(load_model(tmp_path / "model.json")) == state(load_model(model_path))
    for command in ("encode", "stats"):
        assert varnok(command, model_path, packed) == varnok(command, model_path, corpus)
    (tmp_path / f"bad.txt{suffix}").write_bytes(COMPRESS[suffix](TEXT.encode())[:-8])  # cut short
    assert failed("encode", model_path, tmp_path / f"bad.txt{suffix}").startswith(
        f"varnok encode: {tmp_path / f'bad.txt{suffix}'}: cannot decompress it: ")


def test_a_dash_is_standard_input_among_files(model_path, corpus, tmp_path):
    model = load_model(model_path)
    (tmp_path / "a.txt").write_text("the lower\n")
    expected = "".join(" ".join(map(str, model.encode(line))) + "\n" for line in ["the lower", "newest", "the lower"])
    assert varnok("encode", model_path, tmp_path / "a.txt", "-", tmp_path / "a.txt", stdin=b"newest\n") == \
        (0, expected, "")
    status, ids, _ = varnok("encode", model_path, "-", stdin=b"the lower\n")
    assert varnok("decode", model_path, "-", stdin=ids.encode()) == (0, "the lower\n", "")
    assert varnok("stats", model_path, "-", stdin=b"the lower\n") == varnok("stats", model_path, tmp_path / "a.txt")
    # train copies standard input, joined with the files as a file would be.
    (tmp_path / "b.txt").write_text(TEXT * 5)
    assert varnok("train", tmp_path / "a.txt", "-", "--vocab-size", 50, "-o", tmp_path / "m.json", "-q",
                  stdin=(TEXT * 5).encode()) == (0, "", "")
    assert varnok("train", tmp_path / "a.txt", tmp_path / "b.txt", "--vocab-size", 50, "-o", tmp_path / "n.json",
                  "-q") == (0, "", "")
    assert state(load_model(tmp_path / "m.json")) == state(load_model(tmp_path / "n.json"))


@pytest.mark.parametrize("args", [["encode", "{model}", "{corpus}"], ["decode", "{model}", "{ids}"],
                                  ["vocab", "{model}"], ["stats", "{model}", "{corpus}"],
                                  ["train", "{corpus}", "--vocab-size", "50", "-o", "{tmp}/model.json"],
                                  ["train", "{corpus}", "--vocab-size", "50", "-o", "{tmp}/model.json", "--progress"]],
                         ids=["encode", "decode", "vocab", "stats", "train", "train-progress"])
def test_a_reader_that_went_away_ends_the_command_quietly(model_path, corpus, tmp_path, args):
    """Standard output is a pipe whose reader has gone (varnok ... | head -1
    once head has its line): the status of a command that SIGPIPE ends in
    the shell, 141, and nothing on standard error. train saves its model
    all the same; with --progress it writes nothing there (its bars go to
    standard error), so it ends as usual."""
    (tmp_path / "ids.txt").write_text("1 2 3\n" * 20_000)
    args = [arg.format(model=model_path, corpus=corpus, ids=tmp_path / "ids.txt", tmp=tmp_path) for arg in args]
    reader, writer = os.pipe()
    os.close(reader)
    with os.fdopen(writer, "wb") as pipe:
        proc = subprocess.run([VARNOK, *args], stdout=pipe, stderr=subprocess.PIPE, timeout=300)
    if "--progress" in args:
        assert (proc.returncode, proc.stderr.endswith(b" merges/s]\n")) == (0, True)
    else:
        assert (proc.returncode, proc.stderr) == (141, b"")
    assert args[0] != "train" or load_model(tmp_path / "model.json").vocab
