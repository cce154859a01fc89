"""`varnok encode-dataset` on a local Dask cluster of two worker processes:
the ids read back against model.encode for both input kinds, reruns after a
crash, bad input reported by file and line, and refusals; then once on a
cluster started with Dask's own commands, as a user's cluster is."""

import contextlib
import io
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest
from distributed import Client, LocalCluster
from tqdm import tqdm

from models import assign, train_model
from processes import default_sigint, on_a_terminal
from varnok_tools import Encoder, cli, dataset, partition, save_model

BIN = Path(sys.executable).parent

WORDS = ["the", "cat", "sat", "naïve", "中文", "\U0001F600", "x\ty", "a\rb", "", " "]
UNKNOWN = "§"  # no token: a document of it alone has no ids


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster, \
            Client(cluster) as client:
        yield client


def documents(rng, count):
    """Documents without line ends: words, empty ones, spaces only, an
    unknown character, a CR inside."""
    docs = [" ".join(rng.choice(WORDS) for _ in range(rng.randint(0, 12))) for _ in range(count)]
    for i in range(0, count, 7):
        docs[i] = rng.choice(["", "   ", UNKNOWN, f"a {UNKNOWN} b", "\t"])
    return docs


def saved(tables, path):
    """The model of the tables, saved to path."""
    model = assign(*tables)
    save_model(model, path)
    return model


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    """(path of MODEL.json, the model), learnt from the documents' words."""
    folder = tmp_path_factory.mktemp("model")
    text = "\n".join(documents(random.Random(1), 400)).replace(UNKNOWN, "")
    return folder / "model.json", saved(train_model(text, 40, folder), folder / "model.json")


@pytest.fixture
def small_partitions(monkeypatch):
    monkeypatch.setattr(dataset, "PARTITION_BYTES", 300)


def command(model_path, *args):
    return ["encode-dataset", str(model_path), *map(str, args)]


def run(client, model_path, *args):
    assert cli.main(command(model_path, *args, "--scheduler", client.scheduler.address)) == 0


@pytest.fixture
def fails(capsys):
    """fails(client, model_path, *args): the one line that the command writes
    to standard error as it exits with status 1."""

    def run_failing(client, model_path, *args):
        capsys.readouterr()
        assert cli.main(command(model_path, *args, "--scheduler", client.scheduler.address)) == 1
        err = capsys.readouterr().err
        assert err.count("\n") == 1, err
        return err.rstrip("\n")

    return run_failing


def read_back(out):
    """Every document's ids in input order, read as the README shows; checks
    the manifest's counts on the way."""
    manifest = json.loads((out / "manifest.json").read_text(encoding="utf-8"))
    assert manifest["complete"] is True
    docs = []
    for part in manifest["partitions"]:
        ids = np.load(out / part["ids"])
        offsets = np.load(out / part["offsets"])
        assert ids.dtype == np.uint16 and offsets.dtype == np.int64
        assert (part["documents"], part["tokens"]) == (len(offsets) - 1, len(ids))
        docs += [ids[start:end].tolist() for start, end in zip(offsets[:-1], offsets[1:])]
    assert manifest["documents"] == len(docs)
    assert manifest["tokens"] == sum(map(len, docs))
    return docs


def write_text(path, docs, rng):
    """One document a line, ended by LF or CR LF; the last line ends without
    a line end when it can (an empty last line without one is no line)."""
    text = "".join(doc + rng.choice(["\n", "\r\n"]) for doc in docs)
    if docs and docs[-1] and rng.random() < 0.5:
        text = text.rstrip("\r\n")
    path.write_bytes(text.encode("utf-8"))


def write_json_lines(path, docs, rng):
    """Records with the text under "body", blank lines between some."""
    lines = []
    for n, doc in enumerate(docs):
        lines.append(json.dumps({"n": n, "body": doc}, ensure_ascii=rng.random() < 0.5))
        if n % 5 == 0:
            lines.append(" \t")
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


@pytest.mark.parametrize("suffix, write, extra", [(".txt", write_text, []),
                                                  (".jsonl", write_json_lines, ["--field", "body"])])
