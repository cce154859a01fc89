"""Training is a pure function of the corpus and vocab_size: these digests of
vocab and merge_rank, learnt from a corpus cut from the real-text corpora,
were recorded before the trainer's internals were rebuilt, and every later
trainer must reproduce them exactly, varnok_tools.train on any number of
threads too."""

import hashlib
import json

import pytest

from corpora import real_text
from varnok_api import BPE
from varnok_tools import train

# The first characters of each corpus, joined by a blank line.
CORPUS_CHARS = 4_000_000

DIGESTS = {
    1000: "c255d710bcc9315be1930c97b64cc1dfe83dab6d2603c9001db55ee850a76856",
    8000: "74c4834bf02219b57b6a91d97ffe5e8749354917956054102d680297202f7466",
    32000: "70ea4e6a65ff21b7b6223b31fb89cd4ef5fb3dfc30766e9fdef7b42245b53488",
}


def digest(model) -> str:
    tables = json.dumps([model.vocab, sorted(model.merge_rank.items())], ensure_ascii=False)
    return hashlib.sha256(tables.encode("utf-8")).hexdigest()


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    text = real_text("en.txt.xz", CORPUS_CHARS) + "\n\n" + real_text("multi.txt.xz", CORPUS_CHARS)
    path = tmp_path_factory.mktemp("digests") / "corpus.txt"
    path.write_text(text, encoding="utf-8")
    return path


@pytest.mark.parametrize("vocab_size", sorted(DIGESTS))
def test_trained_tables_keep_their_digest(corpus, vocab_size):
    model = BPE(vocab_size)
    model.train_fromfile(str(corpus), 0)
    assert len(model.vocab) == vocab_size
    assert digest(model) == DIGESTS[vocab_size]


@pytest.mark.parametrize("threads", [1, 2, 3])
@pytest.mark.parametrize("vocab_size", sorted(DIGESTS))
def test_training_on_threads_keeps_the_digest(corpus, vocab_size, threads):
    assert digest(train(corpus, vocab_size, threads=threads)) == DIGESTS[vocab_size]
