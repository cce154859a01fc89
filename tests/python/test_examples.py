"""The demo and the recipes of examples/recipes.py, used as the README shows."""

import multiprocessing
import os
import pickle
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import varnok_api
from messages import too_few

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@pytest.fixture
def recipes(monkeypatch):
    monkeypatch.syspath_prepend(str(EXAMPLES))
    import recipes

    return recipes


@pytest.fixture
def corpus(tmp_path) -> Path:
    path = tmp_path / "corpus.txt"
    path.write_text("the lower tower\tthe lowest low\nnewer towers than the newest\n" * 40, encoding="utf-8")
    return path


def test_demo_prints_no_progress_line_and_fits_80_columns():
    proc = subprocess.run([sys.executable, str(EXAMPLES / "demo.py")], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert "\r" not in proc.stdout
    assert max(map(len, proc.stdout.splitlines())) <= 80
    assert "decode writes each token followed by a space" in proc.stdout


# Prints around a training run inside silenced_stdout; argv: examples folder, corpus, vocab_size.
_SILENCED = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, sys.argv[1])
    import varnok_api
    from recipes import silenced_stdout

    print("before")
    with silenced_stdout():
        print("inside")
        varnok_api.BPE(int(sys.argv[3])).train_fromfile(sys.argv[2], 0)
    print("after")
    """
)


@pytest.mark.parametrize(
    "vocab_size, stderr",
    [
        (40, ""),
        # Refused after the corpus was read: the loader's line feed is still
        # in the C library's buffer when the block ends.
        (1, too_few(1)),
    ],
)
def test_silenced_stdout_drops_the_blocks_output_and_keeps_stderr(corpus, vocab_size, stderr):
    # Standard output buffered as usual, in Python and in the C library.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    proc = subprocess.run(
        [sys.executable, "-c", _SILENCED, str(EXAMPLES), str(corpus), str(vocab_size)],
        capture_output=True,
        text=True,
        timeout=300,
        env=env,
    )
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "before\nafter\n", stderr)


def test_pool_of_spawned_workers_encodes_with_the_shipped_state(recipes, corpus):
    model = varnok_api.BPE(60)
    model.train_fromfile(str(corpus), 0)
    with pytest.raises(TypeError):
        pickle.dumps(model)
    texts = ["the lowest tower", "newer than the newest", "towers", "low low low"]
    spawn = multiprocessing.get_context("spawn")
    with spawn.Pool(2, initializer=recipes.init_worker, initargs=(recipes.model_state(model),)) as pool:
        assert pool.map(recipes.encode_in_worker, texts, chunksize=1) == [model.encode(t) for t in texts]