def test_ids_read_back_equal_encode_in_input_order(client, model, tmp_path, small_partitions,
                                                   suffix, write, extra):
    rng = random.Random(suffix)
    model_path, bpe = model
    docs = documents(rng, 300)
    # Given: a file whose name looks like a glob, then a glob whose matches
    # come in sorted order (the empty file adds nothing).
    (tmp_path / "sub").mkdir()
    files = [tmp_path / f"first[1]{suffix}", tmp_path / f"in-2{suffix}", tmp_path / "sub" / f"in-1{suffix}",
             tmp_path / "sub" / f"in-3{suffix}"]
    for path, part in zip(files, (docs[:100], [], docs[100:250], docs[250:])):
        write(path, part, rng)
    out = tmp_path / "out"
    run(client, model_path, files[0], tmp_path / "**" / f"in-*{suffix}", "--out", out, *extra)

    assert read_back(out) == [bpe.encode(doc) for doc in docs]
    manifest = json.loads((out / "manifest.json").read_text())
    assert [i["path"] for i in manifest["inputs"]] == [str(p) for p in files]
    assert [i["bytes"] for i in manifest["inputs"]] == [p.stat().st_size for p in files]
    assert manifest["field"] == ("body" if extra else None)
    parts = manifest["partitions"]
    assert len(parts) > 10
    assert [(p["input"], p["start"]) for p in parts] == sorted((p["input"], p["start"]) for p in parts)
    assert [p["ids"] for p in parts] == [f"part-{i:05d}.ids.npy" for i in range(len(parts))]
    assert not list(out.glob(".*"))


def test_partition_routine_in_one_process_writes_what_the_cluster_writes(client, model, tmp_path,
                                                                         small_partitions):
    model_path, bpe = model
    write_text(tmp_path / "in.txt", documents(random.Random(7), 200), random.Random(7))
    run(client, model_path, tmp_path / "in.txt", "--out", tmp_path / "out")
    manifest = json.loads((tmp_path / "out" / "manifest.json").read_text())
    (tmp_path / "local").mkdir()
    for part in manifest["partitions"]:
        counts = partition.encode_partition(Encoder(bpe), tmp_path / "in.txt", part, None, tmp_path / "local")
        assert counts == (part["documents"], part["tokens"])
        for name in (part["ids"], part["offsets"]):
            assert (tmp_path / "local" / name).read_bytes() == (tmp_path / "out" / name).read_bytes()


def test_the_workers_encode_with_the_models_specials_and_the_runs_choices(client, model, tmp_path, small_partitions,
                                                                         fails):
    model_path, bpe = model
    specials = ["<|eot|>", "<|pad|>"]
    save_model(bpe, tmp_path / "special.json", special_tokens=specials)
    rng = random.Random(3)
    docs = [doc + rng.choice(["", "<|eot|>", " <|pad|>x"]) for doc in documents(rng, 100)]
    write_text(tmp_path / "in.txt", docs, rng)
    choices = ["--allowed-special", "<|eot|>", "--disallowed-special", "none", "--append", "<|pad|>"]
    run(client, tmp_path / "special.json", tmp_path / "in.txt", "--out", tmp_path / "out", *choices)
    assert read_back(tmp_path / "out") == Encoder(bpe, specials).encode_batch(
        docs, allowed_special={"<|eot|>"}, disallowed_special=(), append="<|pad|>")
    # By default a document with a special fails: the workers report one, where it is.
    err = fails(client, tmp_path / "special.json", tmp_path / "in.txt", "--out", tmp_path / "refused")
    line, column, text = re.fullmatch(rf"varnok encode-dataset: {re.escape(str(tmp_path / 'in.txt'))}:(\d+):(\d+): "
                                      r"holds the special token '(.*?)', which is disallowed: .*", err).groups()
    assert docs[int(line) - 1][int(column) - 1:].startswith(text)


def test_json_lines_documents_keep_their_line_breaks(client, model, tmp_path):
    model_path, bpe = model
    docs = ["the cat\n", "a\r", "\r\nnaïve", "中文\u2028x"]
    (tmp_path / "in.jsonl").write_text("".join(json.dumps({"text": d}) + "\n" for d in docs))
    run(client, model_path, tmp_path / "in.jsonl", "--out", tmp_path / "out")
    assert read_back(tmp_path / "out") == [bpe.encode(d) for d in docs]


