"""varnok_tools.train against the module's train_fromfile on the same bytes
(the sources joined by a line break, each separator written as one): the
same four attributes on every corpus and thread count, the same first fault,
clear errors for bad arguments, and Ctrl-C."""

import bz2
import functools
import gzip
import inspect
import io
import json
import lzma
import os
import random
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from corpora import real_text
from processes import default_sigint, interrupted
from varnok_api import BPE
from varnok_tools import model_state, train

# Bytes that the core reads at once, and about how many a piece holds.
PIECE = 1 << 20
THREADS = [1, 2, 3]


def replaced(data: bytes, separators: list[str]) -> bytes:
    """The bytes with each separator written as a line break: the first
    occurrence from the left, the longest of those that start there."""
    if not separators:
        return data
    longest_first = sorted((s.encode() for s in separators), key=len, reverse=True)
    return re.compile(b"|".join(map(re.escape, longest_first))).sub(b"\n", data)


def module_outcome(tmp_path, data: bytes, vocab_size: int):
    """The module's model of data, or its exception's type and message."""
    path = tmp_path / "joined.txt"
    path.write_bytes(data)
    model = BPE(vocab_size)
    try:
        model.train_fromfile(str(path), 0)
    except Exception as error:  # noqa: BLE001 (the type is what is compared)
        return type(error), str(error)
    return model_state(model)


def outcome(corpus, vocab_size: int, **options):
    try:
        return model_state(train(corpus, vocab_size, **options))
    except Exception as error:  # noqa: BLE001
        return type(error), str(error)


def random_text(rng: random.Random, size: int, extra: tuple[str, ...] = ()) -> bytes:
    """Words of a few letters, multi-byte characters and U+10020 (a space by
    its low 16 bits), between whitespace of every kind and NUL."""
    words = ["ab", "ba", "abab", "a", "é", "中中", "😀", "a\U00010020b", "\u0120", "xyz" * 7, *extra]
    gaps = [" ", "  ", "\n", "\t", "\r\n", "\0"]
    parts, length = [], 0
    while length < size:
        part = rng.choice(words) + rng.choice(gaps)
        parts.append(part)
        length += len(part.encode())
    return "".join(parts).encode()


SEPARATORS = ["<s>", "</s>", "<sep>", "s>"]


class Trickle(io.RawIOBase):
    """Bytes read at most STEP at a time."""

    STEP = 4099

    def __init__(self, data: bytes):
        self.data, self.at = data, 0

    def readable(self):
        return True

    def readinto(self, buffer):
        n = min(len(buffer), self.STEP, len(self.data) - self.at)
        buffer[:n] = self.data[self.at:self.at + n]
        self.at += n
        return n


