"""Training from Python: its arguments, path checks, corpus decoding, the
vocab_size it refuses, console output and the trained tables, checked against
the reference trainer; and a model trained again after its corpus changed."""

import contextlib
import os
import random
from pathlib import Path

import pytest

from corpora import real_text
from messages import (EMPTY_ENCODING, ENCODE_UNTRAINED, FILE_MISSING, INVALID_CODE_POINT, INVALID_UTF8,
                      NOT_ENOUGH_SPACE, NOT_REGULAR, OUT_OF_RANGE, UNREADABLE, too_few)
from models import assign, check_invariants, key, state, tables_of
from reference import SPACE_MARKER, reference_train, symbol_stream
from varnok_api import BPE

# A test of a run's exact standard output trains in a child process with
# train_in_child (capfd misses what the C library still buffers); the rest
# train here and capture with capfd. Tables that a refused or failed run must
# leave as they are, assigned in that child or here (preset_model):
PRESET = {"vocab": ["x", "y", "xy"], "merge_rank": {key(0, 1): 0}, "token_to_id": {"x": 0, "y": 1, "xy": 2}}
PRESET_TABLES = (PRESET["vocab"], PRESET["merge_rank"], PRESET["token_to_id"])
MIB = 1 << 20


@pytest.fixture
def preset_model():
    return assign(*PRESET_TABLES)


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


def make_path(path, kind):
    """A path to a corpus with a problem of the given kind, made at path (what
    was there is removed first) or beside it."""
    if kind == "empty":
        return ""
    if kind == "name too long":
        return path.with_name("x" * 300)
    if kind == "size unknown":
        return Path("/proc/self/status")
    path.unlink(missing_ok=True)
    if kind == "dangling link":
        path.symlink_to(path.with_name("nowhere.txt"))
    elif kind == "link to itself":
        path.symlink_to(path.name)
    elif kind == "directory":
        path.mkdir()
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "embedded NUL":
        path.write_text("abc")
        return str(path) + "\0ignored"
    elif kind != "missing":
        raise AssertionError(kind)
    return path


@pytest.mark.parametrize(
    "data, message",
    [
        (b"ab\xff", INVALID_UTF8),
        (b"ab \xc3\x41", INVALID_UTF8),
        (b"\xc0\x80", INVALID_UTF8),
        (b"\x80", INVALID_UTF8),
        (b"ab\xc3", NOT_ENOUGH_SPACE),
        (b"\xed\xa0\x80", INVALID_CODE_POINT),
        (b"\xf4\x90\x80\x80", INVALID_CODE_POINT),
        # U+1D800 decodes fine but its low 16 bits are a surrogate, which no
        # token text can hold.
        ("a\U0001d800".encode(), INVALID_CODE_POINT),
    ],
)
def test_malformed_corpus_raises_and_changes_nothing(preset_model, corpus, data, message):
    preset_model.vocab_size = 100
    with pytest.raises(RuntimeError) as raised:
        preset_model.train_fromfile(str(corpus(data)), 0)
    assert (type(raised.value), str(raised.value)) == (RuntimeError, message)
    assert tables_of(preset_model) == PRESET_TABLES


def test_invalid_byte_after_one_mebibyte_leaves_progress_line_open(train_in_child, corpus):
    run = train_in_child(100, corpus(b"a" * (MIB + 10) + b"\xff"), 0, preset=PRESET)
    assert run.raised == ("RuntimeError", INVALID_UTF8)
    assert run.stdout == pretokenize_line(49, True, " 99% (1/1 MB) Tokens: 1048576").encode()
    assert tables_of(run) == PRESET_TABLES


def test_file_of_exactly_one_mebibyte_draws_two_lines(train_in_child, corpus):
    run = train_in_child(1, corpus(b"a" * MIB), 0)
    full = pretokenize_line(50, False, "100% (1/1 MB) Tokens: 1048576")
    assert run.stdout == (full + full + "\n" + "\n").encode()
    assert run.vocab == ["a"]


def test_empty_file_leaves_an_untrained_model(train_in_child, corpus):
    run = train_in_child(100, corpus(b""), 0, preset=PRESET)
    assert run.raised is None and run.stderr == b""
    assert run.stdout == (pretokenize_line(50, False, "100% (0/0 MB) Tokens: 0") + "\n\n").encode()
    assert tables_of(run) == ([], {}, {})


@pytest.mark.parametrize(
    "data, tables, encode_message",
    [
        # Whitespace alone: words of the marker alone, no pair to merge.
        (b" \t\r\n  \n\n\t " * 1000, ([SPACE_MARKER], {}, {SPACE_MARKER: 0}), EMPTY_ENCODING),
        # Separators alone: no symbol at all, an untrained model.
        (b"\0" * 10_000, ([], {}, {}), ENCODE_UNTRAINED),
    ],
    ids=["whitespace_only", "separators_only"],
)
def test_corpus_without_pairs_replaces_the_tables(preset_model, corpus, capfd, data, tables, encode_message):
    preset_model.vocab_size = 10
    preset_model.train_fromfile(str(corpus(data)), 0)
    assert capfd.readouterr().err == ""
    assert tables_of(preset_model) == tables
    assert preset_model.encode("x") == []
    assert capfd.readouterr().err == encode_message


