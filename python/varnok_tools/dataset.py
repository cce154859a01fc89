"""Encodes a dataset of documents into token ids, in this process on every
core or on a Dask cluster.

Usage:
    varnok encode-dataset MODEL.json INPUT... --out DIR
                          [--threads N | --scheduler ADDRESS] [--field NAME]
                          [--allowed-special TEXT]... [--disallowed-special all|none]
                          [--prepend TEXT] [--append TEXT]

MODEL.json is a model saved by save_model (or by hand in its JSON layout).
Each INPUT is a file or a glob (its matches in sorted order; ** spans
folders); the inputs are encoded in the order given.

Documents:
- A file whose name ends in .jsonl or .ndjson holds JSON Lines: each line is
  a JSON object whose field NAME (default "text") is the document's text;
  lines holding only whitespace hold no record and are skipped (an empty
  document is a record whose text is "").
- Any other file is UTF-8 text with one document per line: a document is the
  line without its line end (LF, or CR LF). An empty line is an empty
  document, a last line without a line end is a document too, and an empty
  file holds none. No other character ends a line.
- A compressed input (.gz, .bz2, .xz) is refused: partitions are byte
  ranges of the file.
- A document's ids are exactly model.encode(document), encoded by a
  varnok_tools.Encoder of the model and its special tokens, which writes
  nothing to standard error. A document that holds a special token's text
  fails, unless --allowed-special names it (or is all: every one), when it
  is encoded as its id, or --disallowed-special is none, when it is
  ordinary text. --prepend and --append name a special token whose id
  starts or ends every document, within its offsets.

Without --scheduler the partitions are encoded one after the other in this
process, each on N threads (default: every core this process may run on);
text files go to the Encoder as their bytes, with no str made. With
--scheduler the tool connects to an existing Dask cluster (varnok_tools.
cluster), whose workers must import varnok_api and varnok_tools (installed
together) and numpy, and see the inputs and DIR at the same paths as this
process. Each worker makes an Encoder once from the four attributes shipped
to it, keeps it for all its tasks, and encodes each partition on one thread:
Dask runs the tasks side by side.

The inputs are cut on line boundaries into partitions of about
PARTITION_BYTES. DIR receives, per partition NNNNN,
- part-NNNNN.ids.npy: the ids of its documents, one after the other (uint16:
  encode returns 16-bit ids);
- part-NNNNN.offsets.npy: int64, where each document starts in the ids, then
  the end of the last one;
and manifest.json: the SHA-256 digest of MODEL.json, the input files with
their sizes and modification times, the JSON field (null when no input is
JSON Lines), the choices for special tokens (the Encoder's arguments
allowed_special, disallowed_special, prepend and append), the partitions in input order, each with its input, byte range,
file names and numbers of documents and tokens, the totals, and "complete":
true once every partition is written.

Every file is written under a temporary name, flushed to the disk and then
renamed (a link's target replaced so, the link kept: see outputs.py), so a
crash leaves no partial file behind. Running the same command
again after a crash encodes only the partitions whose files are missing; a
partition file there that encode-dataset did not write (cut short, or another
file under its name) is refused, by name, before any work starts. An output
folder that holds the output of another model file, other inputs
(another list, or a file changed since), another field or other choices
for special tokens is refused, and so is a folder that is not empty and
holds no manifest.
"""

import hashlib
import json
import os
import re
import sys
from concurrent.futures import Future, ThreadPoolExecutor
from pathlib import Path
from typing import Any

import numpy as np
from numpy.lib.format import open_memmap

from .encoder import Encoder, encoder_of
from .inputs import compressed, expand
from .model_file import ModelState, StrPath, parse_model_file, read_json
from .outputs import write_output
from .partition import AS_TEXT, BLOCK, BadInput, encoded_partition, json_field, write_partition
from .specials import special_choices