@pytest.mark.parametrize("content, docs", [
    (b"", []),
    (b"\n", [""]),
    (b"\r\n\n", ["", ""]),
    (b"the", ["the"]),
    (b"the\r", ["the"]),
    (b"the\rcat\r\r\n", ["the\rcat\r"]),
    (b"a\x0bb\x0cc\xe2\x80\xa8d\n", ["a\x0bb\x0cc\u2028d"]),
])
def test_lines_of_a_text_file(client, model, tmp_path, content, docs):
    """A document is a line without its LF or CR LF; no other character ends a line."""
    model_path, bpe = model
    (tmp_path / "in.txt").write_bytes(content)
    run(client, model_path, tmp_path / "in.txt", "--out", tmp_path / "out")
    assert read_back(tmp_path / "out") == [bpe.encode(d) for d in docs]


def test_encoder_is_made_once_per_worker(client, model, tmp_path, small_partitions):
    """Each worker process makes its Encoder once, however many partitions it encodes."""
    log = tmp_path / "builds.log"

    def count_builds(log):
        from varnok_tools import encoder  # the workers' encoders are made through encoder._Native
        original = encoder._Native

        def counting(*tables):
            with open(log, "a") as f:
                f.write(f"{os.getpid()}\n")
            return original(*tables)

        encoder._Native, counting.original = counting, original

    def restore():
        from varnok_tools import encoder
        encoder._Native = encoder._Native.original

    model_path, bpe = model
    write_text(tmp_path / "in.txt", documents(random.Random(2), 200), random.Random(2))
    client.run(count_builds, str(log))
    try:
        run(client, model_path, tmp_path / "in.txt", "--out", tmp_path / "out")
    finally:
        client.run(restore)
    manifest = json.loads((tmp_path / "out" / "manifest.json").read_text())
    builds = log.read_text().split()
    assert len(manifest["partitions"]) > 10
    assert sorted(builds) == sorted(str(pid) for pid in client.run(os.getpid).values())


def test_rerun_redoes_only_missing_partitions(client, model, tmp_path, small_partitions):
    model_path, bpe = model
    docs = documents(random.Random(3), 200)
    write_text(tmp_path / "in.txt", docs, random.Random(3))
    out = tmp_path / "out"
    run(client, model_path, tmp_path / "in.txt", "--out", out)
    # A crash: one partition lost its ids, another its offsets, the manifest
    # is not marked complete, and a temporary file is left behind.
    manifest = json.loads((out / "manifest.json").read_text())
    parts = manifest["partitions"]
    (out / parts[1]["ids"]).unlink()
    (out / parts[3]["offsets"]).unlink()
    (out / "manifest.json").write_text(json.dumps({**manifest, "complete": False}))
    (out / f".{parts[3]['offsets']}.0123.tmp").write_bytes(b"partial")
    kept = {p.name: p.stat().st_ino for p in out.glob("part-*") if p.name[:10] not in
            (parts[1]["ids"][:10], parts[3]["ids"][:10])}

    run(client, model_path, tmp_path / "in.txt", "--out", out)
    assert read_back(out) == [bpe.encode(d) for d in docs]
    assert {name: (out / name).stat().st_ino for name in kept} == kept
    assert not list(out.glob(".*"))


def npy(array):
    """The bytes of array as a .npy file."""
    buffer = io.BytesIO()
    np.save(buffer, array)
    return buffer.getvalue()


