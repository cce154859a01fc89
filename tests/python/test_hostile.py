"""Limits and resources from Python: texts and id lists of millions, the
largest alphabet there is, trained up to the largest vocab_size, and memory
running out in the middle of a call. What a call does with arguments past
their ranges, a refused vocab_size, a bad path, a malformed corpus or tables
that disagree is tested beside the rest of that call, in test_model.py,
test_train.py and test_inference.py."""

import os
import random
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from messages import EMPTY_ENCODING, too_few
from models import assign, check_invariants, key
from reference import SPACE_MARKER, reference_train, symbol_stream
from varnok_api import BPE

# Under AddressSanitizer (make sanitize) the address space is reserved for
# shadow memory, so an address-space limit cannot be used there.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


# --- texts and id lists of millions ---------------------------------------

@pytest.fixture
def ab_model():
    # a, b, the marker, and one merge: a + b = ab.
    return assign(["a", "b", SPACE_MARKER, "ab"], {key(0, 1): 0}, {"a": 0, "b": 1, SPACE_MARKER: 2, "ab": 3})


@pytest.mark.parametrize("text, expected", [
    ("a" * 3_000_000, [0] * 3_000_000),
    ("ab" + "a" * 2_000_000 + "ab", [3] + [0] * 2_000_000 + [3]),
    (" " * 2_000_000, [2] * 2_000_000),
    ("ab" * 1_000_000, [3] * 1_000_000),
    ("\U0001F600" * 2_000_000 + "b", [1]),
    ("xyz\t\n" * 1_000_000 + "a", [0]),
], ids=["no-merge", "merges-at-ends", "spaces", "every-pair-merges", "unknown-wide", "unknown-ascii"])
def test_encode_of_millions_of_characters(ab_model, text, expected):
    assert ab_model.encode(text) == expected


@pytest.mark.parametrize("distinct", [100, 20_000], ids=["short", "table-of-the-symbol-space"])
def test_encode_gives_each_id_its_own_int(distinct):
    # Each distinct id's int is made once per result, in a table sized to the
    # result (the whole symbol space from 32,768 ids on): ids drawn from that
    # space, each met twice, many of them sharing a slot in a short table.
    ids = random.Random(distinct).sample(range(65536), distinct)
    model = assign(["a"], {}, {chr(0x4E00 + i): id for i, id in enumerate(ids)})
    text = "".join(chr(0x4E00 + i) for i in range(distinct))
    assert model.encode(text * 2) == ids * 2


def test_encode_of_millions_of_unknown_characters_is_empty(ab_model, capfd):
    assert ab_model.encode("z" * 3_000_000) == []
    assert capfd.readouterr().err == EMPTY_ENCODING


@pytest.mark.parametrize("ids, expected", [
    ([0] * 3_000_000, "a " * 3_000_000),
    ([65535] * 2_000_000, "\ufffd" * 2_000_000),
    (list(range(65536)) * 16, ("a b " + SPACE_MARKER + " ab " + "\ufffd" * 65532) * 16),
    (tuple([3, 4] * 1_000_000), "ab \ufffd" * 1_000_000),
], ids=["known", "unknown", "every-id", "tuple"])
def test_decode_of_millions_of_ids(ab_model, ids, expected):
    assert ab_model.decode(ids) == expected


# --- the largest alphabet -------------------------------------------------

@pytest.fixture(scope="module")
def every_character(tmp_path_factory):
    """A corpus holding each non-surrogate 16-bit value once: the largest
    alphabet there is (TAB, LF, CR and SPACE become separators and markers)."""
    path = tmp_path_factory.mktemp("alphabet") / "every.txt"
    text = "".join(chr(c) for c in range(0x10000) if not 0xD800 <= c <= 0xDFFF)
    path.write_bytes(text.encode("utf-8"))
    return path


LARGEST_ALPHABET = 0x10000 - 0x800 - 1 - 4


@pytest.mark.parametrize("vocab_size, tokens", [
    (LARGEST_ALPHABET - 1, None),
    (LARGEST_ALPHABET, LARGEST_ALPHABET),
    (65535, 65535),
])
def test_largest_alphabet(every_character, vocab_size, tokens, capfd):
    model = BPE(vocab_size)
    model.train_fromfile(str(every_character), 0)
    if tokens is None:
        assert capfd.readouterr().err == too_few(vocab_size)
        assert model.vocab == []
        return
    assert len(model.vocab) == tokens
    check_invariants(model)
    assert model.decode([tokens - 1, tokens]) == model.vocab[tokens - 1] + " \ufffd"
    sample = "\uffff\u0120\U0001F600 \u4e2d~"
    assert model.decode(model.encode(sample)).replace(" ", "") == sample.replace(" ", SPACE_MARKER).replace(
        "\U0001F600", "\uf600")


# --- memory running out ---------------------------------------------------

ADDRESS_SPACE_LIMITS = """
    import resource

    def limit_address_space(extra):
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + extra, resource.RLIM_INFINITY))

    def lift_limit():
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
"""

MEMORY_SCRIPT = textwrap.dedent(ADDRESS_SPACE_LIMITS + """
    import sys
    from varnok_api import BPE
    sys.path.insert(0, sys.argv[3])
    from models import state

    model = BPE(40)
    model.train_fromfile(sys.argv[1], 0)
    before = state(model)
    sample = model.encode("the cat sat")
    {body}
    assert state(model) == before
    assert model.encode("the cat sat") == sample
    print("ok")
""")

