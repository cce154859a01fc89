"""Plain Python versions of the tokenizer's operations, written for clarity
rather than speed; the tests compare the module against them."""

from collections import Counter

from messages import INVALID_CODE_POINT, MISSING_MERGE, beyond_vocab

SPACE_MARKER = "\u0120"
NO_RANK = 0xFFFFFFFF
WHITESPACE = (0x09, 0x0A, 0x0D, 0x20)


def symbol_stream(text: str) -> list[int]:
    """The training symbols of a text: whitespace becomes a separator (0) and a
    space marker, every other character its low 16 bits; a 0 ends the stream."""
    stream = []
    for ch in text:
        value = ord(ch) & 0xFFFF
        stream += [0, ord(SPACE_MARKER)] if value in WHITESPACE else [value]
    return stream + [0]


def reference_train(stream: list[int], vocab_size: int):
    """Trains on a symbol stream by recounting every pair before each merge.

    Returns (vocab, merge_rank, token_to_id), or None for a refused run, and
    raises ValueError for a surrogate in the alphabet. The most frequent pair
    wins, the smallest pair key among equal counts; the alphabet gets ids in
    ascending order of value.
    """
    alphabet = sorted({v for v in stream if v})
    if vocab_size >= 0 and len(alphabet) > vocab_size:
        return None
    if vocab_size < 0 or vocab_size > 65535:
        return None
    if any(0xD800 <= value <= 0xDFFF for value in alphabet):
        raise ValueError(INVALID_CODE_POINT)
    ids = {value: i for i, value in enumerate(alphabet)}
    vocab = [chr(value) for value in alphabet]
    words, word = [], []
    for value in stream + [0]:
        if value:
            word.append(ids[value])
        elif word:
            words.append(word)
            word = []
    merge_rank = {}
    while len(vocab) < vocab_size:
        counts = Counter(pair for w in words for pair in zip(w, w[1:]))
        if not counts:
            break
        (a, b), _ = min(counts.items(), key=lambda item: (-item[1], item[0]))
        merge_rank[(a << 16) | b] = len(merge_rank)
        new = len(vocab)
        vocab.append(vocab[a] + vocab[b])
        for w in words:
            i = 0
            while i < len(w) - 1:
                if w[i] == a and w[i + 1] == b:
                    w[i : i + 2] = [new]
                i += 1
    token_to_id = {}
    for i, text in enumerate(vocab):
        token_to_id[text] = i
    return vocab, merge_rank, token_to_id


def symbol_of(char):
    """The one-character token text that char is looked up as: its low 16
    bits, a SPACE as the space marker."""
    value = ord(char) & 0xFFFF
    return SPACE_MARKER if value == 0x20 else chr(value)


def reference_lookup(token_to_id, text):
    """The ids of the characters of text that have a one-character token, a
    SPACE looked up as the space marker."""
    ids = []
    for char in text:
        symbol = symbol_of(char)
        if 0xD800 <= ord(symbol) <= 0xDFFF:
            raise RuntimeError(INVALID_CODE_POINT)
        if symbol in token_to_id:
            ids.append(token_to_id[symbol] & 0xFFFF)
    return ids


def reference_positions(vocab, token_to_id, text, ids):
    """Where each token of ids, the ids of text, starts in text, in code
    points: each token covers as many characters as its text has, and the
    characters that have no token are passed over."""
    positions, at = [], 0

    def skip_dropped():
        nonlocal at
        while at < len(text) and symbol_of(text[at]) not in token_to_id:
            at += 1

    for token in ids:
        skip_dropped()
        positions.append(at)
        for _ in vocab[token]:
            skip_dropped()
            at += 1
    return positions


def reference_rows(documents, length, pad, truncate="right", prepend=None, append=None):
    """Rows of length ids and their masks: prepend, the document's ids cut
    from the truncate side to the room left, append, then pad."""
    rows, masks = [], []
    added = [prepend] * (prepend is not None), [append] * (append is not None)
    room = length - len(added[0]) - len(added[1])
    for ids in documents:
        kept = ids if len(ids) <= room else ids[:room] if truncate == "right" else ids[len(ids) - room:]
        row = added[0] + list(kept) + added[1]
        rows.append(row + [pad] * (length - len(row)))
        masks.append([1] * len(row) + [0] * (length - len(row)))
    return rows, masks


def reference_encode(vocab, merge_rank, token_to_id, text):
    """The ids of text under the model tables: every character looked up as a
    one-character token, then, before each merge, a full scan for the adjacent
    pair of lowest rank (the leftmost among equals). Returns [] where the
    module returns an empty list after a message."""
    if not vocab:
        return []
    ids = reference_lookup(token_to_id, text)
    while len(ids) >= 2:
        ranks = [merge_rank.get(left << 16 | right, NO_RANK) for left, right in zip(ids, ids[1:])]
        best_rank = min(ranks)
        if best_rank == NO_RANK:
            break
        best = ranks.index(best_rank)
        for token in ids[best:best + 2]:
            if token >= len(vocab):
                raise IndexError(beyond_vocab(token, len(vocab)))
        merged = vocab[ids[best]] + vocab[ids[best + 1]]
        if merged not in token_to_id:
            raise IndexError(MISSING_MERGE)
        ids[best:best + 2] = [token_to_id[merged] & 0xFFFF]
    return ids


def reference_special_pieces(text, specials):
    """text cut at the specials (texts) found in it: from the start, at each
    character the longest special that starts there, if any. A list of
    (piece, is_special, start byte)."""
    pieces, start, at = [], 0, 0
    while at < len(text):
        found = max((s for s in specials if text.startswith(s, at)), key=len, default=None)
        if found is None:
            at += 1
            continue
        pieces += [(text[start:at], False, len(text[:start].encode())), (found, True, len(text[:at].encode()))]
        at = start = at + len(found)
    return pieces + [(text[start:], False, len(text[:start].encode()))]


def reference_encode_specials(encode, text, special_ids, allowed, disallowed):
    """The ids of text with special tokens (special_ids: text to id): cut at
    the specials allowed or disallowed, a ValueError for the first disallowed
    one, else encode(piece) for each piece between them and each special's
    id in its place."""
    pieces = reference_special_pieces(text, [s for s in special_ids if s in allowed or s in disallowed])
    for piece, special, start in pieces:
        if special and piece not in allowed:
            raise ValueError(f"holds the special token {piece!r} at byte {start}, which is disallowed: pass "
                             f'allowed_special={{{piece!r}}} (or "all") to encode it as its id, or '
                             "disallowed_special=() to encode it as text")
    ids = []
    for piece, special, _ in pieces:
        ids += [special_ids[piece]] if special else encode(piece) if piece else []
    return ids
