"""Every token text of models trained on real text encodes as the literal
algorithm encodes it. A token's own text is what a model spells in the most
ways, and trained models are the ones whose merged ids the encoder knows by
rank, without looking them up."""

import pytest

from corpora import real_text
from reference import reference_encode
from varnok_api import BPE

CORPUS_CHARS = 2_000_000


@pytest.fixture(scope="module", params=["en.txt.xz", "multi.txt.xz"])
def corpus(request, tmp_path_factory):
    path = tmp_path_factory.mktemp("token_texts") / "corpus.txt"
    path.write_text(real_text(request.param, CORPUS_CHARS), encoding="utf-8")
    return path


@pytest.mark.parametrize("vocab_size", [8000, 32000])
def test_every_token_text_encodes_as_the_literal_algorithm(corpus, vocab_size):
    model = BPE(vocab_size)
    model.train_fromfile(str(corpus), 0)
    assert len(model.vocab) == vocab_size
    tables = (model.vocab, model.merge_rank, model.token_to_id)
    wrong = [text for text in model.vocab if model.encode(text) != reference_encode(*tables, text)]
    assert wrong == []
