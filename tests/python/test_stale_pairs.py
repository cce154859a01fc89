"""Merge selection when a pair's count was lowered by an earlier merge.

The merge heap is lazy: a lowered count pushes nothing, and an entry whose
count is no longer its pair's present count is dropped when it comes to the
top. A lowered pair is therefore selected again only when an entry at its
present count comes up (a later rise or a compaction); otherwise it is never
merged, even while it still occurs."""

import pytest

from varnok_api import BPE

# Words split by NUL: xyz three times, yz seven times, xy eight times, pq
# five times. (x, y) occurs 11 times and is merged first; that lowers (y, z)
# from 10 to 7 and leaves (y, z) with its one entry at 10, which is dropped.
# Then (p, q) at 5 and (xy, z) at 3 are merged, and no current entry is left.
CORPUS = b"xyz\0" * 3 + b"yz\0" * 7 + b"xy\0" * 8 + b"pq\0" * 5


@pytest.mark.xfail(strict=True, reason="the trainer pushes a stale entry again at its pair's present count "
                                       "instead of dropping it, so it also learns yz")
def test_lowered_pair_without_a_current_entry_is_not_merged(tmp_path):
    path = tmp_path / "corpus.txt"
    path.write_bytes(CORPUS)
    model = BPE(10)
    model.train_fromfile(str(path), 0)
    assert sorted(model.vocab[:5]) == ["p", "q", "x", "y", "z"]
    assert model.vocab[5:] == ["xy", "pq", "xyz"]