PARTITION_BYTES = 4 << 20
MANIFEST = "manifest.json"
MANIFEST_KEYS = {"model_digest", "inputs", "field", "partitions"}
# What a damaged partition file calls for: a partition with a file missing is encoded again.
REDO = "remove it to have its partition encoded again"


# ---- the model --------------------------------------------------------------

def load_state(path: StrPath) -> tuple[ModelState, dict[str, int], str]:
    """The four attributes saved in MODEL.json, checked and with merge_rank's
    keys made ints here, once, rather than in every worker; its special
    tokens; and the file's digest, SHA-256 of its bytes. The same model saved with other formatting
    thus counts as another model: a digest of the attributes' canonical JSON
    would not, but writing that JSON took longer than parsing the file."""
    try:
        data = Path(path).read_bytes()
    except OSError as error:
        raise BadInput(f"{path}: {error.strerror or error}") from None
    return *parse_model_file(data, path), "sha256:" + hashlib.sha256(data).hexdigest()


# ---- partitions ---------------------------------------------------------------

def cut(path, target):
    """(start, end) byte ranges of about `target` bytes covering the file,
    each ending just after a line feed or at the end of the file."""
    size = path.stat().st_size
    ranges, start = [], 0
    with open(path, "rb") as f:
        while start < size:
            end = size
            if start + target < size:
                f.seek(start + target - 1)
                while block := f.read(BLOCK):
                    found = block.find(b"\n")
                    if found >= 0:
                        end = f.tell() - len(block) + found + 1
                        break
            ranges.append((start, end))
            start = end
    return ranges


def plan(inputs: list[Path]) -> list[dict[str, Any]]:
    partitions: list[dict[str, Any]] = []
    for number, path in enumerate(inputs):
        for start, end in cut(path, PARTITION_BYTES):
            name = f"part-{len(partitions):05d}"
            partitions.append({"input": number, "start": start, "end": end,
                               "ids": f"{name}.ids.npy", "offsets": f"{name}.offsets.npy"})
    return partitions


# ---- encoding one partition (on a worker) ----------------------------------------
# ---- the output folder ------------------------------------------------------------

def open_output(out, header):
    """The manifest of `out`: the one there, when it was made for the same
    model, inputs and field, else a new plan for an empty or new folder."""
    path = out / MANIFEST
    if path.exists():
        manifest = read_manifest(path)
        for key, what in (("model_digest", "another model"), ("inputs", "other inputs"),
                          ("field", "another --field"), ("special_tokens", "other choices for special tokens")):
            # A manifest without the choices for special tokens is of a
            # model without any.
            if manifest.get(key, AS_TEXT) != header[key]:
                raise BadInput(f"{out} holds the output of {what}; choose another --out or remove it")
        return manifest
    if out.exists() and (not out.is_dir() or any(out.iterdir())):
        raise BadInput(f"{out} is not an empty folder and holds no {MANIFEST}")
    out.mkdir(parents=True, exist_ok=True)
    return {**header, "partitions": plan([Path(i["path"]) for i in header["inputs"]])}


def read_manifest(path):
    """The manifest in path, with the keys and types that this tool writes;
    a file that is not such a manifest, as a manifest.json of another tool
    or one cut short, raises BadInput."""
    try:
        manifest = read_json(path.read_bytes())
    except ValueError as error:  # not UTF-8, not JSON, or JSON that cannot be read
        reason = f"its {MANIFEST} is not JSON ({error})"
    else:
        if (isinstance(manifest, dict) and MANIFEST_KEYS <= manifest.keys() and isinstance(manifest["inputs"], list)
                and isinstance(manifest["partitions"], list)
                and all(is_partition(p, len(manifest["inputs"])) for p in manifest["partitions"])):
            return manifest
        reason = f"its {MANIFEST} is not one that encode-dataset writes"
    raise BadInput(f"{path.parent} holds no manifest of ours: {reason}; choose another --out or remove it")