@pytest.mark.parametrize("kind, damaged, reason", [
    ("ids", lambda data: data[:-3], "not a partition file of encode-dataset (mmap length is greater than file size)"),
    ("offsets", lambda data: data[:40],
     "not a partition file of encode-dataset (EOF: reading array header, expected 118 bytes got 30)"),
    ("offsets", lambda data: b"", "not a partition file of encode-dataset (EOF: reading magic string, expected 8 "
                                  "bytes got 0)"),
    ("ids", lambda data: b"the cat\n", "not a partition file of encode-dataset (the magic string is not correct; "
                                       "expected b'\\x93NUMPY', got b'the ca')"),
    ("ids", lambda data: npy(np.zeros(3, dtype=np.int64)),
     "not a partition file of encode-dataset (an array of int64 of shape (3,), not a list of uint16)"),
    ("offsets", lambda data: npy(np.array([0, 1], dtype=np.int64)),
     "the offsets do not end at the {ids} ids of part-00001.ids.npy"),
], ids=["ids-cut", "offsets-header-cut", "offsets-empty", "ids-text", "ids-int64", "offsets-other"])
def test_rerun_names_a_damaged_partition_file_before_any_work(client, model, tmp_path, small_partitions, fails,
                                                              kind, damaged, reason):
    """A partition file of an earlier run that is cut short, or another file
    under its name, is refused by name before the missing partitions are
    encoded; removed, its partition is encoded again."""
    model_path, bpe = model
    docs = documents(random.Random(10), 100)
    write_text(tmp_path / "in.txt", docs, random.Random(10))
    out = tmp_path / "out"
    run(client, model_path, tmp_path / "in.txt", "--out", out)
    parts = json.loads((out / "manifest.json").read_text())["partitions"]
    path = out / parts[1][kind]
    ids = len(np.load(out / parts[1]["ids"]))
    path.write_bytes(damaged(path.read_bytes()))
    (out / parts[0]["ids"]).unlink()
    assert fails(client, model_path, tmp_path / "in.txt", "--out", out) == \
        f"varnok encode-dataset: {path}: {reason.format(ids=ids)}; remove it to have its partition encoded again"
    assert not (out / parts[0]["ids"]).exists()

    path.unlink()
    run(client, model_path, tmp_path / "in.txt", "--out", out)
    assert read_back(out) == [bpe.encode(d) for d in docs]


@contextlib.contextmanager
def server_answering(reply):
    """The address of a TCP server on 127.0.0.1 that sends each peer the
    bytes reply, when there are some, and keeps it connected."""
    server = socket.create_server(("127.0.0.1", 0))
    peers = []

    def answer():
        with contextlib.suppress(OSError):  # the server closed at the end of the test
            while True:
                peer, _ = server.accept()
                peers.append(peer)
                peer.sendall(reply)

    threading.Thread(target=answer, daemon=True).start()
    with server:
        yield f"tcp://127.0.0.1:{server.getsockname()[1]}"
    for peer in peers:
        peer.close()


@pytest.mark.parametrize("reply", [b"HTTP/1.0 400 Bad Request\r\n\r\n" * 10, b"\x01" + bytes(7) + b"\x05" * 64],
                         ids=["text", "short-frame"])
def test_a_scheduler_address_where_no_dask_scheduler_answers_is_named(model, tmp_path, reply):
    """A server that answers with bytes that are not Dask's protocol. The
    command runs in a child process: a client that fails to connect leaves
    Dask's loop machinery behind, where the next one in the same process
    can wait for ever."""
    (tmp_path / "in.txt").write_text("the cat\n")
    with server_answering(reply) as address:
        proc = subprocess.run([BIN / "varnok", *command(model[0], tmp_path / "in.txt", "--out", tmp_path / "out",
                                                        "--scheduler", address)],
                              capture_output=True, text=True, timeout=120)
    # Under make sanitize the child has AddressSanitizer preloaded, which
    # reports the huge allocation that Dask's reading of the reply asks for
    # (and that fails as MemoryError) on lines of its own, starting "==".
    err = "".join(line for line in proc.stderr.splitlines(keepends=True) if not line.startswith("=="))
    assert proc.returncode == 1
    assert err.startswith(f"varnok encode-dataset: {address}: no Dask scheduler answers there (") and \
        err.endswith(" on reading its reply)\n") and err.count("\n") == 1


