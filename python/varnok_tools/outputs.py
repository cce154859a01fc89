"""Writing the files that the tools make (a model, a tokenizer.json, the
dataset encoder's files) as users of command-line tools expect an output to
be written:
- a regular file, or a name where there is none yet, is written under a
  temporary name in its folder, flushed to the disk and renamed over the
  name at the end, so that a file that exists is whole, even after a power
  cut;
- a symbolic link is written through: its target is replaced as above and
  the link stays;
- a device, a FIFO or a socket is written directly, with no temporary file
  (renaming one over /dev/null or a FIFO would replace the node itself)."""

import contextlib
import os
import stat
import uuid
from collections.abc import Callable
from pathlib import Path
from typing import BinaryIO

StrPath = str | os.PathLike[str]


def write_output(path: StrPath, write: Callable[[BinaryIO], object]) -> None:
    """Writes the file through write(file object), in the way the module
    docstring gives for what path names. On any failure, Ctrl-C included,
    a regular file is left as it was and the temporary file is removed; an
    OSError names path, not the temporary file."""
    path = Path(path)
    try:
        try:
            mode: int | None = path.stat().st_mode  # of the link's target, for a link
        except FileNotFoundError:
            mode = None  # a new file (or the target of a link, yet to be made), or a folder missing
        if mode is None or stat.S_ISREG(mode):
            _replace(Path(os.path.realpath(path)), write, mode)
        else:
            with open(path, "wb") as f:
                write(f)
    except OSError as error:
        if error.errno:
            raise OSError(error.errno, error.strerror, str(path)) from error
        raise


def _replace(path: Path, write: Callable[[BinaryIO], object], mode: int | None) -> None:
    """Writes path atomically, keeping the permissions of the file it replaces.
    The temporary name is of a fixed length, so that any name that the folder
    can hold can be written."""
    temporary = path.with_name(f".varnok-{uuid.uuid4().hex}.tmp")
    try:
        with open(temporary, "wb") as f:
            if mode is not None:
                os.fchmod(f.fileno(), stat.S_IMODE(mode))
            write(f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except BaseException:
        # The temporary file may not exist, nor its folder; the error that
        # matters is the one being handled.
        with contextlib.suppress(OSError):
            temporary.unlink()
        raise


def same_file(output: StrPath, inputs: list[tuple[str, os.stat_result]]) -> str | None:
    """The name of the first input (name, its stat) that output names too,
    through a link or another name of the same file; None when output is
    none of them, or is no regular file (writing to /dev/null or a FIFO
    destroys nothing), or does not exist."""
    try:
        target = os.stat(output)
    except OSError:
        return None
    if not stat.S_ISREG(target.st_mode):
        return None
    return next((name for name, found in inputs if (found.st_dev, found.st_ino) == (target.st_dev, target.st_ino)),
                None)
