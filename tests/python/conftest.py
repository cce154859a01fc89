import json
import lzma
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

# The folder of real-text corpora: VARNOK_CORPORA, by default the shared
# corpora beside the project (the Makefile and the C++ tests read the same).
CORPORA = Path(os.environ.get("VARNOK_CORPORA") or Path(__file__).resolve().parents[2].parent / "shared" / "corpora")


def real_text(name: str, chars: int) -> str:
    """The first chars characters of a corpus in CORPORA; the test is skipped
    when the corpus is not there."""
    path = CORPORA / name
    if not path.is_file():
        pytest.skip(f"real-text corpus not available at {path} (set VARNOK_CORPORA to its folder)")
    with lzma.open(path, "rt", encoding="utf-8") as f:
        return f.read(chars)


@pytest.fixture
def small_corpus(tmp_path):
    """A corpus file of two short lines: 10 distinct symbols, the space marker
    among them."""
    path = tmp_path / "small.txt"
    path.write_text("the cat sat on the mat\nthe hat sat\n", encoding="utf-8")
    return path


# Runs one training call in a fresh interpreter, so that what the module
# writes to the process's own stdout and stderr can be captured exactly.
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
        outcome["returned"] = repr(model.train_fromfile(*args["args"], **args["kwargs"]))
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
        self.returned = outcome.get("returned")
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