def test_ctrl_c_while_the_client_connects_stops_the_command(model, tmp_path):
    """A peer that takes the connection and never answers keeps the client
    waiting for the scheduler's handshake; Ctrl-C then stops the command at
    once, with its line."""
    (tmp_path / "in.txt").write_text("the cat\n")
    with server_answering(b"") as address:
        proc = subprocess.Popen([BIN / "varnok", *command(model[0], tmp_path / "in.txt", "--out", tmp_path / "out",
                                                          "--scheduler", address)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=default_sigint)
        assert proc.stdout.readline() == b"encoding 1 of 1 partitions\n"  # what comes just before the client
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=20)
    assert (proc.returncode, err) == (1, b"varnok encode-dataset: interrupted\n")
    assert json.loads((tmp_path / "out" / "manifest.json").read_text())["complete"] is False


def test_complete_output_needs_no_cluster(model, tmp_path, client):
    model_path, bpe = model
    (tmp_path / "in.txt").write_text("the cat\n")
    run(client, model_path, tmp_path / "in.txt", "--out", tmp_path / "out")
    before = (tmp_path / "out" / "manifest.json").read_text()
    assert cli.main(command(model_path, tmp_path / "in.txt", "--out", tmp_path / "out",
                            "--scheduler", "tcp://127.0.0.1:9")) == 0  # nothing listens there
    assert (tmp_path / "out" / "manifest.json").read_text() == before


def test_names_the_dashboard_of_a_scheduler_that_serves_one(client, model, tmp_path, capsys):
    model_path, _ = model
    (tmp_path / "in.txt").write_text("the cat\n")

    def dashboard(dask_scheduler, serve):
        applications = dask_scheduler.http_application.applications
        applications.append(object()) if serve else applications.pop()

    client.run_on_scheduler(dashboard, serve=True)  # what a scheduler with a dashboard holds
    try:
        run(client, model_path, tmp_path / "in.txt", "--out", tmp_path / "out")
    finally:
        client.run_on_scheduler(dashboard, serve=False)
    assert f"; dashboard: {client.dashboard_link}\n" in capsys.readouterr().out


def test_names_that_are_not_utf8_are_kept_in_the_manifest(client, model, tmp_path):
    """The manifest holds them as JSON escapes; a rerun finds its inputs the same."""
    model_path, bpe = model
    source = tmp_path / "d\udce9.txt"
    source.write_text("the cat\nsat\n")
    run(client, model_path, source, "--out", tmp_path / "out")
    assert read_back(tmp_path / "out") == [bpe.encode("the cat"), bpe.encode("sat")]
    manifest = (tmp_path / "out" / "manifest.json").read_bytes()
    assert manifest.isascii() and json.loads(manifest)["inputs"][0]["path"] == str(source)
    assert cli.main(command(model_path, source, "--out", tmp_path / "out", "--scheduler", "tcp://127.0.0.1:9")) == 0


def writing(model_path, source, out, options, **popen):
    """The command in a process of its own, with partitions of 100 bytes,
    once it has written a partition."""
    script = ("import sys; from varnok_tools import cli, dataset; "
              "dataset.PARTITION_BYTES = 100; sys.exit(cli.main(sys.argv[1:]))")
    proc = subprocess.Popen([sys.executable, "-c", script, *command(model_path, source, "--out", out, *options)],
                            stdout=subprocess.DEVNULL, preexec_fn=default_sigint, **popen)
    deadline = time.monotonic() + 120
    while not list(out.glob("part-*.offsets.npy")) and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.005)
    return proc


def test_killed_run_completes_when_run_again(client, model, tmp_path):
    """The tool is killed once some partitions are written; the next run
    writes the others and leaves those alone."""
    model_path, bpe = model
    docs = documents(random.Random(4), 1500)
    write_text(tmp_path / "in.txt", docs, random.Random(4))
    out = tmp_path / "out"
    proc = writing(model_path, tmp_path / "in.txt", out, ["--scheduler", client.scheduler.address],
                   stderr=subprocess.DEVNULL)
    proc.kill()
    proc.wait()
    # The scheduler drops the killed client's tasks; those already running finish.
    while client.run_on_scheduler(lambda dask_scheduler: len(dask_scheduler.tasks)) or \
            sum(client.run(lambda dask_worker: len(dask_worker.state.executing)).values()):
        time.sleep(0.05)
    manifest = json.loads((out / "manifest.json").read_text())
    written = {p.name: p.stat().st_ino for p in out.glob("part-*")}
    assert manifest["complete"] is False
    assert 0 < len(written) < 2 * len(manifest["partitions"])

    run(client, model_path, tmp_path / "in.txt", "--out", out)
    assert read_back(out) == [bpe.encode(d) for d in docs]
    assert {name: (out / name).stat().st_ino for name in written} == written