SHORT_READ = Path("/sys/kernel/mm/transparent_hugepage/enabled")


@pytest.mark.skipif(not SHORT_READ.exists(), reason="no sysfs file to read here")
def test_kernel_file_shorter_than_its_size_trains_on_what_it_holds():
    # sysfs reports a size of one page and reads back only its short text.
    text = SHORT_READ.read_text()
    alphabet = {chr(value) for value in symbol_stream(text) if value}
    model = BPE(1000)
    model.train_fromfile(str(SHORT_READ), 0)
    assert set(model.vocab[:len(alphabet)]) == alphabet
    check_invariants(model)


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
    assert tables_of(run) == (
        ["a", "b", SPACE_MARKER, "ab", SPACE_MARKER + "ab"],
        {key(0, 1): 0, key(2, 3): 1},
        {"a": 0, "b": 1, SPACE_MARKER: 2, "ab": 3, SPACE_MARKER + "ab": 4},
    )


@pytest.mark.parametrize(
    "vocab_size, message",
    [
        # one below the alphabet: a, b and the marker
        (2, too_few(2)),
        (0, too_few(0)),
        (65536, OUT_OF_RANGE),
        (-1, OUT_OF_RANGE),
        (-(2**31), OUT_OF_RANGE),
        (2**31 - 1, OUT_OF_RANGE),
    ],
)
def test_refused_vocab_size_after_full_decoding(train_in_child, corpus, vocab_size, message):
    run = train_in_child(vocab_size, corpus(b"ab ab"), 0, preset=PRESET)
    assert run.stderr == message.encode()
    assert run.stdout == (pretokenize_line(50, False, "100% (0/0 MB) Tokens: 6") + "\n").encode()
    assert state(run) == (vocab_size, *PRESET_TABLES)


@pytest.mark.parametrize("vocab_size", [10, 11, 65535])
def test_vocab_size_within_limits_trains(vocab_size, small_corpus, capfd):
    # The corpus has 10 distinct symbols: 10 is the smallest vocab_size that
    # trains, 65535 the largest.
    model = BPE(vocab_size)
    model.train_fromfile(str(small_corpus), 0)
    assert capfd.readouterr().err == ""
    assert 10 <= len(model.vocab) <= vocab_size
    check_invariants(model)


@pytest.mark.parametrize(
    "data, alphabet",
    [
        # CR LF gives two separator/marker pairs, a lone LF one: both only
        # add the marker to the alphabet.
        (b"a\r\nb\nc", ["a", "b", "c", SPACE_MARKER]),
        # NUL splits a word without a marker.
        (b"ab\x00ab", ["a", "b"]),
        # The byte-order mark is an ordinary first symbol.
        ("\ufeffab".encode(), ["a", "b", "\ufeff"]),
        # A supplementary character keeps its low 16 bits; U+10020 is a space.
        ("a\U00010020b\U0001f600".encode(), ["a", "b", SPACE_MARKER, "\uf600"]),
        # Other space-like characters are ordinary symbols.
        ("a\x0b\x0c\u0085\u00a0\u3000".encode(), ["\x0b", "\x0c", "a", "\u0085", "\u00a0", "\u3000"]),
    ],
)
def test_corpus_characters_become_the_alphabet(corpus, data, alphabet):
    model = BPE(len(alphabet))
    model.train_fromfile(str(corpus(data)), 0)
    assert model.vocab == alphabet and model.merge_rank == {}


def test_nul_and_whitespace_split_words_for_merging(corpus):
    # Three words: ab, ab and marker-ab. (a, b) occurs three times, once in
    # each word, and (marker, a) once; with ab merged, (marker, ab) is the one
    # pair left. No pair spans the NUL or the space, so nothing merges across
    # them although the vocab has room.
    model = BPE(10)
    model.train_fromfile(str(corpus(b"ab\x00ab ab")), 0)
    assert model.vocab == ["a", "b", SPACE_MARKER, "ab", SPACE_MARKER + "ab"]