TRAIN_TOO_LARGE = """
    limit_address_space({extra})
    try:
        model.train_fromfile(sys.argv[2], 0)
        raise SystemExit("training did not run out of memory")
    except MemoryError:
        lift_limit()
"""

ENCODE_TOO_LARGE = """
    text = "a" * {length}
    limit_address_space({length} * 3 // 2)
    try:
        model.encode(text)
        raise SystemExit("encoding did not run out of memory")
    except MemoryError:
        lift_limit()
"""


# The block that the corpus of repeated words writes again and again.
REPEATED_BLOCK = "the cat sat on the mat and the hat sat\n" * 1000


def write_big(path, kind):
    """A corpus of about 100 MB of a few words repeated, or of about 30 MB of
    distinct words."""
    with open(path, "w", encoding="utf-8") as f:
        if kind == "repeated":
            for _ in range(2600):
                f.write(REPEATED_BLOCK)
        elif kind == "distinct":
            f.write(" ".join(f"w{i:07d}" for i in range(3_500_000)))


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves the address space a limit would bound")
@pytest.mark.parametrize("big_kind, body", [
    # distinct words whose table does not fit
    ("distinct", TRAIN_TOO_LARGE.format(extra=32 << 20)),
    (None, ENCODE_TOO_LARGE.format(length=64 << 20)),
], ids=["distinct-words", "encode"])
def test_memory_exhaustion_is_memory_error_and_leaves_the_model(big_kind, body, small_corpus, tmp_path):
    big = tmp_path / "big.txt"
    write_big(big, big_kind)
    script = MEMORY_SCRIPT.replace("{body}", textwrap.dedent(body).strip())
    done = subprocess.run([sys.executable, "-c", script, str(small_corpus), str(big), str(Path(__file__).parent)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "ok\n" in done.stdout


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves the address space a limit would bound")
def test_corpus_larger_than_the_memory_limit_trains(tmp_path):
    # Memory follows the distinct words, not the corpus bytes.
    big = tmp_path / "big.txt"
    write_big(big, "repeated")
    script = textwrap.dedent(ADDRESS_SPACE_LIMITS + """
    import sys
    from varnok_api import BPE

    model = BPE(40)
    limit_address_space(48 << 20)
    model.train_fromfile(sys.argv[1], 0)
    lift_limit()
    print(" ".join(model.vocab))
    """)
    done = subprocess.run([sys.executable, "-c", script, str(big)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    vocab = done.stdout.splitlines()[-1].split(" ")
    # The corpus is the block 2,600 times over: each pair counts 2,600 times
    # what it counts in the block, give or take the first word, the one word
    # without a marker in both (the counts are multiples of 1,000 apart from
    # it). So one block trains to the same merges, in the same order.
    assert vocab == reference_train(symbol_stream(REPEATED_BLOCK), 40)[0]


# Trains a model on the small corpus (argv[1]) and encodes with it, then
# trains it again on the large one (argv[2]) within argv[3] bytes of extra
# address space. Prints how that run ended: "done", "failed" (before the
# merges, the model as it was) or "part way" (merge_rank replaced beside the
# previous vocab and token_to_id), and in that last case checks encode against
# the reference on the tables as they now are.
PART_WAY_SCRIPT = textwrap.dedent(ADDRESS_SPACE_LIMITS + """
    import sys
    from varnok_api import BPE
    sys.path.insert(0, sys.argv[4])
    from models import tables_of
    from reference import reference_encode

    model = BPE(40)
    model.train_fromfile(sys.argv[1], 0)
    text = "the cat sat on the mat, the hat sat"
    model.encode(text)
    before = tables_of(model)
    model.vocab_size = 700
    limit_address_space(int(sys.argv[3]))
    try:
        model.train_fromfile(sys.argv[2], 0)
        outcome = "done"
    except MemoryError:
        outcome = "failed"
    lift_limit()
    tables = tables_of(model)
    if outcome == "failed" and tables[1] != before[1]:
        assert (tables[0], tables[2]) == (before[0], before[2])
        assert model.encode(text) == reference_encode(*tables, text)
        outcome = "part way"
    print("outcome:", outcome)
""")


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves the address space a limit would bound")
def test_encode_after_a_training_run_that_failed_part_way(small_corpus, tmp_path):
    # 600,000 characters from 500 letters: many distinct pairs, so the merge
    # phase needs much memory of its own. The extra address space that lets
    # the run start merging but not finish is found by bisection; too little
    # may also end the process, which counts as too little.
    rng = random.Random(1)
    letters = [chr(0x4E00 + i) for i in range(500)]
    big = tmp_path / "big.txt"
    big.write_text("".join(" " if rng.random() < 0.2 else rng.choice(letters) for _ in range(600_000)),
                   encoding="utf-8")
    too_little, enough = 0, 512 << 20
    for _ in range(12):
        extra = (too_little + enough) // 2
        done = subprocess.run([sys.executable, "-c", PART_WAY_SCRIPT, str(small_corpus), str(big), str(extra),
                               str(Path(__file__).parent)], capture_output=True, text=True, timeout=120)
        assert "AssertionError" not in done.stderr, done.stderr
        if "outcome: part way" in done.stdout:
            return
        if "outcome: done" in done.stdout:
            enough = extra
        else:
            too_little = extra
    pytest.fail("no address-space limit made training fail in the merge phase")