@pytest.mark.parametrize("name, line, message", [
    ("in.jsonl", b'{"text": "the"', "not JSON: Expecting ',' delimiter at column 15"),
    ("in.jsonl", b"{'text': 'cat'}", "not JSON: Expecting property name enclosed in double quotes at column 2"),
    ("in.jsonl", b'{"text": "the', "not JSON: Unterminated string starting at column 10"),
    ("in.jsonl", b'["the"]', "not a JSON object"),
    ("in.jsonl", b'{"body": "the"}', "no field 'text'"),
    ("in.jsonl", b'{"text": null}', "field 'text' is not a string"),
    ("in.jsonl", b'{"text": "a\\ud800b"}', "the text holds a lone surrogate"),
    ("in.jsonl", b'{"text": "the", "n": ' + b"9" * 5000 + b"}",
     "not JSON that can be read: a number of more than 4300 digits"),
    ("in.jsonl", b'{"text": ' + b"[" * 100_000 + b"]" * 100_000 + b"}", "not JSON that can be read: nested too deeply"),
    ("in.jsonl", '{"text": "ab \U0001D8FF"}'.encode(),
     "cannot encode: U+1D8FF has no 16-bit symbol: its low 16 bits, D8FF, are a surrogate (character 4 of field 'text')"),
    ("in.txt", b"the \xff cat", "5: not UTF-8: invalid start byte (byte FF)"),
    ("in.txt", "the 中".encode() + b"\xe4\xb8", "6: not UTF-8: unexpected end of data (bytes E4 B8)"),
    ("in.txt", "the \U0002D800".encode(), "5: cannot encode: U+2D800 has no 16-bit symbol: its low 16 bits, D800, "
                                         "are a surrogate"),
])
def test_bad_line_is_reported_with_its_file_and_line(client, model, tmp_path, small_partitions, fails,
                                                     name, line, message):
    model_path, _ = model
    good = [json.dumps({"text": d}).encode() if name.endswith(".jsonl") else d.encode()
            for d in documents(random.Random(5), 60)]
    path = tmp_path / name
    path.write_bytes(b"\n".join(good + [line] + good) + b"\n")
    # A message that starts with a column number follows the line's without a space.
    place = f"{path}:61" + (": " if message[0].isalpha() else ":")
    assert fails(client, model_path, path, "--out", tmp_path / "out") == f"varnok encode-dataset: {place}{message}"
    assert json.loads((tmp_path / "out" / "manifest.json").read_text())["complete"] is False


