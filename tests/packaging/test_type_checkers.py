"""mypy and pyright read the installed stubs: the examples, the package
varnok_tools and typed scripts pass, and every line that passes a value of
the wrong type is reported. Each checker must report exactly the lines of a
script marked EXPECTED."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPTS = (sorted(ROOT.glob("examples/*.py")) + sorted(ROOT.glob("python/varnok_tools/**/*.py"))
           + sorted((Path(__file__).parent / "typed").glob("*.py")))
EXPECTED = "# type error expected"

Report = list[tuple[str, int, str]]  # file, line, message


def run(*command: str) -> str:
    proc = subprocess.run([sys.executable, "-m", *command], cwd=ROOT, capture_output=True, text=True, timeout=600)
    # Both exit with 1 when they report errors, and with more when they fail.
    assert proc.returncode in (0, 1), proc.stdout + proc.stderr
    return proc.stdout


def mypy() -> Report:
    # os.devnull as the cache: mypy then writes none into the checkout.
    out = run("mypy", "--cache-dir", os.devnull, "--output", "json", *map(str, SCRIPTS))
    found = [json.loads(line) for line in out.splitlines()]
    return [(d["file"], d["line"], d["message"]) for d in found if d["severity"] != "note"]


def pyright() -> Report:
    out = run("pyright", "--outputjson", "--pythonpath", sys.executable, *map(str, SCRIPTS))
    found = json.loads(out)["generalDiagnostics"]
    return [(d["file"], d["range"]["start"]["line"] + 1, d["message"]) for d in found if d["severity"] != "information"]


@pytest.fixture(scope="module", params=[mypy, pyright], ids=lambda checker: checker.__name__)
def reported(request) -> dict[Path, dict[int, str]]:
    """Errors and warnings by script and line, from one run over all scripts."""
    by_script: dict[Path, dict[int, str]] = {}
    for file, line, message in request.param():
        by_script.setdefault((ROOT / file).resolve(), {})[line] = message
    return by_script


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda p: str(p.relative_to(ROOT)))
def test_reports_exactly_the_marked_lines(reported, script):
    text = script.read_text(encoding="utf-8").splitlines()
    expected = {number for number, line in enumerate(text, 1) if line.endswith(EXPECTED)}
    found = reported.get(script, {})
    assert set(found) == expected, found


def test_the_batch_encoders_stubs_are_what_the_module_declares(tmp_path):
    """The stubs of varnok_tools._encoder lie in the sources; they must be
    what nanobind's stub generator makes of the installed module."""
    run("nanobind.stubgen", "-q", "-m", "varnok_tools._encoder", "-o", str(tmp_path / "_encoder.pyi"))
    assert (tmp_path / "_encoder.pyi").read_text() == (ROOT / "python" / "varnok_tools" / "_encoder.pyi").read_text()
