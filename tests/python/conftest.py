"""Fixtures of the Python tests. Helpers that test modules import live in
corpora.py, messages.py, models.py, processes.py and reference.py, never here.

Console output is captured with capfd, which sees the process's own file
descriptors 1 and 2; train_in_child is the one exception (see there)."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

# The tests that load an export with transformers read only the folder they
# wrote: the Hugging Face hub is never asked for anything.
os.environ["HF_HUB_OFFLINE"] = "1"


@pytest.fixture
def small_corpus(tmp_path):
    """A corpus file of two short lines: 10 distinct symbols, the space marker
    among them."""
    path = tmp_path / "small.txt"
    path.write_text("the cat sat on the mat\nthe hat sat\n", encoding="utf-8")
    return path


# Runs one training call in a fresh interpreter and captures its stdout and
# stderr whole: for tests of a run's exact standard output, which capfd cannot
# see, as the C library keeps the loader's line feed in its buffer until the
# next flush (a refused run never makes one).
_CHILD = textwrap.dedent(
    """
    import json, sys
    import varnok_api

    args = json.loads(sys.argv[1])
    model = varnok_api.BPE(args["vocab_size"])
    preset = args.get("preset")
    if preset:
        model.vocab = preset["vocab"]
        model.merge_rank = {int(k): v for k, v in preset["merge_rank"].items()}
        model.token_to_id = preset["token_to_id"]
    outcome = {}
    try:
        model.train_fromfile(*args["args"], **args["kwargs"])
    except Exception as error:
        outcome["raised"] = [type(error).__name__, str(error)]
    outcome["model"] = {
        "vocab": model.vocab,
        "merge_rank": model.merge_rank,
        "token_to_id": model.token_to_id,
        "vocab_size": model.vocab_size,
    }
    with open(args["result"], "w", encoding="utf-8") as f:
        json.dump(outcome, f)
    """
)


class TrainingRun:
    def __init__(self, stdout: bytes, stderr: bytes, outcome: dict):
        self.stdout = stdout
        self.stderr = stderr
        self.raised = tuple(outcome["raised"]) if "raised" in outcome else None
        model = outcome["model"]
        self.vocab = model["vocab"]
        self.merge_rank = {int(k): v for k, v in model["merge_rank"].items()}
        self.token_to_id = model["token_to_id"]
        self.vocab_size = model["vocab_size"]


@pytest.fixture
def train_in_child(tmp_path):
    """train_in_child(vocab_size, *args, preset=None, **kwargs) -> TrainingRun"""

    def run(vocab_size, *args, preset=None, **kwargs):
        result = tmp_path / "outcome.json"
        request = {
            "vocab_size": vocab_size,
            "args": [str(a) if isinstance(a, Path) else a for a in args],
            "kwargs": kwargs,
            "preset": preset,
            "result": str(result),
        }
        proc = subprocess.run(
            [sys.executable, "-c", _CHILD, json.dumps(request)],
            capture_output=True,
            timeout=300,
        )
        assert proc.returncode == 0, proc.stderr.decode(errors="replace")
        return TrainingRun(proc.stdout, proc.stderr, json.loads(result.read_text(encoding="utf-8")))

    return run
