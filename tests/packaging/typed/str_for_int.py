"""Passes a str where the stubs expect an int: type checkers must report each
line marked "type error expected", and no other."""

from varnok_api import BPE

model = BPE("8000")  # type error expected
model.train_fromfile("corpus.txt", "0")  # type error expected
model.vocab_size = "8000"  # type error expected
model.decode(["1", "2"])  # type error expected
model.merge_rank = {"1": 0}  # type error expected
model.token_to_id = {"a": "0"}  # type error expected