def separators_at_edges() -> bytes:
    """Random text with every separator starting at each place before the
    end of a Trickle's read, so that it spans two reads, and once at an edge."""
    rng = random.Random(36)
    data = bytearray(random_text(rng, PIECE + PIECE // 3, ("<", "s", ">")))
    edge = Trickle.STEP
    for separator in SEPARATORS:
        for back in range(len(separator) + 1):
            start, end = edge - back, edge - back + len(separator)
            # The characters it cuts into become letters.
            before, after = start, end
            while data[before] & 0xC0 == 0x80:
                before -= 1
            while data[after] & 0xC0 == 0x80:
                after += 1
            data[before:after] = b"a" * (start - before) + separator.encode() + b"a" * (after - end)
            edge += Trickle.STEP
    return bytes(data)


@functools.cache
def real_parts() -> list[bytes]:
    return [real_text("en.txt.xz", 1_500_000).encode(), real_text("multi.txt.xz", 800_000).encode()]


# Each corpus: (its sources, made afresh for every run, from a folder; the
# joined bytes; the separators).
def corpora(tmp_path):
    def files(*parts: bytes, opener=open, suffix=".txt"):
        paths = []
        for i, part in enumerate(parts):
            path = tmp_path / f"part{i}{suffix}"
            with opener(path, "wb") as f:
                f.write(part)
            paths.append(path)
        return paths

    rng = random.Random(3636)
    two = [random_text(rng, PIECE + 12345), random_text(rng, 300000)]
    no_final_break = random_text(rng, 2 * PIECE).rstrip() + b"ab"
    edges = separators_at_edges()
    gz, bz, xz = files(*two, b"ab ba", opener=gzip.open, suffix=".gz")
    plain = files(*two)
    return {
        "real text": lambda: (real_parts(), [io.BytesIO(part) for part in real_parts()], []),
        "separators at read edges": lambda: ([edges], [Trickle(edges)], SEPARATORS),
        "separators in files": lambda: ([edges, two[1]], [*files(edges), plain[1]], SEPARATORS),
        "no final line break": lambda: ([no_final_break], [str(files(no_final_break)[0])], []),
        "several files": lambda: (two, plain, []),
        "one file object": lambda: ([two[0]], [io.BytesIO(two[0])], []),
        "compressed files": lambda: (
            [*two, b"ab ba"],
            [gzip.open(gz), bz2.open(files(two[1], opener=bz2.open, suffix=".bz2")[0]),
             lzma.open(files(b"ab ba", opener=lzma.open, suffix=".xz")[0])], []),
        "a path and a file object": lambda: (two, [plain[0], io.BufferedReader(io.BytesIO(two[1]), 7)], []),
    }


@pytest.mark.parametrize("name", ["real text", "separators at read edges", "separators in files",
                                  "no final line break", "several files",
                                  "one file object", "compressed files", "a path and a file object"])
def test_same_model_as_the_module(tmp_path, name):
    make = corpora(tmp_path)[name]
    parts, _, separators = make()
    expected = module_outcome(tmp_path, replaced(b"\n".join(parts), separators), 2000)
    assert isinstance(expected, dict)
    for threads in THREADS:
        _, sources, separators = make()
        assert outcome(sources, 2000, threads=threads, separators=separators) == expected, threads


def test_standard_input(tmp_path):
    data = random_text(random.Random(7), 2 * PIECE + 999)
    expected = module_outcome(tmp_path, data, 500)
    script = textwrap.dedent("""
        import json, sys
        from varnok_tools import model_state, train
        model = train(sys.stdin.buffer, 500, threads=int(sys.argv[1]))
        state = model_state(model)
        print(json.dumps([state["vocab_size"], state["vocab"], sorted(state["merge_rank"].items()),
                          sorted(state["token_to_id"].items())]), file=sys.stderr)
    """)
    want = [expected["vocab_size"], expected["vocab"], sorted(expected["merge_rank"].items()),
            sorted(expected["token_to_id"].items())]
    for threads in THREADS:
        child = subprocess.run([sys.executable, "-c", script, str(threads)], input=data, capture_output=True, check=True)
        assert json.loads(child.stderr.decode().splitlines()[-1]) == json.loads(json.dumps(want)), threads


# Faults, each in a corpus of several pieces, with a different fault after it.
FAULTS = {
    "not UTF-8, then no code point": (b"\xc3\x41", b"\xed\xa0\x80"),
    "no code point, then not UTF-8": (b"\xed\xa0\x80", b"\xff"),
    "beyond U+10FFFF": (b"\xf4\x90\x80\x80", b"\xc3\x41"),
    "no 16-bit symbol": (b"\xf0\x9d\xa0\x80", b""),
    "cut short at the end": (b"", b"ab\xe4"),
}


@pytest.mark.parametrize("name", sorted(FAULTS))
def test_first_fault_as_the_module(tmp_path, name):
    first, second = FAULTS[name]
    rng = random.Random(name)
    data = random_text(rng, PIECE) + first + b" " + random_text(rng, 2 * PIECE) + second
    expected = module_outcome(tmp_path, data, 300)
    assert not isinstance(expected, dict)
    for threads in THREADS:
        assert outcome(io.BytesIO(data), 300, threads=threads) == expected, threads


def test_refusals_as_the_module(tmp_path, capfd):
    for vocab_size, data in [(1, b"ab cd"), (70000, b"ab"), (5, b"")]:
        expected = module_outcome(tmp_path, data, vocab_size)
        refused = capfd.readouterr().err
        assert outcome(io.BytesIO(data), vocab_size, threads=2) == expected
        assert capfd.readouterr().err == refused


class TextReads(io.RawIOBase):
    def read(self, size=-1):
        return "ab"


@pytest.mark.parametrize("call, error", [
    (lambda p: train(p, 10, threads=True), TypeError),
    (lambda p: train(p, 10, threads=2.0), TypeError),
    (lambda p: train(p, 10, threads=0), ValueError),
    (lambda p: train(p, 10, separators="<s>"), TypeError),
    (lambda p: train(p, 10, separators=[""]), ValueError),
    (lambda p: train(p, 10, separators=["\udc80"]), UnicodeEncodeError),
    (lambda p: train(p, "10"), TypeError),
    (lambda p: train(p.parent / "missing.txt", 10), FileNotFoundError),
    (lambda p: train([p, p.parent / "missing.txt"], 10), FileNotFoundError),
    (lambda p: train(p.parent, 10), IsADirectoryError),
    (lambda p: train(open(p, encoding="utf-8"), 10), TypeError),
    (lambda p: train(TextReads(), 10), TypeError),
    (lambda p: train(42, 10), TypeError),
])
def test_bad_arguments(tmp_path, call, error):
    path = tmp_path / "corpus.txt"
    path.write_bytes(b"ab ab")
    with pytest.raises(error):
        call(path)


class Endless(io.RawIOBase):
    def readable(self):
        return True

    def readinto(self, buffer):
        buffer[:] = b"ab cd\n" * (len(buffer) // 6) + b" " * (len(buffer) % 6)
        return len(buffer)


@pytest.mark.parametrize("corpus", ["'/dev/zero'", "Endless()"])
def test_ctrl_c_stops_every_thread(corpus):
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import io, os, sys
            from varnok_tools import silenced_stdout, train
            {textwrap.indent(inspect.getsource(Endless), "            ").strip()}
            with silenced_stdout():
                train(io.BytesIO(b"ab"), 10, threads=3)  # a runtime's own threads start with the first
            threads = len(os.listdir("/proc/self/task"))
            print("ready", flush=True)
            try:
                train({corpus}, 100, threads=3)
            except KeyboardInterrupt:
                print("interrupted", len(os.listdir("/proc/self/task")) - threads, flush=True)
        """)],
        stdout=subprocess.PIPE, text=True, preexec_fn=default_sigint)
    line, stopped = interrupted(child, 1.0)
    assert line == "interrupted 0\n"  # no counting thread left
    assert stopped < (5.0 if "san" in os.environ.get("LD_PRELOAD", "") else 1.0)


def test_ctrl_c_stops_the_merges(tmp_path):
    """SIGINT once the merges have begun (the first progress line of the
    merges is out) stops them, and the threads that split them."""
    rng = random.Random(36)
    characters = [chr(0x4E00 + i) for i in range(3000)]
    words = ["".join(rng.choices(characters, k=rng.randint(2, 8))) for _ in range(300_000)]
    # Many distinct words of a large alphabet: quickly counted, long merged.
    corpus = tmp_path / "corpus.txt"
    corpus.write_text(" ".join(rng.choices(words, k=1_500_000)), encoding="utf-8")
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import os, sys
            from varnok_tools import silenced_stdout, train
            with silenced_stdout():
                train([], 10, threads=3)  # a runtime's own threads start with the first
            threads = len(os.listdir("/proc/self/task"))
            try:
                train({str(corpus)!r}, 65000, threads=3)
                print("trained", flush=True)
            except KeyboardInterrupt:
                print("interrupted", len(os.listdir("/proc/self/task")) - threads, flush=True)
        """)],
        stdout=subprocess.PIPE, preexec_fn=default_sigint)
    try:
        out = b""
        while b"BPE Trainer" not in out:
            block = child.stdout.read1(1 << 16)
            assert block, out[-200:]
            out += block
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        rest = child.stdout.read()
        stopped = time.monotonic() - sent
        assert child.wait(timeout=60) == 0
    finally:
        child.kill()
    assert rest.endswith(b"interrupted 0\n")  # after a progress line, and no thread left
    assert b"(65000/65000)" not in rest  # the merges did not run to their end
    assert stopped < (5.0 if "san" in os.environ.get("LD_PRELOAD", "") else 1.0)


