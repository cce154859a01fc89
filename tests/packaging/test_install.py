"""A clean virtual environment: the wheel that `pip install .` builds gives
the module, the package varnok_tools and the command varnok, with tqdm, its
one requirement, from the package's own metadata; its test extra brings what
the tests import."""

import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def run(*command: object) -> str:
    proc = subprocess.run([str(c) for c in command], capture_output=True, text=True, timeout=900)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


@pytest.fixture(scope="module")
def wheel(tmp_path_factory) -> Path:
    """The wheel of this checkout, built in the build folder that make uses."""
    out = tmp_path_factory.mktemp("wheel")
    run(sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps", "-w", out, ROOT)
    (path,) = out.glob("*.whl")
    return path


def test_a_clean_environment_gets_the_command_and_then_the_test_requirements(wheel, tmp_path):
    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", venv)
    python, varnok = venv / "bin" / "python", venv / "bin" / "varnok"
    run(python, "-m", "pip", "install", "-q", wheel)
    installed = run(python, "-m", "pip", "list", "--format=freeze", "--exclude", "pip").split()
    assert [line.split("==")[0] for line in installed] == ["tqdm", "varnok_api"]
    assert run(varnok, "--help").startswith("usage: varnok")
    (tmp_path / "corpus.txt").write_text("the cat sat on the mat\n")
    run(varnok, "train", tmp_path / "corpus.txt", "--vocab-size", "20", "-o", tmp_path / "model.json", "-q")
    script = ("import varnok_tools; from pathlib import Path; "
              "assert Path(varnok_tools.__file__).parent.joinpath('py.typed').exists(); "
              f"print(*varnok_tools.load_model({str(tmp_path / 'model.json')!r}).encode('the cat sat on the mat'))")
    assert run(python, "-c", script) == run(varnok, "encode", tmp_path / "model.json", tmp_path / "corpus.txt")

    run(python, "-m", "pip", "install", "-q", f"{wheel}[test]")
    run(python, "-m", "pip", "check")
    run(python, "-c", "import pytest, dask, distributed, numpy, tokenizers")