# Stands for the corpus path in a row of arguments.
PATH = "<corpus>"


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((PATH, 1), {}),
        # past 32 bits: the argument is read as a 64-bit count
        ((PATH, 2**32), {}),
        ((PATH,), {"buffer_size": 2**64 - 1}),
        ((PATH, "7"), {}),
        ((), {"filepath": PATH, "buffer_size": 0}),
        ((), {"filepath": PATH, "buffer_size": 1}),
        ((), {"filepath": PATH, "buffer_size": 2**64 - 1}),
    ],
)
def test_buffer_size_is_accepted_and_ignored(train_in_child, corpus, args, kwargs):
    path = str(corpus(b"the cat sat on the mat"))
    reference = train_in_child(12, path, 0)
    run = train_in_child(12, *[path if a == PATH else a for a in args],
                         **{name: path if a == PATH else a for name, a in kwargs.items()})
    assert run.raised is None
    assert (run.stdout, run.stderr, state(run)) == (reference.stdout, reference.stderr, state(reference))


@pytest.mark.parametrize("buffer_size", [-1, 2**64, -(2**63), 1.5, None, "big"])
def test_bad_buffer_size_fails_before_touching_the_file(capfd, tmp_path, small_corpus, preset_model, buffer_size):
    before = state(preset_model)
    for path in (tmp_path / "missing.txt", small_corpus):
        with pytest.raises(TypeError):
            preset_model.train_fromfile(str(path), buffer_size)
    assert capfd.readouterr() == ("", "")
    assert state(preset_model) == before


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
def test_trained_tables_match_the_reference_on_random_text(preset_model, corpus, seed):
    rng = random.Random(seed)
    text = random_text(rng, rng.randint(1, 400))
    alphabet = len({v for v in symbol_stream(text) if v})
    preset_model.vocab_size = alphabet + rng.randint(0, 60)
    preset_model.train_fromfile(str(corpus(text.encode())), 0)
    assert tables_of(preset_model) == reference_train(symbol_stream(text), preset_model.vocab_size)


@pytest.mark.parametrize("size, vocab_extra", [(3000, 150), (12000, 400)])
def test_trained_tables_match_the_reference_on_real_text(corpus, size, vocab_extra):
    text = real_text("multi.txt.xz", size)
    alphabet = len({v for v in symbol_stream(text) if v})
    model = BPE(alphabet + vocab_extra)
    model.train_fromfile(str(corpus(text.encode())), 0)
    assert tables_of(model) == reference_train(symbol_stream(text), alphabet + vocab_extra)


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


def test_unreadable_file_is_reported_and_changes_nothing(preset_model, tmp_path, capfd):
    path = unreadable_regular_file(tmp_path)
    if path is None:
        pytest.skip("no regular file that cannot be opened for reading on this machine")
    assert preset_model.train_fromfile(str(path), 0) is None
    assert capfd.readouterr() == ("", UNREADABLE)
    assert tables_of(preset_model) == PRESET_TABLES


# --- a model trained again ------------------------------------------------
# A model trained on a corpus is trained again: from that path changed, or
# from a path that cannot be queried. A run that is refused or fails leaves
# the first run's model; a run on other text replaces it.

@pytest.fixture
def trained(small_corpus):
    """A model trained on small_corpus."""
    model = BPE(40)
    model.train_fromfile(str(small_corpus), 0)
    return model


# (kind of path, message of the refusal, or None where RuntimeError is raised)
@pytest.mark.parametrize(
    "kind, message",
    [
        ("missing", FILE_MISSING),
        ("dangling link", FILE_MISSING),
        ("empty", FILE_MISSING),
        ("embedded NUL", FILE_MISSING),
        ("directory", NOT_REGULAR),
        ("fifo", NOT_REGULAR),
        ("name too long", None),
        ("link to itself", None),
        # a kernel file, whose size cannot be taken
        ("size unknown", None),
    ],
)
def test_bad_path_is_reported_and_leaves_the_model(trained, small_corpus, capfd, kind, message):
    before = state(trained)
    path = make_path(small_corpus, kind)
    capfd.readouterr()
    with pytest.raises(RuntimeError) if message is None else contextlib.nullcontext():
        assert trained.train_fromfile(str(path), 0) is None
    assert capfd.readouterr() == ("", message or "")
    assert state(trained) == before


@pytest.mark.parametrize(
    "data, message",
    [
        (b"fine text\xff", INVALID_UTF8),
        (b"fine text\xc3", NOT_ENOUGH_SPACE),
        (b"fine text\xed\xa0\x80", INVALID_CODE_POINT),
        ("\U0001D800".encode(), INVALID_CODE_POINT),
    ],
)
def test_corpus_turned_invalid_between_calls_leaves_the_model(trained, small_corpus, data, message):
    before = state(trained)
    small_corpus.write_bytes(data)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        trained.train_fromfile(str(small_corpus), 0)
    assert state(trained) == before


def test_corpus_replaced_between_calls_is_trained_afresh(trained, small_corpus):
    small_corpus.write_text("xyxyxy zz", encoding="utf-8")
    trained.train_fromfile(str(small_corpus), 0)
    assert set(trained.vocab[:4]) == {"x", "y", "z", SPACE_MARKER}
    check_invariants(trained)
    assert trained.encode("xyxy") == [trained.token_to_id["xyxy"]]

