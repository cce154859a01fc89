"""Plain Python versions of the tokenizer's operations, written for clarity
rather than speed; the tests compare the module against them."""

SPACE_MARKER = "\u0120"
NO_RANK = 0xFFFFFFFF


def reference_encode(vocab, merge_rank, token_to_id, text):
    """The ids of text under the model tables: every character looked up as a
    one-character token, then, before each merge, a full scan for the adjacent
    pair of lowest rank (the leftmost among equals). Returns [] where the
    module returns an empty list after a message."""
    if not vocab:
        return []
    ids = []
    for char in text:
        value = ord(char) & 0xFFFF
        if value == 0x20:
            value = ord(SPACE_MARKER)
        if 0xD800 <= value <= 0xDFFF:
            raise RuntimeError("Invalid code point")
        if chr(value) in token_to_id:
            ids.append(token_to_id[chr(value)] & 0xFFFF)
    while len(ids) >= 2:
        best, best_rank = None, NO_RANK
        for i in range(len(ids) - 1):
            rank = merge_rank.get(ids[i] << 16 | ids[i + 1], NO_RANK)
            if rank < best_rank:
                best, best_rank = i, rank
        if best is None:
            break
        for token in ids[best:best + 2]:
            if token >= len(vocab):
                raise IndexError(f"token id {token} is not in vocab (size {len(vocab)})")
        merged = vocab[ids[best]] + vocab[ids[best + 1]]
        if merged not in token_to_id:
            raise IndexError("invalid unordered_map<K, T> key")
        ids[best:best + 2] = [token_to_id[merged] & 0xFFFF]
    return ids
