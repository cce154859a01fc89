"""Hostile use from Python: sizes at and past their limits, texts and id
lists of millions, models assigned with no consistency between their
tables, corpus files that change between calls, degenerate and maximal
alphabets, and memory running out in the middle of a call."""

import os
import random
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from varnok_api import BPE

# Under AddressSanitizer (make sanitize) the address space is reserved for
# shadow memory, so an address-space limit cannot be used there.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

MARKER = "\u0120"
TOO_FEW = "[trainer] : inital symbols are filled requried ({}) size.\n so you should increase the vocab size !!\n"
OUT_OF_RANGE = "[trainer] : vocab_size exceeds ui16 range (65535).\n"
MISSING_MERGE = "invalid unordered_map<K, T> key"


def state(model):
    return model.vocab_size, model.vocab, model.merge_rank, model.token_to_id


def assigned(vocab, token_to_id, merge_rank=None, vocab_size=100):
    model = BPE(vocab_size)
    model.vocab = vocab
    model.token_to_id = token_to_id
    model.merge_rank = merge_rank or {}
    return model


def key(left, right):
    return (left << 16) | right


def check_invariants(model):
    """The tables of a completed training run agree with each other."""
    vocab = model.vocab
    assert len(vocab) <= model.vocab_size
    alphabet = len(vocab) - len(model.merge_rank)
    assert sorted(model.merge_rank.values()) == list(range(len(model.merge_rank)))
    for pair, rank in model.merge_rank.items():
        assert vocab[alphabet + rank] == vocab[pair >> 16] + vocab[pair & 0xFFFF]
    assert all(len(token) == 1 for token in vocab[:alphabet])
    assert model.token_to_id == {token: i for i, token in enumerate(vocab)}


@pytest.fixture
def corpus(tmp_path):
    path = tmp_path / "corpus.txt"
    path.write_text("the cat sat on the mat\nthe hat sat\n", encoding="utf-8")
    return path


@pytest.fixture
def prior():
    """A model whose tables a refused or failed run must leave alone."""
    return assigned(["x", "y"], {"x": 0, "y": 1}, {key(0, 1): 0}, vocab_size=50)


# --- sizes past what the binding converts ---------------------------------

@pytest.mark.parametrize("call", [
    lambda m, p: BPE(2**31),
    lambda m, p: BPE(-2**31 - 1),
    lambda m, p: setattr(m, "vocab_size", 2**63),
    lambda m, p: m.train_fromfile(p, -1),
    lambda m, p: m.train_fromfile(p, 2**64),
    lambda m, p: m.train_fromfile(p, -2**63),
    lambda m, p: m.decode([0, -1]),
    lambda m, p: m.decode([65536]),
    lambda m, p: m.decode([2**64]),
    lambda m, p: setattr(m, "merge_rank", {-1: 0}),
    lambda m, p: setattr(m, "merge_rank", {2**32: 0}),
    lambda m, p: setattr(m, "merge_rank", {0: 2**32}),
    lambda m, p: setattr(m, "token_to_id", {"a": -1}),
    lambda m, p: setattr(m, "token_to_id", {"a": 2**32}),
], ids=["ctor-2^31", "ctor-below-int32", "attr-2^63", "buffer--1", "buffer-2^64", "buffer--2^63",
        "decode--1", "decode-65536", "decode-2^64", "rank-key--1", "rank-key-2^32", "rank-2^32",
        "id--1", "id-2^32"])
def test_out_of_range_sizes_are_refused_before_anything_changes(call, prior, corpus, capfd):
    before = state(prior)
    with pytest.raises(TypeError):
        call(prior, str(corpus))
    assert state(prior) == before
    assert "Pre-Tokenizing" not in capfd.readouterr().out


@pytest.mark.parametrize("buffer_size", [0, 1, 2**64 - 1])
def test_buffer_size_has_no_effect(buffer_size, corpus):
    reference = BPE(30)
    reference.train_fromfile(str(corpus), 0)
    model = BPE(30)
    model.train_fromfile(filepath=str(corpus), buffer_size=buffer_size)
    assert state(model) == state(reference)


@pytest.mark.parametrize("vocab_size, message", [
    (-2**31, OUT_OF_RANGE),
    (-1, OUT_OF_RANGE),
    (0, TOO_FEW.format(0)),
    (9, TOO_FEW.format(9)),
    (65536, OUT_OF_RANGE),
    (2**31 - 1, OUT_OF_RANGE),
])
def test_vocab_size_out_of_limits_leaves_the_model(vocab_size, message, prior, corpus, capfd):
    # The corpus has 10 distinct symbols, the space marker among them.
    prior.vocab_size = vocab_size
    before = state(prior)
    prior.train_fromfile(str(corpus), 0)
    assert capfd.readouterr().err == message
    assert state(prior) == before