def test_refusals(client, model, tmp_path, fails):
    """An output folder of another model, other inputs or another field, a
    folder that is not the tool's or holds a manifest.json that is not, an
    input that matches no file and a model file that is no model are refused
    with the name of the culprit."""
    model_path, _ = model
    other_model = tmp_path / "other.json"
    saved(train_model("the cat sat", 2, tmp_path), other_model)
    for name, text in (("a.txt", "the cat\n"), ("b.txt", "sat\n"), ("a.jsonl", '{"text": "the", "t": "cat"}\n'),
                       ("c.txt.gz", "")):
        (tmp_path / name).write_text(text)
    run(client, model_path, tmp_path / "a.txt", "--out", tmp_path / "text")
    run(client, model_path, tmp_path / "a.jsonl", "--out", tmp_path / "json")
    # Changed after its run, keeping its size.
    (tmp_path / "a.txt").write_text("the sat\n")
    os.utime(tmp_path / "a.txt", ns=(0, (tmp_path / "a.txt").stat().st_mtime_ns + 1))
    (tmp_path / "foreign").mkdir()
    (tmp_path / "foreign" / "notes.txt").write_text("mine")
    manifest = json.loads((tmp_path / "json" / "manifest.json").read_text())
    manifests = {"cut": '{"model_digest": ', "list": "[1]", "other": '{"name": "x"}',
                 "elsewhere": json.dumps({**manifest,
                                          "partitions": [{**manifest["partitions"][0], "ids": "../a.txt"}]})}
    for name, text in manifests.items():
        (tmp_path / name).mkdir()
        (tmp_path / name / "manifest.json").write_text(text)
    not_a_model = tmp_path / "a.txt"

    cases = [
        ((other_model, tmp_path / "a.txt", "--out", tmp_path / "text"),
         f"{tmp_path / 'text'} holds the output of another model; choose another --out or remove it"),
        ((model_path, tmp_path / "b.txt", "--out", tmp_path / "text"),
         f"{tmp_path / 'text'} holds the output of other inputs"),
        ((model_path, tmp_path / "a.txt", tmp_path / "b.txt", "--out", tmp_path / "text"),
         f"{tmp_path / 'text'} holds the output of other inputs"),
        ((model_path, tmp_path / "a.jsonl", "--out", tmp_path / "json", "--field", "t"),
         f"{tmp_path / 'json'} holds the output of another --field"),
        ((model_path, tmp_path / "a.txt", "--out", tmp_path / "text"),  # changed since
         f"{tmp_path / 'text'} holds the output of other inputs"),
        ((model_path, tmp_path / "a.txt", "--out", tmp_path / "foreign"),
         f"{tmp_path / 'foreign'} is not an empty folder and holds no manifest.json"),
        ((model_path, tmp_path / "a.txt", "--out", tmp_path / "a.txt"),
         f"{tmp_path / 'a.txt'} is not an empty folder and holds no manifest.json"),
        *(((model_path, tmp_path / "a.jsonl", "--out", tmp_path / name),
           f"{tmp_path / name} holds no manifest of ours: its manifest.json is not "
           + ("JSON (Expecting value" if name == "cut" else "one that encode-dataset writes;")) for name in manifests),
        ((model_path, tmp_path / "*.csv", "--out", tmp_path / "new"), f"{tmp_path / '*.csv'}: no such file"),
        ((model_path, tmp_path / "a.txt", tmp_path / "c.txt.gz", "--out", tmp_path / "new"),
         f"{tmp_path / 'c.txt.gz'}: compressed: encode-dataset cuts its inputs by byte offset; decompress it first"),
        ((model_path, tmp_path, "--out", tmp_path / "new"), f"{tmp_path}: not a file"),
        ((not_a_model, tmp_path / "a.txt", "--out", tmp_path / "new"), f"{not_a_model}: not JSON"),
        ((tmp_path / "none.json", tmp_path / "a.txt", "--out", tmp_path / "new"),
         f"{tmp_path / 'none.json'}: No such file or directory"),
    ]
    for args, message in cases:
        assert fails(client, *args).startswith(f"varnok encode-dataset: {message}")
    assert not (tmp_path / "new").exists()
    assert (tmp_path / "foreign" / "notes.txt").read_text() == "mine"


@pytest.mark.parametrize("args", [["--threads", "0"], ["--threads", "2", "--scheduler", "tcp://127.0.0.1:9"],
                                  ["--out"], ["--scheduler", "localhost"], ["--scheduler", "foo://host:8786"],
                                  ["--scheduler", ""]])
def test_bad_arguments_are_usage_errors(model, tmp_path, args, capsys):
    with pytest.raises(SystemExit) as exit_:
        cli.main(command(model[0], tmp_path / "in.txt", "--out", tmp_path / "out", *args))
    assert exit_.value.code == 2
    assert "usage:" in capsys.readouterr().err


