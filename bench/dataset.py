# `varnok encode-dataset` against what a user writes first: a loop in one
# process that encodes each document and writes the same files; with the
# bare encode loop, the tool's partition routine in one process on 1 thread
# and on every core, the command from a shell on 1 thread and on every core,
# the tool on a Dask cluster that this benchmark starts, and the command of
# an earlier build (a local Dask cluster of its own), each run beside the
# others. Then the same commands on text that their model never learnt,
# against a lean loop (the report writer says how each way is run). Runs in
# the module's own environment, which has Dask.
import array
import contextlib
import io
import json
import logging
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
from varnok_tools import Encoder, dataset, load_model, partition

import runner
from common import WORK, build_corpora, corpus, documents_file, english_and_multilingual, run_meta, unlearnt_file

VARNOK = Path(sys.executable).parent / "varnok"
FOLDER = WORK / "dataset"
# The documents come from the CORPUS_MB corpus, their model is learnt from
# the TRAIN_MB one; the unlearnt text's model from the first EN_TRAIN_MB MB
# of en.txt alone.
CORPUS_MB = 100
TRAIN_MB = 25
EN_TRAIN_MB = 20
VOCAB = 32_000
DOC_CHARS = 1000
DASK_WORKERS = 2
BEFORE_WORKERS = 2
# The ways of each text, in the order they run in each run.
DOCUMENT_WAYS = ("user", "encode", "partition-1", "partition-all", "command-1", "command-all", "dask", "before")
UNLEARNT_WAYS = ("lean", "encode", "command-1", "command-all", "before")


def every_core():
    """The cores this process may run on, as the tool counts them."""
    return len(os.sched_getaffinity(0))


def clocks():
    return time.perf_counter(), time.process_time()


def since(start):
    now = clocks()
    return {"seconds": now[0] - start[0], "cpu": now[1] - start[1]}


def encode_loop(model_path, text):
    """The bare loop over the documents of text, split anew: encode keeps a
    str's UTF-8 form in it, so str objects encoded before would be faster."""
    model, docs = load_model(model_path), text.split("\n")[:-1]
    start = clocks()
    for doc in docs:
        model.encode(doc)
    return since(start)


def fresh_folder(name, make=False):
    out = FOLDER / name
    shutil.rmtree(out, ignore_errors=True)
    if make:
        out.mkdir()
    return out


def user_loop(model_path, docs_path):
    """What a user writes first: the same files, one process, plain code."""
    out = fresh_folder("out-user", make=True)
    start = clocks()
    model = load_model(model_path)
    with open(docs_path, "rb") as f:
        for part in dataset.plan([docs_path]):
            f.seek(part["start"])
            docs = f.read(part["end"] - part["start"]).decode("utf-8").split("\n")[:-1]
            ids, offsets = [], [0]
            for doc in docs:
                ids.extend(model.encode(doc))
                offsets.append(len(ids))
            np.save(out / part["ids"], np.array(ids, dtype=np.uint16))
            np.save(out / part["offsets"], np.array(offsets, dtype=np.int64))
    return since(start)


def lean_loop(model_path, docs_path):
    """A lean loop in one process: read each line, encode it, keep the ids
    and the offsets in typed arrays, and save the two arrays once. The ids
    go into a 32-bit array, which takes a list of ints about twice as fast
    as a 16-bit one, and are narrowed once at the end."""
    out = fresh_folder("out-lean", make=True)
    start = clocks()
    encode = load_model(model_path).encode
    ids, offsets = array.array("I"), array.array("q", [0])
    with open(docs_path, encoding="utf-8", newline="") as f:
        for line in f:
            ids.fromlist(encode(line.removesuffix("\n")))
            offsets.append(len(ids))
    np.save(out / "ids.npy", np.frombuffer(ids, dtype=np.uint32).astype(np.uint16))
    np.save(out / "offsets.npy", np.frombuffer(offsets, dtype=np.int64))
    return since(start)


def in_process(model_path, docs_path, threads, out_name):
    """The tool's partition routine for each partition in turn, on `threads`
    threads, with an Encoder made before the clock runs."""
    encoder, out = Encoder(load_model(model_path)), fresh_folder(out_name, make=True)
    partitions = dataset.plan([docs_path])
    start = clocks()
    counts = [partition.encode_partition(encoder, docs_path, p, None, out, threads) for p in partitions]
    return {**since(start), "tokens": sum(tokens for _, tokens in counts), "partitions": len(partitions)}


def same_files(a, b):
    """Whether the folders a and b hold the same part files, byte for byte."""
    names = sorted(p.name for p in a.glob("part-*"))
    return bool(names) and names == sorted(p.name for p in b.glob("part-*")) and \
        all((a / name).read_bytes() == (b / name).read_bytes() for name in names)


