"""The real-text corpora that larger tests cut their text from."""

import lzma
import os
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
