"""Model tables for tests: random small models with the faults that an
assigned model can have, and models learnt from real text."""

import heapq
import lzma
import re
from collections import Counter, defaultdict
from pathlib import Path

import varnok_api

from reference import NO_RANK, SPACE_MARKER

CORPUS = Path(__file__).resolve().parents[2] / ".." / "shared" / "corpora" / "en.txt.xz"

# Characters of random alphabets: a TAB token, the space marker, a literal
# SPACE token (never looked up), and U+F600, which U+1F600 is looked up as.
ALPHABET = ["a", "b", "c", SPACE_MARKER, "\t", "é", "中", "\uf600", " "]


def assign(vocab, merge_rank, token_to_id):
    model = varnok_api.BPE(len(vocab))
    model.vocab = vocab
    model.merge_rank = merge_rank
    model.token_to_id = token_to_id
    return model


def random_model(rng):
    """(vocab, merge_rank, token_to_id) of a small model: merges of random
    pairs, ranks that often tie or are NO_RANK, and a token_to_id that misses
    texts, holds ids with high bits set, ids of other tokens (so that a merge
    can give back one of its own parts) and ids beyond vocab, some of them in
    learnt pairs."""
    vocab = rng.sample(ALPHABET, rng.randint(1, len(ALPHABET)))
    merge_rank = {}
    top_rank = rng.choice([2, 5, 1000])
    for _ in range(rng.randint(0, 25)):
        left, right = rng.randrange(len(vocab)), rng.randrange(len(vocab))
        merge_rank[left << 16 | right] = NO_RANK if rng.random() < 0.1 else rng.randrange(top_rank)
        vocab.append(vocab[left] + vocab[right])
    token_to_id = {text: i for i, text in enumerate(vocab)}
    for text in list(token_to_id):
        roll = rng.random()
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
            pair = beyond << 16 | partner if rng.random() < 0.5 else partner << 16 | beyond
            merge_rank[pair] = rng.randrange(top_rank)
    return vocab, merge_rank, token_to_id


def learn_model(text, merges):
    """(vocab, merge_rank, token_to_id) learnt from text as training does it:
    characters reduced to their low 16 bits, each TAB, LF, CR or SPACE
    starting a new word with the space marker, and the most frequent pair of
    neighbouring tokens merged, merges times (ties to the smaller pair)."""
    text = "".join(chr(ord(c) & 0xFFFF) for c in text)
    counts = Counter(re.sub(r"[\t\n\r ]", "\0" + SPACE_MARKER, text).split("\0"))
    counts.pop("", None)
    vocab = sorted({c for word in counts for c in word})
    ids = {c: i for i, c in enumerate(vocab)}
    words = [[ids[c] for c in word] for word in counts]
    freqs = list(counts.values())

    pair_count = Counter()
    where = defaultdict(set)
    for w, word in enumerate(words):
        for pair in zip(word, word[1:]):
            pair_count[pair] += freqs[w]
            where[pair].add(w)
    heap = [(-count, pair) for pair, count in pair_count.items()]
    heapq.heapify(heap)
    merge_rank = {}
    while heap and len(merge_rank) < merges:
        count, pair = heapq.heappop(heap)
        if pair_count[pair] != -count:
            continue
        new = len(vocab)
        vocab.append(vocab[pair[0]] + vocab[pair[1]])
        merge_rank[pair[0] << 16 | pair[1]] = len(merge_rank)
        touched = set()
        for w in where.pop(pair):
            old = words[w]
            word, i = [], 0
            while i < len(old):
                if tuple(old[i:i + 2]) == pair:
                    word.append(new)
                    i += 2
                else:
                    word.append(old[i])
                    i += 1
            words[w] = word
            for p in zip(old, old[1:]):
                pair_count[p] -= freqs[w]
                touched.add(p)
            for p in zip(word, word[1:]):
                pair_count[p] += freqs[w]
                where[p].add(w)
                touched.add(p)
        for p in touched:
            if pair_count[p] > 0:
                heapq.heappush(heap, (-pair_count[p], p))
    return vocab, merge_rank, {t: i for i, t in enumerate(vocab)}


def read_corpus(chars):
    """The first chars characters of the English corpus, or None without it."""
    if not CORPUS.is_file():
        return None
    with lzma.open(CORPUS, "rt", encoding="utf-8") as f:
        return f.read(chars)