class Stop(Exception):
    """What a progress callback raises to stop the run."""


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("stop_at", [None, 0, 1], ids=["to-the-end", "stop-counting", "stop-merging"])
def test_progress_is_told_the_bytes_then_the_merges_instead_of_the_line(tmp_path, capfd, threads, stop_at):
    """With a progress callback (what varnok train passes), the merge line is
    not written; the callback hears the bytes read, ending at the corpus's
    size, then the merges, ending at the last one; what it raises stops the
    run and is raised. The model is the same either way."""
    from varnok_tools.train import trained

    data = random_text(random.Random(11), 3 * PIECE)
    (tmp_path / "corpus.txt").write_bytes(data)
    told = []

    def progress(stage, done, total):
        told.append((stage, done, total))
        if stage == stop_at:
            raise Stop

    if stop_at is not None:
        with pytest.raises(Stop):
            trained(tmp_path / "corpus.txt", 3000, threads, (), progress)
        assert told[-1][0] == stop_at
        return
    model = trained([tmp_path / "corpus.txt", io.BytesIO(b"more text")], 3000, threads, (), progress)
    assert capfd.readouterr().out == ""
    stages = [stage for stage, _, _ in told]
    assert stages == sorted(stages) and stages[-1] == 1
    counted = [done for stage, done, _ in told if stage == 0]
    merged = [(done, total) for stage, done, total in told if stage == 1]
    assert counted == sorted(counted) and counted[-1] == len(data) + len(b"more text")
    alphabet = len(model.vocab) - len(model.merge_rank)
    assert merged[0][0] == 1 and merged[-1] == (len(model.merge_rank), 3000 - alphabet)
    assert model_state(model) == module_outcome(tmp_path, data + b"\nmore text", 3000)