def is_partition(partition, inputs):
    """Whether a manifest's partition is one that plan makes for that many
    inputs: its file names are those of the output folder's own files, never
    a path elsewhere."""
    if not isinstance(partition, dict):
        return False
    numbers = [partition.get(key) for key in ("input", "start", "end")]
    names = {kind: partition.get(kind) for kind in ("ids", "offsets")}
    return (all(type(number) is int for number in numbers) and 0 <= partition["input"] < inputs
            and all(isinstance(name, str) and re.fullmatch(rf"part-\d+\.{kind}\.npy", name)
                    for kind, name in names.items()))


def remove_partial_files(out):
    """Removes the temporary files of writes that did not finish."""
    for partial in out.glob(".*.tmp"):
        partial.unlink(missing_ok=True)


def written(out, partition):
    return (out / partition["ids"]).exists() and (out / partition["offsets"]).exists()


def write_manifest(out, manifest, complete):
    # A file name that is not UTF-8 reaches Python with lone surrogates in
    # it, which UTF-8 cannot encode: each becomes the JSON escape of itself
    # (a surrogate can stand only inside a JSON string), which json.loads
    # reads back as the same name.
    text = json.dumps({**manifest, "complete": complete}, indent=1, ensure_ascii=False)
    write_output(out / MANIFEST, lambda f: f.write(text.encode("utf-8", errors="backslashreplace")))


def counted(out, partition):
    """The numbers of documents and tokens of a partition written by an
    earlier run, from its files; files that encode_partition did not write
    (cut short, or others under their names) raise BadInput naming one."""
    ids = partition_array(out / partition["ids"], np.uint16)
    offsets = partition_array(out / partition["offsets"], np.int64)
    if not len(offsets) or offsets[-1] != len(ids):
        raise BadInput(f"{out / partition['offsets']}: the offsets do not end at the {len(ids)} ids of "
                       f"{partition['ids']}; {REDO}")
    return len(offsets) - 1, int(offsets[-1])


def partition_array(path, dtype):
    """The array of a partition's .npy file, one-dimensional of dtype,
    mapped rather than read: only its header is read here."""
    try:
        array = open_memmap(path, mode="r")
    except (ValueError, OverflowError) as error:  # not .npy, cut short, or a header that holds no array
        reason = str(error)
    else:
        if array.dtype == dtype and array.ndim == 1:
            return array
        reason = f"an array of {array.dtype} of shape {array.shape}, not a list of {np.dtype(dtype)}"
    raise BadInput(f"{path}: not a partition file of encode-dataset ({reason}); {REDO}")


def finish(out, manifest, counts):
    """Records the numbers of documents and tokens of every partition, from
    `counts` by the name of its ids file, and marks the manifest complete."""
    for partition in manifest["partitions"]:
        for name in (partition["ids"], partition["offsets"]):
            if not (out / name).exists():
                raise BadInput(f"{out / name}: missing after the run; do the workers write to "
                               f"the same {out} as this process?")
        partition.update(zip(("documents", "tokens"), counts[partition["ids"]]))
    manifest["documents"] = sum(p["documents"] for p in manifest["partitions"])
    manifest["tokens"] = sum(p["tokens"] for p in manifest["partitions"])
    write_manifest(out, manifest, complete=True)


def progress_bar(todo: list[dict[str, Any]]) -> Any:
    """A tqdm bar on standard error of the input bytes that the partitions
    todo hold, drawn on a terminal only (elsewhere each drawing would stay)."""
    from tqdm import tqdm  # type: ignore[import-untyped]  # (it ships no types)
    return tqdm(total=sum(p["end"] - p["start"] for p in todo), unit="B", unit_scale=True, desc="encoding",
                file=sys.stderr, disable=not sys.stderr.isatty(), dynamic_ncols=True)


