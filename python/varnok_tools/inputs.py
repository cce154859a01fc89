"""The input files that a command names: file names and glob patterns."""

import glob
import os
from pathlib import Path

from .errors import ToolError


def expand(patterns: list[str]) -> list[Path]:
    """The input files: each pattern's matches in sorted order (** spans
    folders; a file's name stands for itself, whatever characters it holds),
    as absolute paths. A pattern that matches nothing, or a match that is not
    a file, raises ToolError naming it."""
    files = []
    for pattern in patterns:
        matches = [pattern] if os.path.isfile(pattern) else sorted(glob.glob(pattern, recursive=True))
        if not matches:
            raise ToolError(f"{pattern}: no such file")
        for match in matches:
            path = Path(match).resolve()
            if not path.is_file():
                raise ToolError(f"{match}: not a file")
            files.append(path)
    return files