@pytest.mark.parametrize("threads", [["--threads", "1"], ["--workers", "2"], []])
def test_command_line_runs_in_this_process_without_a_scheduler(model, tmp_path, threads):
    """Without --scheduler the command encodes on its own threads (--workers
    is the option's earlier name), and Dask is not even imported."""
    model_path, bpe = model
    docs = documents(random.Random(6), 50)
    write_text(tmp_path / "in.txt", docs, random.Random(6))
    code = ("import sys; from varnok_tools import cli; status = cli.main(sys.argv[1:]); "
            "assert 'distributed' not in sys.modules; sys.exit(status)")
    proc = subprocess.run([sys.executable, "-c", code,
                           *map(str, command(model_path, tmp_path / "in.txt", "--out", tmp_path / "out", *threads))],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert f"threads: {threads[1] if threads else len(os.sched_getaffinity(0))}\n" in proc.stdout
    assert "encoding:" not in proc.stdout + proc.stderr  # the bar is drawn on a terminal only
    assert read_back(tmp_path / "out") == [bpe.encode(d) for d in docs]


def test_progress_bar_counts_the_input_bytes_on_a_terminal(model, tmp_path):
    """On a terminal as standard error, tqdm's bar of the bytes encoded,
    which ends at the input's size."""
    docs = documents(random.Random(7), 50)
    write_text(tmp_path / "in.txt", docs, random.Random(7))
    size = (tmp_path / "in.txt").stat().st_size
    status, _, drawn = on_a_terminal([Path(sys.executable).parent / "varnok",
                                      *command(model[0], tmp_path / "in.txt", "--out", tmp_path / "out")], columns=120)
    assert status == 0
    shown = re.escape(tqdm.format_sizeof(size))
    assert re.search(rf"\rencoding: 100%.*\| {shown}/{shown} \[.*B/s\]", drawn), drawn


@pytest.fixture
def dask_cluster(tmp_path):
    """The address of a scheduler and two workers, each a process started
    with Dask's own command on 127.0.0.1; all are stopped at the end."""
    processes = []
    scheduler_file = tmp_path / "scheduler.json"
    try:
        processes.append(subprocess.Popen(
            [BIN / "dask", "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
             "--scheduler-file", scheduler_file], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=default_sigint))
        deadline = time.monotonic() + 60
        while not scheduler_file.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        address = json.loads(scheduler_file.read_text())["address"]
        assert address.startswith("tcp://127.0.0.1:")
        for _ in range(2):
            processes.append(subprocess.Popen(
                [BIN / "dask", "worker", address, "--host", "127.0.0.1", "--nthreads", "1", "--no-nanny",
                 "--no-dashboard"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=default_sigint))
        with Client(address) as client:
            client.wait_for_workers(2, timeout=60)
        yield address
    finally:
        for process in reversed(processes):
            process.send_signal(signal.SIGINT)
        for process in processes:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
    assert all(process.poll() is not None for process in processes)


def test_command_on_a_cluster_started_with_dasks_own_commands(dask_cluster, model, tmp_path):
    model_path, bpe = model
    docs = documents(random.Random(8), 2000)
    write_text(tmp_path / "in.txt", docs, random.Random(8))
    proc = subprocess.run([BIN / "varnok", *command(model_path, tmp_path / "in.txt", "--out", tmp_path / "out",
                                                    "--scheduler", dask_cluster)],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert "Dask workers: 2\n" in proc.stdout  # started with --no-dashboard
    assert read_back(tmp_path / "out") == [bpe.encode(d) for d in docs]


def test_ctrl_c_leaves_no_partial_file_and_the_next_run_completes(client, model, tmp_path):
    """Ctrl-C as a terminal sends it, while partitions are being written."""
    model_path, bpe = model
    docs = documents(random.Random(9), 3000)
    write_text(tmp_path / "in.txt", docs, random.Random(9))
    out = tmp_path / "out"
    proc = writing(model_path, tmp_path / "in.txt", out, ["--threads", "2"], stderr=subprocess.PIPE,
                   start_new_session=True)
    os.killpg(proc.pid, signal.SIGINT)
    _, err = proc.communicate(timeout=120)
    assert (proc.returncode, err.decode()) == (1, "varnok encode-dataset: interrupted\n")
    assert not list(out.glob(".*"))
    assert json.loads((out / "manifest.json").read_text())["complete"] is False
    for part in out.glob("part-*"):
        np.load(part)

    run(client, model_path, tmp_path / "in.txt", "--out", out)
    assert read_back(out) == [bpe.encode(d) for d in docs]