def encode_here(encoder: Encoder, manifest: dict[str, Any], todo: list[dict[str, Any]], out: Path,
                threads: int | None) -> dict[str, tuple[int, int]]:
    """Encodes the partitions `todo` in this process, one after the other on
    `threads` threads each, and returns their numbers of documents and tokens
    by the name of their ids file; raises the first failure. A partition's
    files are written on a thread of their own while the next partition is
    encoded: writing and flushing them to the disk takes about a quarter of
    the time of encoding on two threads. Whatever stops the run, the write
    under way ends before this returns."""
    counts = {}
    with progress_bar(todo) as bar, ThreadPoolExecutor(1) as writer:
        writing: Future[tuple[int, int]] | None = None
        written = 0
        for partition in todo:
            path = Path(manifest["inputs"][partition["input"]]["path"])
            arrays = encoded_partition(encoder, path, partition, json_field(path, manifest["field"]), threads,
                                       manifest["special_tokens"])
            if writing:
                writing.result()
                bar.update(written)
            writing = writer.submit(write_partition, out, partition, *arrays)
            written = partition["end"] - partition["start"]
            counts[partition["ids"]] = (len(arrays[1]) - 1, len(arrays[0]))
        if writing:
            writing.result()
            bar.update(written)
    return counts


def usable_cores() -> int:
    """The cores this process may run on, from its affinity mask."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def encode_dataset(model_path: StrPath, patterns: list[str], out: StrPath, scheduler: str | None = None,
                   threads: int | None = None, field: str = "text", allowed_special: list[str] | None = None,
                   disallowed_special: str = "all", prepend: str | None = None, append: str | None = None) -> None:
    """Encodes the inputs matched by patterns into the folder out, on the
    Dask cluster at scheduler or, without one, in this process on threads
    threads (default: every core it may run on); prints the totals and, on a
    terminal, shows its progress. allowed_special (special tokens' texts, or "all" among them),
    disallowed_special ("all" or "none"), prepend and append are the
    options of the same names. A problem with the files raises ToolError:
    BadInput, or ModelFileError for the model."""
    out = Path(out).resolve()
    state, specials, digest = load_state(model_path)
    choices = special_choices(str(model_path), specials, allowed_special or [], disallowed_special, prepend, append)
    inputs = expand(patterns)
    for path in inputs:
        if compressed(path):
            raise BadInput(f"{path}: compressed: encode-dataset cuts its inputs by byte offset; decompress it first")
    header = {"model_digest": digest,
              "inputs": [{"path": str(path), "bytes": (stat := path.stat()).st_size,
                          "modified_ns": stat.st_mtime_ns} for path in inputs],
              "field": field if any(json_field(p, field) for p in inputs) else None, "special_tokens": choices}
    manifest = open_output(out, header)
    # The partitions of an earlier run are counted, and so checked, before
    # any work starts.
    counts = {p["ids"]: counted(out, p) for p in manifest["partitions"] if written(out, p)}
    todo = [p for p in manifest["partitions"] if p["ids"] not in counts]
    if todo:
        write_manifest(out, manifest, complete=False)
        remove_partial_files(out)  # left by a run that was killed
        print(f"encoding {len(todo)} of {len(manifest['partitions'])} partitions", flush=True)
        try:
            if scheduler:
                from .cluster import encode_on_cluster
                counts |= encode_on_cluster(scheduler, state, list(specials), digest, manifest, todo, out)
            else:
                print(f"threads: {threads or usable_cores()}", flush=True)
                counts |= encode_here(encoder_of(state, list(specials)), manifest, todo, out, threads)
        finally:
            # A run that stops (Ctrl-C, a bad line) leaves no partial file:
            # the cluster's workers, which may go on a little, may have been
            # writing one.
            remove_partial_files(out)
    finish(out, manifest, counts)
    print(f"{out}: {manifest['documents']:,} documents, {manifest['tokens']:,} tokens "
          f"in {len(manifest['partitions'])} partitions")
