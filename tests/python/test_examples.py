"""The demo, the recipe of examples/recipes.py and silenced_stdout, used as
the README shows, and the Python examples and commands of the README, of
docs/cli.md, docs/encoding.md and docs/hf.md, run as they stand."""

import json
import lzma
import multiprocessing
import os
import pickle
import re
import shlex
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import varnok_api
from messages import too_few

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"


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


# Prints around a training run inside silenced_stdout; argv: corpus, vocab_size.
_SILENCED = textwrap.dedent(
    """
    import sys
    import varnok_api
    from varnok_tools import silenced_stdout

    print("before")
    with silenced_stdout():
        print("inside")
        varnok_api.BPE(int(sys.argv[2])).train_fromfile(sys.argv[1], 0)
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
        [sys.executable, "-c", _SILENCED, str(corpus), str(vocab_size)],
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


def doc_blocks(section, language, doc="README.md"):
    """The code blocks in one language of the section (## or deeper) with that
    title, up to the next heading of any of those levels."""
    text = (ROOT / doc).read_text(encoding="utf-8")
    _, body = re.split(rf"^##+ {re.escape(section)}$", text, flags=re.MULTILINE)
    body = re.split(r"^##+ ", body, maxsplit=1, flags=re.MULTILINE)[0]
    return re.findall(rf"^```{language}\n(.*?)^```$", body, re.MULTILINE | re.DOTALL)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A folder with the files the README's examples name: a corpus, a text
    and its compressed copy, a folder of books."""
    (tmp_path / "corpus.txt").write_text("the quick brown fox jumps over the lazy dog\n" * 50 + "中文 naïve\n")
    (tmp_path / "docs.txt").write_text("the lazy dog<|endoftext|>the quick fox<|endoftext|>\nover the dog\n" * 20)
    (tmp_path / "notes.txt").write_text("the lazy fox\n\nover the dog 中文\n")
    (tmp_path / "notes.txt.xz").write_bytes(lzma.compress((tmp_path / "notes.txt").read_bytes()))
    (tmp_path / "books").mkdir()
    for name in ("a", "b"):
        (tmp_path / "books" / f"{name}.txt").write_text(f"the brown {name}\nthe quick\n")
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_readme_python_examples_run_as_shown(workdir):
    """The first example, then with its model the decoding, silencing,
    training and batch ones, those of docs/encoding.md and the Hugging Face
    one of docs/hf.md."""
    (first,) = re.findall(r"^```python\n(.*?)^```$", (ROOT / "README.md").read_text(), re.MULTILINE | re.DOTALL)[:1]
    namespace = {}
    exec(first, namespace)
    (decoding,) = doc_blocks("Decoding", "python")
    exec(decoding, namespace)
    assert namespace["text"] == "the quick brown fox"
    (silencing,) = doc_blocks("Progress lines", "python")
    exec(silencing, namespace)
    (training,) = doc_blocks("Training on every core", "python")
    exec(training, {})
    (batch,) = doc_blocks("Encoding many texts", "python")
    exec(batch, {})
    for section in ("Batches, lines and special tokens", "Decoding, fixed-length rows, positions"):
        (block,) = doc_blocks(section, "python", doc="docs/encoding.md")
        exec(block, {})
    (hf,) = doc_blocks("Using the exported file", "python", doc="docs/hf.md")
    exec(hf, namespace)
    assert (workdir / "model.json").exists() and (workdir / "tokenizer.json").exists()
    (transformers,) = doc_blocks("Special tokens and transformers", "python", doc="docs/hf.md")
    exec(transformers, namespace)
    assert {path.name for path in (workdir / "hf").iterdir()} == {"tokenizer.json", "tokenizer_config.json",
                                                                  "special_tokens_map.json"}


def test_readme_and_cli_doc_commands_run_as_shown(workdir):
    """Every command of the README's command-line section, in order, then the
    reading of the dataset that its encode-dataset wrote, then every command
    of docs/cli.md."""
    readme, = doc_blocks("The command line", "sh")
    cli, = doc_blocks("Commands", "sh", doc="docs/cli.md")
    env = {**os.environ, "PATH": f"{Path(sys.executable).parent}{os.pathsep}{os.environ['PATH']}"}

    def run(block):
        """Each command's standard output; the command after the last pipe is
        varnok (a special token's text holds "|" too)."""
        outputs = {}
        for command in (line.split("  #")[0].strip() for line in block.splitlines()):
            words = shlex.split(command)
            assert words[max((i + 1 for i, word in enumerate(words) if word == "|"), default=0)] == "varnok"
            proc = subprocess.run(["bash", "-c", command], capture_output=True, text=True, env=env, timeout=300)
            assert proc.returncode == 0, (command, proc.stderr)
            outputs[command] = proc.stdout
        return outputs

    outputs = run(readme)
    saved = json.loads((workdir / "model.json").read_text())
    assert saved["special_tokens"] == {"<|endoftext|>": len(saved["vocab"])}
    assert (workdir / "vocab.tsv").read_text().count("\n") == len(saved["vocab"]) + 1
    assert json.loads((workdir / "encoded" / "manifest.json").read_text())["documents"] == 4
    (reading,) = doc_blocks("Encoding a dataset", "python")
    exec(reading, {})
    outputs |= run(cli)
    assert (workdir / "notes.ids").read_text().count("\n") == 3
    assert "the Ġquick Ġbrown Ġfox\n" in outputs.values()
    assert (workdir / "books.json").exists()
    assert any("dropped characters" in out for out in outputs.values())
    assert json.loads((workdir / "docs-encoded" / "manifest.json").read_text())["documents"] == 40
    assert json.loads((workdir / "tokenizer_config.json").read_text())["pad_token"] == "<|pad|>"
