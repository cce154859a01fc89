# Encoding a dataset on Dask (`varnok encode-dataset`) against what a user
# writes first: a loop in one process that encodes each document and writes
# the same files; with the bare encode loop, two of them at once, the tool's
# partition routine in one process, the tool on 1 and 2 Dask workers and the
# command from a shell (the report writer says how each is run). Runs in the
# module's own environment, which has Dask.
import contextlib
import io
import json
import multiprocessing
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
from distributed import Client, get_task_stream
from varnok_tools import dataset, load_model

import runner
from common import WORK, build_corpora, corpus, documents_file, run_meta

VARNOK = Path(sys.executable).parent / "varnok"
FOLDER = WORK / "dataset"
# The documents come from the CORPUS_MB corpus, the model is learnt from the
# TRAIN_MB one.
CORPUS_MB = 100
TRAIN_MB = 25
VOCAB = 32_000
DOC_CHARS = 1000
WORKERS = (1, 2)
COMMAND_WORKERS = 2
LOOPS = 2  # plain loops in parallel processes
WAYS = ("user", "encode", "loops", "in-process", *WORKERS, "command")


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


def loop_share(model_path, docs_path, share, shares, ready, results):
    """The plain loop over consecutive share `share` of `shares` of the
    documents, in a process of its own, once every process is ready."""
    docs = docs_path.read_text(encoding="utf-8").split("\n")[:-1]
    model, docs = load_model(model_path), docs[share * len(docs) // shares:(share + 1) * len(docs) // shares]
    ready.wait()
    start = clocks()
    for doc in docs:
        model.encode(doc)
    results.put(since(start))


def parallel_loops(model_path, docs_path, processes):
    spawn = multiprocessing.get_context("spawn")
    ready, results = spawn.Barrier(processes + 1), spawn.Queue()
    shares = [spawn.Process(target=loop_share, args=(model_path, docs_path, share, processes, ready, results))
              for share in range(processes)]
    for process in shares:
        process.start()
    ready.wait()
    start = time.perf_counter()
    cpu = sum(results.get()["cpu"] for _ in shares)
    seconds = time.perf_counter() - start
    for process in shares:
        process.join()
    return {"seconds": seconds, "cpu": cpu}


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


def in_process(model_path, docs_path):
    model, out = load_model(model_path), fresh_folder("out-in-process", make=True)
    partitions = dataset.plan([docs_path])
    start = clocks()
    counts = [dataset.encode_partition(model, docs_path, p, None, out) for p in partitions]
    return {**since(start), "tokens": sum(tokens for _, tokens in counts)}


def same_files(a, b):
    """Whether the folders a and b hold the same part files, byte for byte."""
    names = sorted(p.name for p in a.glob("part-*"))
    return names == sorted(p.name for p in b.glob("part-*")) and \
        all((a / name).read_bytes() == (b / name).read_bytes() for name in names)


def on_dask(workers, model_path, docs_path):
    """The run's wall and CPU time (this process, which holds the client and
    the scheduler, and the workers), its tokens, and its phases from the task
    stream."""
    out = fresh_folder(f"out-{workers}")
    begin = time.perf_counter()
    with dataset.local_cluster(workers) as cluster, Client(cluster) as client:
        startup = time.perf_counter() - begin

        def cpu():
            return time.process_time() + sum(client.run(time.process_time).values())

        # What main does first, timed on its own: reading, parsing and digesting the model.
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
    return {"seconds": seconds, "cpu": cpu_seconds, "tokens": manifest["tokens"],
            "partitions": len(manifest["partitions"]), "startup": startup,
            "load": load, "before": tasks[0][0] - first, "after": last - max(stop for _, stop, _ in tasks),
            "tasks": sum(durations), "first_extra": statistics.mean(firsts.values()) - typical,
            "gaps": statistics.mean(spans[w] - busy[w] for w in firsts)}


def command(workers, model_path, docs_path):
    """The tool run as a command; its CPU time is that of its process and of
    the worker processes it started, all waited for."""
    out = fresh_folder("out-command")

    def children_cpu():
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        return usage.ru_utime + usage.ru_stime

    cpu_start, start = children_cpu(), time.perf_counter()
    subprocess.run([VARNOK, "encode-dataset", model_path, docs_path, "--out", out, "--workers", str(workers)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return {"seconds": time.perf_counter() - start, "cpu": children_cpu() - cpu_start}


def run(corpora, size_mb, runs):
    """Each way `runs` times, in turns: (meta, {way: [result of each run]})."""
    meta = run_meta()
    FOLDER.mkdir(parents=True, exist_ok=True)
    build_corpora(corpora, [TRAIN_MB, CORPUS_MB])
    docs_path = documents_file(size_mb, CORPUS_MB, DOC_CHARS)
    # Every way restores the model from this file, so every way starts with
    # an empty word cache, as each worker does.
    model_path = runner.trained(corpus(TRAIN_MB), "varnok_api", VOCAB, FOLDER / f"model-{VOCAB}.json")
    text = docs_path.read_text(encoding="utf-8")
    ways = {"user": lambda: user_loop(model_path, docs_path),
            "encode": lambda: encode_loop(model_path, text),
            "loops": lambda: parallel_loops(model_path, docs_path, LOOPS),
            "in-process": lambda: in_process(model_path, docs_path),
            **{n: (lambda n=n: on_dask(n, model_path, docs_path)) for n in WORKERS},
            "command": lambda: command(COMMAND_WORKERS, model_path, docs_path)}
    results = {way: [] for way in WAYS}
    same = []
    for i in range(runs):
        print(f"run {i + 1}:", end="", flush=True)
        for way in WAYS:
            result = ways[way]()
            if way in WORKERS and result["tokens"] != results["in-process"][-1]["tokens"]:
                sys.exit(f"the tool wrote {result['tokens']} tokens, the one-process run "
                         f"{results['in-process'][-1]['tokens']}")
            results[way].append(result)
            print(f" {way} {result['seconds']:.2f} s", end="", flush=True)
        print()
        same.append(same_files(FOLDER / "out-user", FOLDER / "out-2")
                    and same_files(FOLDER / "out-user", FOLDER / "out-command"))
    meta["load"].append(os.getloadavg()[0])
    meta.update(documents=text.count("\n"), bytes=docs_path.stat().st_size, tokens=results["in-process"][-1]["tokens"],
                partitions=results[1][0]["partitions"], same_files="yes" if all(same) else "NO", runs=runs,
                doc_chars=DOC_CHARS, corpus_mb=CORPUS_MB, train_mb=TRAIN_MB, vocab=VOCAB, loops=LOOPS,
                workers=WORKERS, command_workers=COMMAND_WORKERS)
    return meta, results