@pytest.mark.parametrize("vocab_size", [10, 11, 65535])
def test_vocab_size_within_limits_trains(vocab_size, corpus, capfd):
    model = BPE(vocab_size)
    model.train_fromfile(str(corpus), 0)
    assert capfd.readouterr().err == ""
    assert 10 <= len(model.vocab) <= vocab_size
    check_invariants(model)


# --- texts and id lists of millions ---------------------------------------

@pytest.fixture
def ab_model():
    # a, b, the marker, and one merge: a + b = ab.
    return assigned(["a", "b", MARKER, "ab"], {"a": 0, "b": 1, MARKER: 2, "ab": 3}, {key(0, 1): 0})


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
    model = assigned(["a"], {chr(0x4E00 + i): id for i, id in enumerate(ids)})
    text = "".join(chr(0x4E00 + i) for i in range(distinct))
    assert model.encode(text * 2) == ids * 2


def test_encode_of_millions_of_unknown_characters_is_empty(ab_model, capfd):
    assert ab_model.encode("z" * 3_000_000) == []
    assert capfd.readouterr().err == "[error] empty \n"


@pytest.mark.parametrize("ids, expected", [
    ([0] * 3_000_000, "a " * 3_000_000),
    ([65535] * 2_000_000, "\ufffd" * 2_000_000),
    (list(range(65536)) * 16, ("a b " + MARKER + " ab " + "\ufffd" * 65532) * 16),
    (tuple([3, 4] * 1_000_000), "ab \ufffd" * 1_000_000),
], ids=["known", "unknown", "every-id", "tuple"])
def test_decode_of_millions_of_ids(ab_model, ids, expected):
    assert ab_model.decode(ids) == expected


# --- models assigned without consistency ----------------------------------

@pytest.mark.parametrize("vocab, token_to_id, merge_rank, text, expected", [
    # an id beyond vocab that takes part in no merge is returned as stored
    (["a"], {"a": 70000}, {}, "aa", [70000 & 0xFFFF] * 2),
    # only the low 16 bits of a stored id count
    (["a", "b", "ab"], {"a": 65536, "b": 65537, "ab": 65538}, {key(0, 1): 0}, "ab", [2]),
    # a rank of 2^32 - 1 is never applied
    (["a", "aa"], {"a": 0, "aa": 1}, {key(0, 0): 2**32 - 1}, "aaa", [0, 0, 0]),
    # a merge whose text names the left token itself shrinks the text to one id
    (["a"], {"a": 0, "aa": 0}, {key(0, 0): 0}, "a" * 1000, [0]),
    # an empty token and tokens holding NUL characters
    (["", "\0", "\0\0"], {"": 0, "\0": 1, "\0\0": 2}, {key(1, 1): 0}, "\0\0\0", [2, 1]),
    # merges over pairs that never occur, and ranks shared by several pairs
    (["a", "b", "ab", "ba"], {"a": 0, "b": 1, "ab": 2, "ba": 3},
     {key(0, 1): 5, key(1, 0): 5, key(9, 9): 0}, "bab", [3, 1]),
], ids=["id-beyond-vocab", "id-low-bits", "rank-max", "self-merge", "nul-tokens", "shared-rank"])
def test_encode_on_inconsistent_models(vocab, token_to_id, merge_rank, text, expected):
    assert assigned(vocab, token_to_id, merge_rank).encode(text) == expected


@pytest.mark.parametrize("vocab, token_to_id, merge_rank, text", [
    # the merged text is missing from token_to_id
    (["a", "b"], {"a": 0, "b": 1}, {key(0, 1): 0}, "ab"),
    # the merged pair names ids beyond vocab
    (["a"], {"a": 5}, {key(5, 5): 0}, "aa"),
    (["a"], {"a": 0xFFFF}, {key(0xFFFF, 0xFFFF): 0}, "aa"),
    # the left id is known, the right one is beyond vocab
    (["a", "b"], {"a": 0, "b": 40000}, {key(0, 40000): 0}, "ab"),
], ids=["missing-text", "beyond-vocab", "id-ffff", "right-beyond-vocab"])
def test_encode_refuses_merges_it_cannot_spell(vocab, token_to_id, merge_rank, text):
    with pytest.raises(IndexError):
        assigned(vocab, token_to_id, merge_rank).encode(text)


def test_missing_merge_text_is_reported_with_its_message():
    model = assigned(["a", "b"], {"a": 0, "b": 1}, {key(0, 1): 0})
    with pytest.raises(IndexError, match="^invalid unordered_map<K, T> key$"):
        model.encode("ab")


