"""Training from Python: path checks, corpus decoding, console output and
the trained tables, checked against the reference trainer."""

import os
import random
from pathlib import Path

import pytest

from conftest import real_text
from reference import reference_train, symbol_stream
from varnok_api import BPE

PRESET = {"vocab": ["x", "y", "xy"], "merge_rank": {"1": 0}, "token_to_id": {"x": 0, "y": 1, "xy": 2}}
PRESET_TABLES = (PRESET["vocab"], {1: 0}, PRESET["token_to_id"])
MIB = 1 << 20


def tables(run):
    return run.vocab, run.merge_rank, run.token_to_id


def pretokenize_line(filled, head, tail):
    cells = "=" * filled + (">" if head and filled < 50 else "")
    return "\rPre-Tokenizing  | [" + cells.ljust(50) + "] " + tail


def trainer_line(filled, tail):
    return "\rBPE Trainer | [" + ("=" * filled).ljust(50) + "] " + tail


@pytest.fixture
def corpus(tmp_path):
    def write(data: bytes, name="corpus.txt"):
        path = tmp_path / name
        path.write_bytes(data)
        return path

    return write


def make_path(tmp_path, kind):
    if kind == "missing":
        return tmp_path / "missing.txt"
    if kind == "dangling link":
        link = tmp_path / "dangling"
        link.symlink_to(tmp_path / "nowhere.txt")
        return link
    if kind == "empty":
        return ""
    if kind == "directory":
        return tmp_path
    if kind == "fifo":
        fifo = tmp_path / "fifo"
        os.mkfifo(fifo)
        return fifo
    if kind == "embedded NUL":
        (tmp_path / "real.txt").write_text("abc")
        return str(tmp_path / "real.txt") + "\0ignored"
    raise AssertionError(kind)


@pytest.mark.parametrize(
    "kind, message",
    [
        ("missing", b"File does not exist!\n"),
        ("dangling link", b"File does not exist!\n"),
        ("empty", b"File does not exist!\n"),
        ("embedded NUL", b"File does not exist!\n"),
        ("directory", b"Not a regular file!\n"),
        ("fifo", b"Not a regular file!\n"),
    ],
)
def test_path_problems_are_reported_and_change_nothing(train_in_child, tmp_path, kind, message):
    run = train_in_child(100, make_path(tmp_path, kind), 0, preset=PRESET)
    assert run.returned == "None" and run.raised is None
    assert run.stderr == message
    assert run.stdout == b""
    assert tables(run) == PRESET_TABLES


@pytest.mark.parametrize(
    "data, message",
    [
        (b"ab\xff", "Invalid UTF-8"),
        (b"ab \xc3\x41", "Invalid UTF-8"),
        (b"\xc0\x80", "Invalid UTF-8"),
        (b"\x80", "Invalid UTF-8"),
        (b"ab\xc3", "Not enough space"),
        (b"\xed\xa0\x80", "Invalid code point"),
        (b"\xf4\x90\x80\x80", "Invalid code point"),
        # U+1D800 decodes fine but its low 16 bits are a surrogate, which no
        # token text can hold.
        ("a\U0001d800".encode(), "Invalid code point"),
    ],
)
def test_malformed_corpus_raises_and_changes_nothing(train_in_child, corpus, data, message):
    run = train_in_child(100, corpus(data), 0, preset=PRESET)
    assert run.raised == ("RuntimeError", message)
    assert tables(run) == PRESET_TABLES


def test_invalid_byte_after_one_mebibyte_leaves_progress_line_open(train_in_child, corpus):
    run = train_in_child(100, corpus(b"a" * (MIB + 10) + b"\xff"), 0, preset=PRESET)
    assert run.raised == ("RuntimeError", "Invalid UTF-8")
    assert run.stdout == pretokenize_line(49, True, " 99% (1/1 MB) Tokens: 1048576").encode()
    assert tables(run) == PRESET_TABLES


def test_file_of_exactly_one_mebibyte_draws_two_lines(train_in_child, corpus):
    run = train_in_child(1, corpus(b"a" * MIB), 0)
    full = pretokenize_line(50, False, "100% (1/1 MB) Tokens: 1048576")
    assert run.stdout == (full + full + "\n" + "\n").encode()
    assert run.vocab == ["a"]


def test_empty_file_leaves_an_untrained_model(train_in_child, corpus):
    run = train_in_child(100, corpus(b""), 0, preset=PRESET)
    assert run.raised is None and run.stderr == b""
    assert run.stdout == (pretokenize_line(50, False, "100% (0/0 MB) Tokens: 0") + "\n\n").encode()
    assert tables(run) == ([], {}, {})


def test_exact_console_output_of_a_small_run(train_in_child, corpus):
    run = train_in_child(5, corpus(b"ab ab"), 0)
    assert run.stdout.decode() == (
        pretokenize_line(50, False, "100% (0/0 MB) Tokens: 6")
        + "\n"
        + trainer_line(40, " 80% (4/5)")
        + trainer_line(50, "100% (5/5)")
        + "\n"
    )
    assert run.stderr == b""
    assert tables(run) == (
        ["a", "b", "\u0120", "ab", "\u0120ab"],
        {(0 << 16) | 1: 0, (2 << 16) | 3: 1},
        {"a": 0, "b": 1, "\u0120": 2, "ab": 3, "\u0120ab": 4},
    )