def same_arrays(lean, out):
    """Whether the lean loop's two arrays in lean hold the ids and offsets of
    the tool's part files in out, put end to end."""
    parts = sorted(out.glob("part-*.ids.npy"))
    if not parts:
        return False
    ids, offsets, base = [], [np.zeros(1, np.int64)], 0
    for part in parts:
        ids.append(np.load(part))
        part_offsets = np.load(part.with_name(part.name.replace(".ids.", ".offsets.")))
        offsets.append(part_offsets[1:] + base)
        base += int(part_offsets[-1])
    return np.array_equal(np.concatenate(ids), np.load(lean / "ids.npy")) and \
        np.array_equal(np.concatenate(offsets), np.load(lean / "offsets.npy"))


def dask_cluster(workers):
    """A LocalCluster of `workers` one-thread worker processes, set up as for
    this work: the workers' statistical profiler, which samples the encoding
    thread for the dashboard's profile page, is off, and so is the
    MALLOC_TRIM_THRESHOLD_ that the nannies set (it makes the C library map
    every large buffer afresh)."""
    import dask
    from distributed import LocalCluster
    with dask.config.set({"distributed.worker.profile.enabled": False,
                          "distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None}):
        return LocalCluster(n_workers=workers, threads_per_worker=1, silence_logs=logging.CRITICAL)


def on_dask(workers, model_path, docs_path):
    """The tool with --scheduler on a cluster started here: the run's wall
    and CPU time (this process, which holds the client and the scheduler,
    and the workers), its tokens, and its phases from the task stream."""
    from distributed import Client, get_task_stream
    out = fresh_folder("out-dask")
    begin = time.perf_counter()
    with dask_cluster(workers) as cluster, Client(cluster) as client:
        startup = time.perf_counter() - begin

        def cpu():
            return time.process_time() + sum(client.run(time.process_time).values())

        # What the tool does first, timed on its own: reading, parsing and digesting the model.
        load_start = time.perf_counter()
        dataset.load_state(model_path)
        load = time.perf_counter() - load_start
        cpu_start = cpu()
        with get_task_stream(client) as stream, contextlib.redirect_stdout(io.StringIO()):
            # The task stream's times are the workers' time.time().
            first, start = time.time(), time.perf_counter()
            dataset.encode_dataset(model_path, [str(docs_path)], out, scheduler=cluster.scheduler_address)
            seconds, last = time.perf_counter() - start, time.time()
        cpu_seconds = cpu() - cpu_start
    tasks = sorted((s["start"], s["stop"], record["worker"]) for record in stream.data
                   for s in record["startstops"] if s["action"] == "compute")
    durations = [stop - begin_ for begin_, stop, _ in tasks]
    firsts = {worker: stop - begin_ for begin_, stop, worker in reversed(tasks)}  # each worker's first
    typical = statistics.median(durations)
    busy = {worker: sum(stop - begin_ for begin_, stop, w in tasks if w == worker) for worker in firsts}
    spans = {worker: max(stop for _, stop, w in tasks if w == worker) - min(b for b, _, w in tasks if w == worker)
             for worker in firsts}
    manifest = json.loads((out / "manifest.json").read_text())
    return {"seconds": seconds, "cpu": cpu_seconds, "tokens": manifest["tokens"], "startup": startup,
            "load": load, "before": tasks[0][0] - first, "after": last - max(stop for _, stop, _ in tasks),
            "tasks": sum(durations), "first_extra": statistics.mean(firsts.values()) - typical,
            "gaps": statistics.mean(spans[w] - busy[w] for w in firsts)}


def command(model_path, docs_path, out_name, options, program=(VARNOK,), env=None):
    """A `varnok encode-dataset` command in a new process; its CPU time is
    that of its process and of the processes it started, all waited for."""
    out = fresh_folder(out_name)

    def children_cpu():
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        return usage.ru_utime + usage.ru_stime

    cpu_start, start = children_cpu(), time.perf_counter()
    subprocess.run([*program, "encode-dataset", model_path, docs_path, "--out", out, *options], env=env,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seconds, cpu = time.perf_counter() - start, children_cpu() - cpu_start
    return {"seconds": seconds, "cpu": cpu, "tokens": json.loads((out / "manifest.json").read_text())["tokens"]}


def before_command(folder):
    """The program and environment of the earlier build's command: its
    script, run by this interpreter, with its folder ahead on the path (and
    so in the worker processes of its local cluster)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(folder), os.environ.get("PYTHONPATH")])))
    return (sys.executable, str(folder / "bin" / "varnok")), env


def before_commit(folder):
    """The commit of the earlier build, from the stamp that the Makefile
    leaves beside its folder (built-COMMIT), else the folder's name."""
    return next((stamp.name.removeprefix("built-") for stamp in folder.parent.glob("built-*")), folder.name)


def text_ways(model_path, docs_path, names, before_folder, prefix):
    """{way: function that runs it once} for the ways `names` on docs_path;
    prefix names the output folders of this text."""
    program, env = before_command(before_folder) if before_folder else (None, None)
    text = docs_path.read_text(encoding="utf-8")
    cores = every_core()
    ways = {"user": lambda: user_loop(model_path, docs_path),
            "lean": lambda: lean_loop(model_path, docs_path),
            "encode": lambda: encode_loop(model_path, text),
            "partition-1": lambda: in_process(model_path, docs_path, 1, f"{prefix}out-partition-1"),
            "partition-all": lambda: in_process(model_path, docs_path, cores, f"{prefix}out-partition-all"),
            "command-1": lambda: command(model_path, docs_path, f"{prefix}out-command-1", ["--threads", "1"]),
            "command-all": lambda: command(model_path, docs_path, f"{prefix}out-command-all",
                                           ["--threads", str(cores)]),
            "dask": lambda: on_dask(DASK_WORKERS, model_path, docs_path),
            "before": lambda: command(model_path, docs_path, f"{prefix}out-before",
                                      ["--workers", str(BEFORE_WORKERS)], program, env)}
    return {name: ways[name] for name in names if name != "before" or before_folder}


def run(corpora, size_mb, unlearnt_mb, runs, before_folder=None):
    """Each way `runs` times, in turns, on the documents and then on the
    unlearnt text: (meta, {text: {way: [result of each run]}})."""
    meta = run_meta()
    FOLDER.mkdir(parents=True, exist_ok=True)
    build_corpora(corpora, [TRAIN_MB, CORPUS_MB])
    en_corpus = english_and_multilingual(corpora, FOLDER, EN_TRAIN_MB, 0)[0]
    # Every way restores its model from these files, so every way starts with
    # an empty word cache, as each worker does.
    texts = {"documents": (runner.trained(corpus(TRAIN_MB), "varnok_api", VOCAB, FOLDER / f"model-{VOCAB}.json"),
                           documents_file(size_mb, CORPUS_MB, DOC_CHARS), DOCUMENT_WAYS),
             "unlearnt": (runner.trained(en_corpus, "varnok_api", VOCAB, FOLDER / f"model-en-{VOCAB}.json"),
                          unlearnt_file(corpora, unlearnt_mb, DOC_CHARS), UNLEARNT_WAYS)}
    before_folder = Path(before_folder).resolve() if before_folder else None
    ways = {name: text_ways(model, path, names, before_folder, f"{name}-" if name != "documents" else "")
            for name, (model, path, names) in texts.items()}
    results = {name: {way: [] for way in text} for name, text in ways.items()}
    same = {"documents": [], "unlearnt": []}
    for i in range(runs):
        for name, text in ways.items():
            print(f"run {i + 1}, {name}:", end="", flush=True)
            for way, measure in text.items():
                result = measure()
                results[name][way].append(result)
                print(f" {way} {result['seconds']:.2f} s", end="", flush=True)
            print()
        # Every output of the tool against the loop's, and the tokens that
        # each way counted against the partition routine's.
        tokens = {r[-1]["tokens"] for r in results["documents"].values() if "tokens" in r[-1]}
        tool_outs = [FOLDER / f"out-{way}" for way in ("partition-1", "partition-all", "command-1", "command-all",
                                                         "dask", "before") if way in ways["documents"]]
        same["documents"].append(len(tokens) == 1 and all(same_files(FOLDER / "out-user", out) for out in tool_outs))
        same["unlearnt"].append(all(same_arrays(FOLDER / "out-lean", FOLDER / f"unlearnt-out-{way}")
                                    for way in ("command-1", "command-all", "before") if way in ways["unlearnt"]))
        if not all(same[name][-1] for name in same):
            print("the ways did not write the same ids:",
                  ", ".join(name for name in same if not same[name][-1]), flush=True)
    meta["load"].append(os.getloadavg()[0])
    meta["texts"] = {}
    for name, (model, path, _) in texts.items():
        with open(path, "rb") as f:
            lines = sum(block.count(b"\n") for block in iter(lambda: f.read(1 << 20), b""))
        counted = next(r[-1]["tokens"] for r in results[name].values() if "tokens" in r[-1])
        meta["texts"][name] = {"documents": lines, "bytes": path.stat().st_size, "tokens": counted,
                               "file": path.name, "partitions": len(dataset.plan([path])),
                               "same_ids": "yes" if all(same[name]) else "NO"}
    meta.update(runs=runs, doc_chars=DOC_CHARS, corpus_mb=CORPUS_MB, train_mb=TRAIN_MB, en_train_mb=EN_TRAIN_MB,
                vocab=VOCAB, cores=every_core(), dask_workers=DASK_WORKERS, before_workers=BEFORE_WORKERS,
                before_module=str(before_folder) if before_folder else None,
                before_commit=before_commit(before_folder) if before_folder else None)
    return meta, results
