"""Uses every member of BPE with the types the stubs give them; type checkers
must accept it as it stands."""

from typing import assert_type

from varnok_api import BPE


def round_trip(corpus: str, text: str) -> str:
    model = BPE(vocab_size=500)
    assert_type(model.train_fromfile(corpus, 0), None)
    ids = model.encode(text)
    assert_type(ids, list[int])
    assert_type(model.decode(ids), str)
    assert_type(model.decode((1, 2)), str)

    assert_type(model.vocab_size, int)
    assert_type(model.vocab, list[str])
    assert_type(model.merge_rank, dict[int, int])
    assert_type(model.token_to_id, dict[str, int])

    copy = BPE(model.vocab_size)
    copy.vocab_size = 600
    copy.vocab = tuple(model.vocab)
    copy.merge_rank = {(1 << 16) | 2: 3}
    copy.token_to_id = dict(model.token_to_id)
    return copy.decode(copy.encode(text))
