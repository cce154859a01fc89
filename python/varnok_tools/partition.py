"""One partition of encode-dataset: its byte range of an input read and cut
into documents, encoded with an Encoder and written as its two .npy files;
a bad line raises BadInput naming the file, line and column. The run in
this process (dataset.py) and the tasks on a Dask cluster's workers
(cluster.py) both encode their partitions here."""

import json
from pathlib import Path
from typing import Any

import numpy as np

from .characters import line_fault, text_fault
from .encoder import Encoder
from .errors import ToolError
from .model_file import UnreadableJSON, read_json
from .outputs import write_output
from .specials import special_fault

JSON_LINES_SUFFIXES = (".jsonl", ".ndjson")
BLOCK = 1 << 20
# The Encoder's arguments for special tokens that take every one as ordinary
# text: for a model without any, the same as none.
AS_TEXT: dict[str, Any] = {"allowed_special": [], "disallowed_special": [], "prepend": None, "append": None}


class BadInput(ToolError):
    """A problem with the command's files; the message names the file and,
    for an input, the line."""


class LineError(Exception):
    """A bad line, by its index among the lines of one partition, and the
    column of the fault where it has one."""

    def __init__(self, index, reason, column=None):
        super().__init__(reason)
        self.index = index
        self.column = column


def json_field(path, field):
    """The field to read from the file: `field` for JSON Lines, None for text."""
    return field if path.suffix.lower() in JSON_LINES_SUFFIXES else None


def documents(data, field):
    """(line index, document) for each document of `data`, whole lines of one
    input; `field` is None for text, else the JSON field to read. Each line is
    decoded on its own, into the narrowest character kind that holds it: one
    string of the whole partition would take the widest kind of any line,
    and decoding and splitting it took nearly twice as long."""
    lines = data.split(b"\n")
    if not lines[-1]:
        lines.pop()  # after the line end of the last line
    for index, raw in enumerate(lines):
        try:
            line = raw.removesuffix(b"\r").decode("utf-8")
        except UnicodeDecodeError:
            column, reason = line_fault(raw.removesuffix(b"\r")) or (None, "not UTF-8")
            raise LineError(index, reason, column) from None
        if field is None:
            yield index, line
        elif line.strip(" \t"):
            try:
                record = read_json(line)
            except json.JSONDecodeError as error:
                # Some of json's messages end in "at" ("Unterminated string starting at").
                raise LineError(index, f"not JSON: {error.msg.removesuffix(' at')} at column {error.colno}") from None
            except UnreadableJSON as error:
                raise LineError(index, f"not JSON that can be read: {error}") from None
            if not isinstance(record, dict):
                raise LineError(index, "not a JSON object")
            if field not in record:
                raise LineError(index, f"no field {field!r}")
            if not isinstance(record[field], str):
                raise LineError(index, f"field {field!r} is not a string")
            yield index, record[field]


def line_number(path, start, index):
    """Number, from 1, of line `index` of the partition starting at byte `start`."""
    count, left = index + 1, start
    with open(path, "rb") as f:
        while left > 0 and (block := f.read(min(left, BLOCK))):
            count += block.count(b"\n")
            left -= len(block)
    return count


def refusal(document: bytes | str, field: str | None, choices: dict[str, Any]) -> tuple[int | None, str]:
    """Why a document that failed in a batch fails, in the words of a line's
    error, and the column of the fault in a line of text (None where there
    is none to give): a byte that is not UTF-8, a lone surrogate, a
    disallowed special token's text (choices: the Encoder's arguments) or a
    character without a 16-bit symbol (in JSON Lines, named by its place in
    the field); else just "cannot encode"."""
    if isinstance(document, bytes):
        try:
            text = document.decode("utf-8")
        except UnicodeDecodeError:
            return line_fault(document) or (None, "not UTF-8")
    else:
        text = document
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return None, "the text holds a lone surrogate"
    special = special_fault(text.encode(), choices["allowed_special"], choices["disallowed_special"], field)
    if special:
        return None if field else special[0], special[1]
    fault = text_fault(text)
    if fault is None:
        return None, "cannot encode"
    column, reason = fault
    if field is None:
        return column, f"cannot encode: {reason}"
    return None, f"cannot encode: {reason} (character {column} of field {field!r})"


def place(path, start, index, column):
    """path:line, and :column where there is one, of line `index` of the
    partition starting at byte `start`."""
    return f"{path}:{line_number(path, start, index)}" + (f":{column}" if column else "")


def encode_partition(encoder: Encoder, path: Path, partition: dict[str, Any], field: str | None,
                     out: Path, threads: int | None = 1, choices: dict[str, Any] = AS_TEXT) -> tuple[int, int]:
    """Encodes one partition with `encoder` on `threads` threads and writes
    its two files; returns its numbers of documents and tokens. A Dask task
    runs this."""
    return write_partition(out, partition, *encoded_partition(encoder, path, partition, field, threads, choices))


def encoded_partition(encoder: Encoder, path: Path, partition: dict[str, Any], field: str | None,
                      threads: int | None, choices: dict[str, Any] = AS_TEXT) -> tuple[Any, Any]:
    """The ids and offsets of one partition, encoded with `encoder` on
    `threads` threads, with choices, the Encoder's arguments for special
    tokens (allowed_special, disallowed_special, prepend and append)."""
    with open(path, "rb") as f:
        f.seek(partition["start"])
        data = f.read(partition["end"] - partition["start"])
    lines: list[int] = []  # of each JSON Lines document
    texts: list[str] = []
    try:
        if field is None:
            ids, offsets = encoder.encode_lines(data, threads, **choices)
        else:
            for index, document in documents(data, field):
                lines.append(index)
                texts.append(document)
            ids, offsets = encoder.encode_arrays(texts, threads, **choices)
    except LineError as error:
        raise BadInput(f"{place(path, partition['start'], error.index, error.column)}: {error}") from None
    except (ValueError, RuntimeError, IndexError, OverflowError, MemoryError) as error:
        index = getattr(error, "index", None)
        if index is None:
            raise
        document = data.split(b"\n")[index].removesuffix(b"\r") if field is None else texts[index]
        column, reason = refusal(document, field, choices)
        if reason == "cannot encode":
            reason += f": {type(error).__name__}: {str(error).split(': ', 1)[1]}"
        line = index if field is None else lines[index]
        raise BadInput(f"{place(path, partition['start'], line, column)}: {reason}") from None
    return ids, offsets


def write_partition(out: Path, partition: dict[str, Any], ids: Any, offsets: Any) -> tuple[int, int]:
    """Writes a partition's two files; returns its numbers of documents and
    tokens."""
    # The ids first: a partition counts as written once its offsets exist.
    write_output(out / partition["ids"], lambda f: np.save(f, ids))
    write_output(out / partition["offsets"], lambda f: np.save(f, offsets))
    return len(offsets) - 1, len(ids)