@pytest.mark.parametrize(
    "vocab_size, message",
    [
        (2, b"[trainer] : inital symbols are filled requried (2) size.\n so you should increase the vocab size !!\n"),
        (0, b"[trainer] : inital symbols are filled requried (0) size.\n so you should increase the vocab size !!\n"),
        (65536, b"[trainer] : vocab_size exceeds ui16 range (65535).\n"),
        (-1, b"[trainer] : vocab_size exceeds ui16 range (65535).\n"),
    ],
)
def test_refused_vocab_size_after_full_decoding(train_in_child, corpus, vocab_size, message):
    run = train_in_child(vocab_size, corpus(b"ab ab"), 0, preset=PRESET)
    assert run.stderr == message
    assert run.stdout == (pretokenize_line(50, False, "100% (0/0 MB) Tokens: 6") + "\n").encode()
    assert tables(run) == PRESET_TABLES


@pytest.mark.parametrize(
    "data, alphabet",
    [
        # CR LF gives two separator/marker pairs, a lone LF one: both only
        # add the marker to the alphabet.
        (b"a\r\nb\nc", ["a", "b", "c", "\u0120"]),
        # NUL splits a word without a marker.
        (b"ab\x00ab", ["a", "b"]),
        # The byte-order mark is an ordinary first symbol.
        ("\ufeffab".encode(), ["a", "b", "\ufeff"]),
        # A supplementary character keeps its low 16 bits; U+10020 is a space.
        ("a\U00010020b\U0001f600".encode(), ["a", "b", "\u0120", "\uf600"]),
        # Other space-like characters are ordinary symbols.
        ("a\x0b\x0c\u0085\u00a0\u3000".encode(), ["\x0b", "\x0c", "a", "\u0085", "\u00a0", "\u3000"]),
    ],
)
def test_corpus_characters_become_the_alphabet(train_in_child, corpus, data, alphabet):
    run = train_in_child(len(alphabet), corpus(data), 0)
    assert run.raised is None
    assert run.vocab == alphabet and run.merge_rank == {}


def test_nul_and_whitespace_split_words_for_merging(train_in_child, corpus):
    # "ab" occurs twice on each side of the NUL; no pair spans it.
    run = train_in_child(10, corpus(b"ab\x00ab"), 0)
    assert run.vocab == ["a", "b", "ab"]


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((0,), {}),
        ((1,), {}),
        ((), {"buffer_size": 2**64 - 1}),
        (("7",), {}),
    ],
)
def test_buffer_size_is_accepted_and_ignored(train_in_child, corpus, args, kwargs):
    path = corpus(b"the cat sat on the mat")
    reference = train_in_child(12, path, 0)
    run = train_in_child(12, path, *args, **kwargs)
    assert (run.stdout, run.stderr, tables(run)) == (reference.stdout, reference.stderr, tables(reference))


@pytest.mark.parametrize("buffer_size", [-1, 2**64, 1.5, None, "big"])
def test_bad_buffer_size_fails_before_touching_the_file(capfd, tmp_path, buffer_size):
    model = BPE(10)
    with pytest.raises(TypeError):
        model.train_fromfile(str(tmp_path / "missing.txt"), buffer_size)
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("filepath", [b"corpus.txt", None, Path("corpus.txt"), 3])
def test_filepath_must_be_str(capfd, filepath):
    with pytest.raises(TypeError):
        BPE(10).train_fromfile(filepath, 0)
    assert capfd.readouterr() == ("", "")


def test_signature():
    assert BPE.train_fromfile.__doc__.startswith(
        "train_fromfile(self, filepath: str, buffer_size: int) -> None"
    )


def random_text(rng: random.Random, size: int) -> str:
    letters = "abcde\u0120\u00e9\u4e2d\U0001f600"
    spaces = [" ", " ", "\n", "\t", "\r\n", "\x00"]
    parts = []
    while sum(map(len, parts)) < size:
        parts.append("".join(rng.choice(letters[: rng.randint(2, len(letters))]) for _ in range(rng.randint(1, 7))))
        parts.append(rng.choice(spaces))
    return "".join(parts)


@pytest.mark.parametrize("seed", range(12))
def test_trained_tables_match_the_reference_on_random_text(train_in_child, corpus, seed):
    rng = random.Random(seed)
    text = random_text(rng, rng.randint(1, 400))
    alphabet = len({v for v in symbol_stream(text) if v})
    vocab_size = alphabet + rng.randint(0, 60)
    run = train_in_child(vocab_size, corpus(text.encode()), 0, preset=PRESET)
    assert run.raised is None
    assert tables(run) == reference_train(symbol_stream(text), vocab_size)


@pytest.mark.parametrize("size, vocab_extra", [(3000, 150), (12000, 400)])
def test_trained_tables_match_the_reference_on_real_text(train_in_child, corpus, size, vocab_extra):
    text = real_text("multi.txt.xz", size)
    alphabet = len({v for v in symbol_stream(text) if v})
    run = train_in_child(alphabet + vocab_extra, corpus(text.encode()), 0)
    assert tables(run) == reference_train(symbol_stream(text), alphabet + vocab_extra)


def unreadable_regular_file(tmp_path):
    """A regular file that cannot be opened for reading, or None."""
    if os.geteuid() != 0:
        path = tmp_path / "locked.txt"
        path.write_text("abc")
        path.chmod(0)
        return path
    # Root reads any file by permission, but this one has no read operation.
    path = Path("/proc/sys/vm/compact_memory")
    try:
        if path.is_file():
            open(path, "rb").close()
    except PermissionError:
        return path
    return None


def test_unreadable_file_is_reported_and_changes_nothing(train_in_child, tmp_path):
    path = unreadable_regular_file(tmp_path)
    if path is None:
        pytest.skip("no regular file that cannot be opened for reading on this machine")
    run = train_in_child(100, path, 0, preset=PRESET)
    assert run.returned == "None"
    assert run.stderr == b"[tokenizer trainer] : cant read the file !! \n"
    assert run.stdout == b""
    assert tables(run) == PRESET_TABLES