def test_decode_ignores_every_table_but_vocab():
    model = assigned(["a", "b"], {"zz": 2**32 - 1}, {2**32 - 1: 2**32 - 1})
    assert model.decode([1, 0, 2, 65535]) == "b a \ufffd\ufffd"


def test_decode_with_more_tokens_than_ids_can_name():
    model = assigned([str(i) for i in range(70_000)], {})
    assert model.decode([65535, 0]) == "65535 0 "


# --- the corpus file changing between calls -------------------------------

def make_directory(path):
    path.unlink()
    path.mkdir()


def make_dangling_link(path):
    path.unlink()
    path.symlink_to(path.with_name("nowhere"))


def make_fifo(path):
    path.unlink()
    os.mkfifo(path)


@pytest.mark.parametrize("change, message", [
    (lambda path: path.unlink(), "File does not exist!\n"),
    (make_dangling_link, "File does not exist!\n"),
    (make_directory, "Not a regular file!\n"),
    (make_fifo, "Not a regular file!\n"),
], ids=["removed", "dangling-link", "directory", "fifo"])
def test_corpus_gone_between_calls_leaves_the_model(change, message, corpus, capfd):
    model = BPE(40)
    model.train_fromfile(str(corpus), 0)
    before = state(model)
    change(corpus)
    capfd.readouterr()
    model.train_fromfile(str(corpus), 0)
    assert capfd.readouterr() == ("", message)
    assert state(model) == before


def make_link_loop(path):
    path.unlink()
    path.symlink_to(path.name)
    return path


@pytest.mark.parametrize("broken_path", [
    lambda corpus: corpus.with_name("x" * 300),
    make_link_loop,
], ids=["name-too-long", "link-to-itself"])
def test_failing_path_query_raises_and_leaves_the_model(broken_path, corpus, capfd):
    model = BPE(40)
    model.train_fromfile(str(corpus), 0)
    before = state(model)
    path = broken_path(corpus)
    capfd.readouterr()
    with pytest.raises(RuntimeError):
        model.train_fromfile(str(path), 0)
    assert capfd.readouterr() == ("", "")
    assert state(model) == before


@pytest.mark.parametrize("content, error", [
    (b"fine text\xff", "Invalid UTF-8"),
    (b"fine text\xc3", "Not enough space"),
    (b"fine text\xed\xa0\x80", "Invalid code point"),
    ("\U0001D800".encode(), "Invalid code point"),
])
def test_corpus_turned_invalid_between_calls_leaves_the_model(content, error, corpus):
    model = BPE(40)
    model.train_fromfile(str(corpus), 0)
    before = state(model)
    corpus.write_bytes(content)
    with pytest.raises(RuntimeError, match=f"^{error}$"):
        model.train_fromfile(str(corpus), 0)
    assert state(model) == before


def test_corpus_replaced_between_calls_is_trained_afresh(corpus):
    model = BPE(40)
    model.train_fromfile(str(corpus), 0)
    corpus.write_text("xyxyxy zz", encoding="utf-8")
    model.train_fromfile(str(corpus), 0)
    assert set(model.vocab[:4]) == {"x", "y", "z", MARKER}
    check_invariants(model)
    assert model.encode("xyxy") == [model.token_to_id["xyxy"]]


def test_kernel_file_whose_size_cannot_be_taken_leaves_the_model(prior):
    before = state(prior)
    with pytest.raises(RuntimeError):
        prior.train_fromfile("/proc/self/status", 0)
    assert state(prior) == before


SHORT_READ = Path("/sys/kernel/mm/transparent_hugepage/enabled")


@pytest.mark.skipif(not SHORT_READ.exists(), reason="no sysfs file to read here")
def test_kernel_file_shorter_than_its_size_trains_on_what_it_holds():
    # sysfs reports a size of one page and reads back only its short text.
    text = SHORT_READ.read_text()
    alphabet = {c for c in text if c not in " \t\r\n"} | ({MARKER} if any(c.isspace() for c in text) else set())
    model = BPE(1000)
    model.train_fromfile(str(SHORT_READ), 0)
    assert set(model.vocab[:len(alphabet)]) == alphabet
    check_invariants(model)


# --- degenerate and maximal corpora ---------------------------------------

def test_corpus_of_whitespace_only_gives_the_marker_alone(tmp_path, capfd):
    path = tmp_path / "blank.txt"
    path.write_bytes(b" \t\r\n  \n\n\t " * 1000)
    model = BPE(10)
    model.train_fromfile(str(path), 0)
    assert (model.vocab, model.merge_rank, model.token_to_id) == ([MARKER], {}, {MARKER: 0})
    assert capfd.readouterr().err == ""


