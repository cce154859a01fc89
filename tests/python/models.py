"""Model tables for tests: pair keys, models assigned from their tables,
what a model holds and the agreement of trained tables, random small models
with the faults that an assigned model can have, and models learnt from real
text."""

from pathlib import Path

import varnok_api

from reference import NO_RANK, SPACE_MARKER, symbol_stream

# Characters of random alphabets: a TAB token, the space marker, a literal
# SPACE token (never looked up), and U+F600, which U+1F600 is looked up as.
ALPHABET = ["a", "b", "c", SPACE_MARKER, "\t", "é", "中", "\uf600", " "]


def key(left, right):
    """The merge_rank key of the pair (left, right)."""
    return left << 16 | right


def assign(vocab, merge_rank, token_to_id):
    model = varnok_api.BPE(len(vocab))
    model.vocab = vocab
    model.merge_rank = merge_rank
    model.token_to_id = token_to_id
    return model


def tables_of(model):
    """vocab, merge_rank and token_to_id of a model (or of a TrainingRun)."""
    return model.vocab, model.merge_rank, model.token_to_id


def state(model):
    """All that a model holds: its four attributes."""
    return model.vocab_size, *tables_of(model)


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


def random_model(rng, with_marker=False):
    """(vocab, merge_rank, token_to_id) of a small model: merges of random
    pairs, ranks that often tie or are NO_RANK, and a token_to_id that misses
    texts, holds ids with high bits set, ids of other tokens (so that a merge
    can give back one of its own parts) and ids beyond vocab, some of them in
    learnt pairs. with_marker: the space marker is a token, and keeps its
    text in token_to_id."""
    vocab = rng.sample(ALPHABET, rng.randint(1, len(ALPHABET)))
    if with_marker and SPACE_MARKER not in vocab:
        vocab.append(SPACE_MARKER)
    merge_rank = {}
    top_rank = rng.choice([2, 5, 1000])
    for _ in range(rng.randint(0, 25)):
        left, right = rng.randrange(len(vocab)), rng.randrange(len(vocab))
        merge_rank[key(left, right)] = NO_RANK if rng.random() < 0.1 else rng.randrange(top_rank)
        vocab.append(vocab[left] + vocab[right])
    token_to_id = {text: i for i, text in enumerate(vocab)}
    for text in list(token_to_id):
        roll = rng.random()
        if with_marker and text == SPACE_MARKER:
            roll = max(roll, 0.05)
        if roll < 0.05:
            del token_to_id[text]
        elif roll < 0.10:
            token_to_id[text] += 65536 * rng.randint(1, 3)
        elif roll < 0.14:
            token_to_id[text] = rng.randrange(len(vocab))
        elif roll < 0.18:
            beyond = len(vocab) + rng.randrange(3)
            token_to_id[text] = beyond
            partner = rng.randrange(len(vocab))
            pair = key(beyond, partner) if rng.random() < 0.5 else key(partner, beyond)
            merge_rank[pair] = rng.randrange(top_rank)
    return vocab, merge_rank, token_to_id


def train_model(text, merges, workdir):
    """(vocab, merge_rank, token_to_id) that the module learns from text with
    at most merges merges."""
    corpus = Path(workdir) / "corpus.txt"
    corpus.write_text(text, encoding="utf-8")
    alphabet = len({v for v in symbol_stream(text) if v})
    model = varnok_api.BPE(alphabet + merges)
    model.train_fromfile(str(corpus), 0)
    return tables_of(model)
