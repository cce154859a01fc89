"""varnok_tools.Encoder: the batch encoder against model.encode, through
every method on one thread and on two; its errors; a snapshot that pickles,
survives fork and serves two Python threads at once (Ctrl-C and the process
around it: test_encoder_process.py)."""

import pickle
import random
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor
from multiprocessing import get_context

import numpy as np
import pytest

import varnok_api
from corpora import real_text
from models import ALPHABET, assign, key, random_model, train_model
from reference import SPACE_MARKER
from varnok_tools import Encoder

# Two threads share a batch only from this many bytes on (one thread's worth
# each): the batches below are larger, so that both do work.
TWO_THREADS_BYTES = 2 * (1 << 16)


def words_model():
    vocab = ["a", "b", SPACE_MARKER, "ab", SPACE_MARKER + "ab", "\uf600"]
    return assign(vocab, {key(0, 1): 0, key(2, 3): 1}, {t: i for i, t in enumerate(vocab)})


def expected(model, documents, unit="document", first=0):
    """What a loop of model.encode gives: every document's ids, or the type
    and message of the first error, named by unit and number."""
    ids = []
    for i, document in enumerate(documents):
        try:
            ids.append(model.encode(document) if document else [])
        except Exception as error:
            return type(error), f"{unit} {i + first}: {error}"
    return ids


def split(ids, offsets):
    return [ids[offsets[i]:offsets[i + 1]].tolist() for i in range(len(offsets) - 1)]


METHODS = {
    "encode": lambda enc, docs, threads: [enc.encode(d) for d in docs],
    "encode_batch": lambda enc, docs, threads: enc.encode_batch(docs, threads=threads),
    "encode_arrays": lambda enc, docs, threads: split(*enc.encode_arrays(docs, threads=threads)),
    "encode_lines": lambda enc, docs, threads: split(*enc.encode_lines("\n".join(docs).encode() + b"\n", threads=threads)),
}


def outcome(method, encoder, documents, threads):
    try:
        return METHODS[method](encoder, documents, threads)
    except Exception as error:
        return type(error), str(error)


def random_documents(rng, chars, total_bytes):
    documents, size = [], 0
    while size < total_bytes:
        documents.append("".join(rng.choices(chars, k=rng.choice([0, 1, 5, 40, 300]))))
        size += len(documents[-1].encode("utf-8", "surrogatepass"))
    return documents


def random_case(seed):
    """A random assigned model, often with lookups that fail, and documents
    of its characters, whitespace, unknown ones, and rarely one that folds to
    a surrogate."""
    rng = random.Random(seed)
    model = assign(*random_model(rng, with_marker=seed % 2 == 0))
    chars = ALPHABET * 4 + [" ", " ", "\t", "z", "\U0001F600", "\U00010020"] + ["\U0001D800"] * (seed % 3 == 0)
    return model, random_documents(rng, chars, 3 * TWO_THREADS_BYTES)


def learnt_case(corpus, merges):
    """A model learnt from the first half of a corpus, and the lines of the
    second half as documents."""
    def make(tmp_path):
        text = real_text(corpus, 1_200_000)
        model = assign(*train_model(text[:400_000], merges, tmp_path))
        return model, text[400_000:].splitlines()
    return make


CASES = {
    "learnt_en_2000": learnt_case("en.txt.xz", 2000),
    "learnt_multi_500": learnt_case("multi.txt.xz", 500),
    **{f"random_{seed}": (lambda seed: lambda tmp_path: random_case(seed))(seed) for seed in range(6)},
}


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("case", CASES)
def test_every_method_gives_what_model_encode_gives(case, method, threads, tmp_path, capfd):
    model, documents = CASES[case](tmp_path)
    if method == "encode_lines":  # one line a document: no line break inside
        documents = [d.replace("\n", " ").replace("\r", " ") for d in documents]
    want = expected(model, documents, *(("line", 1) if method == "encode_lines" else ()))
    if method == "encode":  # one text at a time: the error names no document
        want = want if isinstance(want, list) else (want[0], want[1].split(": ", 1)[1])
    capfd.readouterr()
    assert outcome(method, Encoder(model), documents, threads) == want
    assert capfd.readouterr().err == ""