def test_corpus_of_separators_only_untrains_the_model(tmp_path, prior, capfd):
    path = tmp_path / "nul.txt"
    path.write_bytes(b"\0" * 10_000)
    prior.train_fromfile(str(path), 0)
    assert (prior.vocab, prior.merge_rank, prior.token_to_id) == ([], {}, {})
    capfd.readouterr()
    assert prior.encode("x") == []
    assert capfd.readouterr().err == "[BPE::encode] model isnt trained yet !\n"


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
        assert capfd.readouterr().err == TOO_FEW.format(vocab_size)
        assert model.vocab == []
        return
    assert len(model.vocab) == tokens
    check_invariants(model)
    assert model.decode([tokens - 1, tokens]) == model.vocab[tokens - 1] + " \ufffd"
    sample = "\uffff\u0120\U0001F600 \u4e2d~"
    assert model.decode(model.encode(sample)).replace(" ", "") == sample.replace(" ", MARKER).replace(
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

    model = BPE(40)
    model.train_fromfile(sys.argv[1], 0)
    before = (model.vocab_size, model.vocab, model.merge_rank, model.token_to_id)
    sample = model.encode("the cat sat")
    {body}
    assert (model.vocab_size, model.vocab, model.merge_rank, model.token_to_id) == before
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


def write_big(path, kind):
    """A corpus of about 100 MB of a few words repeated, or of about 30 MB of
    distinct words."""
    with open(path, "w", encoding="utf-8") as f:
        if kind == "repeated":
            line = "the cat sat on the mat and the hat sat\n" * 1000
            for _ in range(2600):
                f.write(line)
        elif kind == "distinct":
            f.write(" ".join(f"w{i:07d}" for i in range(3_500_000)))


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves the address space a limit would bound")
@pytest.mark.parametrize("big_kind, body", [
    # distinct words whose table does not fit
    ("distinct", TRAIN_TOO_LARGE.format(extra=32 << 20)),
    (None, ENCODE_TOO_LARGE.format(length=64 << 20)),
], ids=["distinct-words", "encode"])
def test_memory_exhaustion_is_memory_error_and_leaves_the_model(big_kind, body, corpus, tmp_path):
    big = tmp_path / "big.txt"
    write_big(big, big_kind)
    script = MEMORY_SCRIPT.replace("{body}", textwrap.dedent(body).strip())
    done = subprocess.run([sys.executable, "-c", script, str(corpus), str(big)],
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
    # Every pair of the corpus merged: its words are whole tokens.
    assert len(vocab) == 28 and {f"{MARKER}the", f"{MARKER}cat", f"{MARKER}mat"} <= set(vocab)


# Trains a model on the small corpus# Trains a model on the small corpus (argv[1]) and encodes with it, then
# trains it again on the large one (argv[2]) within argv[3] bytes of extra
# address space. Prints how that run ended: "done", "failed" (before the
# merges, the model as it was) or "part way" (merge_rank replaced beside the
# previous vocab and token_to_id), and in that last case checks encode against
# the reference on the tables as they now are.
PART_WAY_SCRIPT = textwrap.dedent(ADDRESS_SPACE_LIMITS + """
    import sys
    from varnok_api import BPE
    sys.path.insert(0, sys.argv[4])
    from reference import reference_encode

    model = BPE(40)
    model.train_fromfile(sys.argv[1], 0)
    text = "the cat sat on the mat, the hat sat"
    model.encode(text)
    before = model.vocab, model.merge_rank, model.token_to_id
    model.vocab_size = 700
    limit_address_space(int(sys.argv[3]))
    try:
        model.train_fromfile(sys.argv[2], 0)
        outcome = "done"
    except MemoryError:
        outcome = "failed"
    lift_limit()
    tables = model.vocab, model.merge_rank, model.token_to_id
    if outcome == "failed" and tables[1] != before[1]:
        assert (tables[0], tables[2]) == (before[0], before[2])
        assert model.encode(text) == reference_encode(*tables, text)
        outcome = "part way"
    print("outcome:", outcome)
""")


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves the address space a limit would bound")
def test_encode_after_a_training_run_that_failed_part_way(corpus, tmp_path):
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
        done = subprocess.run([sys.executable, "-c", PART_WAY_SCRIPT, str(corpus), str(big), str(extra),
                               str(Path(__file__).parent)], capture_output=True, text=True, timeout=120)
        assert "AssertionError" not in done.stderr, done.stderr
        if "outcome: part way" in done.stdout:
            return
        if "outcome: done" in done.stdout:
            enough = extra
        else:
            too_little = extra
    pytest.fail("no address-space limit made training fail in the merge phase")