def test_a_new_encoder_and_a_warm_one_agree_with_a_loop_of_encode(tmp_path):
    model, documents = random_case(1)
    encoder = Encoder(model)
    first = encoder.encode_batch(documents, threads=2)
    assert encoder.encode_batch(documents, threads=2) == first == expected(model, documents)


def test_the_first_failing_document_in_order_is_named_whatever_the_threads():
    # Document 1 refers to a merged text that token_to_id lacks; the last one
    # folds to a surrogate. Many good documents lie between them.
    model = assign(["a", "b"], {key(0, 1): 0}, {"a": 0, "b": 1})
    documents = ["b", "ab"] + ["b b a"] * 100_000 + ["\U0001D800"]
    for threads in (1, 2):
        with pytest.raises(IndexError, match=r"^document 1: invalid unordered_map<K, T> key$") as raised:
            Encoder(model).encode_arrays(documents, threads=threads)
        assert raised.value.index == 1
    with pytest.raises(RuntimeError, match=r"^document 100001: Invalid code point$"):
        Encoder(model).encode_arrays(documents[:1] + documents[2:], threads=2)


@pytest.mark.parametrize("call, error, message", [
    (lambda enc: enc.encode_batch(["ab", "a\ud800"]), ValueError,
     "document 1: 'utf-8' codec can't encode character '\\ud800' in position 1: surrogates not allowed"),
    (lambda enc: enc.encode("a\ud800"), ValueError,
     "'utf-8' codec can't encode character '\\ud800' in position 1: surrogates not allowed"),
    (lambda enc: enc.encode_arrays(["ab", b"ab"]), TypeError, "document 1: expected str, got bytes"),
    (lambda enc: enc.encode_batch("ab ab"), TypeError, "texts must be a sequence of str, not a single text"),
    (lambda enc: enc.encode_batch(5), TypeError, "texts must be a sequence of str"),
    (lambda enc: enc.encode_lines(b"ab\n\xc4\n"), ValueError, "line 2: not UTF-8 at byte 0"),
    (lambda enc: enc.encode_lines(b"ab\nab \xed\xa0\x80\n"), ValueError, "line 2: not UTF-8 at byte 3"),
    (lambda enc: enc.encode_lines("ab"), TypeError, "a bytes-like object is required, not 'str'"),
    (lambda enc: enc.encode_batch(["ab"], threads=0), ValueError, "threads must be at least 1"),
    (lambda enc: enc.encode_arrays(["ab"], threads="2"), TypeError, "threads must be an int or None, not str"),
    (lambda enc: enc.encode_lines(b"ab", threads=True), TypeError, "threads must be an int or None, not bool"),
    (lambda enc: enc.decode_text([0, 6]), IndexError, "token id 6 is not in vocab (size 6)"),
    (lambda enc: enc.decode_text([-1]), IndexError, "token id -1 is not in vocab (size 6)"),
    (lambda enc: enc.decode_text(np.array([70000])), IndexError, "token id 70000 is not in vocab (size 6)"),
], ids=["surrogate", "surrogate_one", "not_str", "one_str", "not_sequence", "cut_utf8", "encoded_surrogate",
        "lines_of_str", "no_threads", "threads_str", "threads_bool", "beyond_vocab", "negative", "beyond_16_bits"])
def test_errors(call, error, message):
    with pytest.raises(error) as raised:
        call(Encoder(words_model()))
    assert str(raised.value) == message
    # A document of a batch is named by its index as an attribute too (a
    # line by its index from 0).
    if message.startswith(("document", "line")):
        assert raised.value.index == 1


@pytest.mark.parametrize("model, error", [
    (varnok_api.BPE(10), "the model is not trained: its vocab is empty"),
    ("model.json", "model must be a varnok_api.BPE, not str"),
])
def test_an_encoder_needs_a_trained_model(model, error, capfd):
    with pytest.raises((ValueError, TypeError), match=f"^{error}$"):
        Encoder(model)
    assert capfd.readouterr().err == ""


def test_lines_lose_their_line_ends_only():
    encoder = Encoder(words_model())
    ids, offsets = encoder.encode_lines(bytearray(b"ab\r\n\nab ab\n ab"))
    assert split(ids, offsets) == [[3], [], [3, 4], [4]]
    assert offsets.dtype == np.int64 and ids.dtype == np.uint16
    assert [len(x) for x in encoder.encode_lines(b"")] == [0, 1]
    assert split(*encoder.encode_lines(memoryview(b"ab\nab\r"))) == [[3], [3]]
    assert split(*encoder.encode_lines(memoryview(b"ab\nab\r ab")[3:6])) == [[3]]


def test_decode_text_joins_the_tokens_and_turns_markers_into_spaces():
    model = words_model()
    encoder = Encoder(model)
    ids, offsets = encoder.encode_arrays(["ab ab \U0001F600", "ab"])
    assert encoder.decode_text(ids[:offsets[1]]) == "ab ab \uf600"
    for ids in ([0, 4, 2, 1], np.array([0, 4, 2, 1], dtype=np.int64), np.array([0, 4, 2, 1], dtype=np.uint16)):
        assert encoder.decode_text(ids) == "a ab b"
    assert encoder.decode_text([]) == ""


def test_a_text_keeps_no_utf8_copy_after_a_call():
    # Python keeps the UTF-8 that it makes of a str that is not ASCII for
    # the str's life, and sys.getsizeof counts it.
    encoder = Encoder(words_model())
    texts = ["ab \u00e9" * 1000, "ab \u4e2d" * 1000, "ab \U0001F600" * 1000]
    sizes = [sys.getsizeof(t) for t in texts]
    encoder.encode_batch(texts)
    encoder.encode_arrays(texts, threads=2)
    for text in texts:
        encoder.encode(text)
    assert [sys.getsizeof(t) for t in texts] == sizes


def test_the_encoder_is_a_snapshot_of_the_model():
    model = words_model()
    encoder = Encoder(model)
    model.merge_rank = {}
    model.vocab = ["x"]
    assert encoder.encode_batch(["ab ab"]) == [[3, 4]]


def test_nothing_is_written_for_texts_without_a_known_character(capfd):
    ids, offsets = Encoder(words_model()).encode_arrays(["", "xyz", "\t"])
    assert ids.size == 0 and offsets.tolist() == [0, 0, 0, 0]
    assert capfd.readouterr().err == ""


def encode_in_worker(encoder, documents):
    return encoder.encode_batch(documents, threads=2)


def test_pickled_encoder_encodes_in_worker_processes():
    model, documents = random_case(1)
    encoder = Encoder(model)
    copy = pickle.loads(pickle.dumps(encoder))
    assert copy.encode_batch(documents) == expected(model, documents)
    with get_context("spawn").Pool(2) as pool:
        assert pool.starmap(encode_in_worker, [(encoder, documents)] * 2) == [expected(model, documents)] * 2


def run_child(code, **kwargs):
    return subprocess.run([sys.executable, "-W", "error", "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120, **kwargs)


def test_encodes_in_a_child_after_fork_without_warning():
    # Both sides use two threads before and after the fork; -W error turns a
    # warning about forking a process with threads into a failure.
    child = run_child("""
        import os, sys
        import varnok_api
        from varnok_tools import Encoder
        m = varnok_api.BPE(0)
        m.vocab = ["a", "b", "\u0120", "ab", "\u0120ab"]
        m.merge_rank = {1: 0, 2 << 16 | 3: 1}
        m.token_to_id = {t: i for i, t in enumerate(m.vocab)}
        enc = Encoder(m)
        texts = ["ab ab " * 1000] * 100
        before = enc.encode_arrays(texts, threads=2)[0].tolist()
        pid = os.fork()
        if pid == 0:
            ok = enc.encode_arrays(texts, threads=2)[0].tolist() == before
            os._exit(0 if ok else 3)
        _, status = os.waitpid(pid, 0)
        assert enc.encode_arrays(texts, threads=2)[0].tolist() == before
        sys.exit(os.waitstatus_to_exitcode(status))
    """)
    assert (child.returncode, child.stderr) == (0, "")


def test_two_python_threads_share_one_encoder():
    model, documents = random_case(3)
    documents = [d for d in documents if "\U0001D800" not in d]
    want = expected(model, documents)
    encoder = Encoder(model)
    with ThreadPoolExecutor(2) as pool:
        results = list(pool.map(lambda threads: encoder.encode_batch(documents, threads=threads), [1, 2, 2, 1]))
    assert results == [want] * 4


def test_a_small_batch_runs_and_matches():
    model = words_model()
    texts = ["ab ab \U0001F600 b" * 10] * 10
    assert Encoder(model).encode_batch(texts) == [model.encode(t) for t in texts]
