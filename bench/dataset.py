"""Encoding a dataset on Dask (`varnok encode-dataset`) against what a user
writes first: a loop in one process that encodes each document and writes
the same files.

The 100 MB corpus that bench.py builds from the shared corpora is cut into
documents of 1,000 characters (line ends turned into spaces), one a line,
and repeated as needed for --size MB (default 400, so that the fixed costs
of a cluster do not hide its steady rate). The model has 32,000 tokens
learnt from the 25 MB corpus (kept in bench/work/dataset for the next run).
Every way starts from a model restored from that file, so every way starts
with an empty word cache, as each worker does. In turns, --runs times:
- the user's loop, the baseline: for each partition of the tool's plan,
  read its lines, encode each document, and write the ids (np.uint16) and
  the offsets (np.int64) with np.save, as the tool does; its files are
  checked to be the tool's, byte for byte;
- the encode loop, for reference: `for doc in docs: model.encode(doc)` over
  the documents held in memory as new str objects (encode keeps a str's
  UTF-8 form in it, so str objects encoded before would be faster), with
  no reading and no files;
- two encode loops at once, in two processes, each over half the
  documents: the speed-up that two cores give the loop itself at the time,
  with no Dask and no files;
- in one process: the tool's own partition routine (encode_partition) called
  for each partition in turn, reading the input and writing the same .npy
  files as the tool, without Dask;
- the tool on Dask, on the LocalCluster it starts without --scheduler, of 1
  and then of 2 workers, started before the clock runs and timed apart:
  connecting, loading and shipping the model, reading, encoding, writing the
  .npy files and the manifest are timed. Dask's task stream tells when each
  task ran, which splits the run into what comes before the first task, the
  tasks, the gaps between them and what comes after the last;
- the command as a user runs it from a shell, with --workers 2: the time
  to start Python, import Dask and start the local cluster included.
The best run of each way by wall time is kept, the one least slowed by other
work on a shared machine. Writes --out (default bench/dataset.md).

    python bench/dataset.py [--corpora DIR] [--size MB] [--runs N] [--out FILE]
"""

import argparse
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
import types
from pathlib import Path

import numpy as np
import varnok_api
from distributed import Client, get_task_stream
from varnok_tools import dataset, load_model, save_model

import bench

BENCH = Path(__file__).resolve().parent
VARNOK = Path(sys.executable).parent / "varnok"
WORK = bench.WORK / "dataset"
CORPUS_MB = 100
SIZE_MB = 400
TRAIN_MB = 25
VOCAB = 32_000
DOC_CHARS = 1000
WORKERS = (1, 2)
COMMAND_WORKERS = 2
LOOPS = 2  # plain loops in parallel processes
MB = 1_000_000
SPEED_UP_TARGET = 1.7
OVERHEAD_TARGET = 10  # % of the plain loop's time per document


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    p.add_argument("--corpora", type=Path, default=BENCH.parent.parent / "shared" / "corpora",
                   help="folder of *.txt.xz sources")
    p.add_argument("--size", type=float, default=SIZE_MB, help="MB of documents to encode")
    p.add_argument("--runs", type=int, default=3, help="runs of each way")
    p.add_argument("--out", type=Path, default=BENCH / "dataset.md", help="the report")
    return p.parse_args()


def documents_file(size_mb):
    """size_mb MB of 1,000-character documents, one a line: those of the
    100 MB corpus, again from the start as often as needed."""
    path = bench.WORK / f"documents-{size_mb:g}MB.txt"  # removed with the corpora when they change

    def text():
        flat = bench.corpus(CORPUS_MB).read_text(encoding="utf-8").replace("\r", " ").replace("\n", " ")
        docs, size = [], 0
        while True:
            for start in range(0, len(flat), DOC_CHARS):
                doc = flat[start:start + DOC_CHARS]
                size += len(doc.encode("utf-8")) + 1
                if size > size_mb * MB:
                    return "".join(doc + "\n" for doc in docs)
                docs.append(doc)

    bench.write_once(path, text)
    return path


def model_file():
    path = WORK / f"model-{VOCAB}.json"
    corpus = bench.corpus(TRAIN_MB)
    if not path.exists() or path.stat().st_mtime < corpus.stat().st_mtime:
        model = varnok_api.BPE(VOCAB)
        model.train_fromfile(str(corpus), 0)
        save_model(model, path)
    return path


def clocks():
    return time.perf_counter(), time.process_time()


def since(start):
    now = clocks()
    return {"seconds": now[0] - start[0], "cpu": now[1] - start[1]}


def encode_loop(model_path, text):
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


def fresh_folder(name):
    out = WORK / name
    shutil.rmtree(out, ignore_errors=True)
    return out


def user_loop(model_path, docs_path):
    """What a user writes first: the same files, one process, plain code."""
    out = fresh_folder("out-user")
    out.mkdir()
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
    model, out = load_model(model_path), fresh_folder("out-in-process")
    out.mkdir()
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


def report(args, meta, runs):
    """runs: way -> [result] for the loops, one process, each number of
    workers and the command. Returns the report's lines."""
    docs, size = meta["documents"], meta["bytes"] / MB
    best = {way: min(results, key=lambda r: r["seconds"]) for way, results in runs.items()}
    user = best["user"]
    with_start = {**best[2], "seconds": best[2]["seconds"] + best[2]["startup"]}
    labels = {"user": "**the user's loop: encode each document, write the same files (baseline)**",
              "encode": "the encode loop alone, no reading, no files (reference)",
              "loops": f"{LOOPS} encode loops at once, each over 1/{LOOPS} of the documents",
              "in-process": "the tool's partition routine in one process, no Dask",
              **{n: f"on Dask, {n} worker{'s' * (n > 1)}, cluster running" for n in WORKERS},
              "start": "on Dask, 2 workers, the cluster's start included",
              "command": f"`varnok encode-dataset --workers {COMMAND_WORKERS}` from a shell"}
    rows = [f"| {labels[way]} | {r['seconds']:.2f} | {r['cpu']:.2f} | {size / r['seconds']:.1f} | "
            f"{user['seconds'] / r['seconds']:.2f} | "
            + ", ".join(f"{x['seconds']:.2f}" for x in runs.get(way, [])) + " |"
            for way, r in [*best.items(), ("start", with_start)]]

    def per_doc(seconds):
        return f"{seconds / docs * 1e6:.1f} µs"

    def share(seconds, base):
        return f"{100 * seconds / base:.1f} %"

    phases = [f"| {n} | {best[n]['startup']:.2f} | {best[n]['before']:.2f} | {best[n]['load']:.2f} | "
              f"{best[n]['first_extra']:.2f} | "
              f"{best[n]['gaps']:.2f} | {best[n]['after']:.2f} | {best[n]['tasks']:.2f} | "
              f"{per_doc(best[n]['tasks'])} |" for n in WORKERS]
    one, encode = best[1], best["encode"]
    fixed = one["before"] + one["first_extra"] + one["gaps"] + one["after"]
    steady = one["seconds"] - fixed
    speed_up = user["seconds"] / with_start["seconds"]
    steady_overhead = 100 * (steady - user["seconds"]) / user["seconds"]
    m = meta["machine"]
    return [
        "# Benchmark: encoding a dataset on Dask\n",
        f"Generated by `{meta['command']}` on {meta['date']} from commit {meta['commit']}.\n",
        f"- Machine: {m['cores']} cores, {m['memory_gib']} GiB, {m['cpu']}; {m['system']}; "
        f"Python {m['python']}. Load average (1 min) at the start and the end: "
        + " and ".join(f"{x:.2f}" for x in meta["load"]) + "; other work on the machine slows the runs.",
        f"- Documents: {docs:,} of {DOC_CHARS:,} characters (the last may be shorter), {size:.1f} MB "
        f"of UTF-8: `corpus-{CORPUS_MB}MB.txt` (built by `bench.py` from the shared corpora) with its "
        "line ends turned into spaces, one document a line, from its start again as often as needed.",
        f"- Model: {VOCAB:,} tokens learnt from `corpus-{TRAIN_MB}MB.txt`, restored from its file "
        f"for every run of every way (an empty word cache each time); {meta['tokens']:,} tokens in "
        f"all, the same from every way. The tool cut the input into {meta['partitions']} partitions. "
        f"The user's loop wrote the same files as the tool, byte for byte: {meta['same_files']}.",
        "- The user's loop, the baseline: what a user writes first, in one process: for each partition "
        "of the tool's plan, read its lines, `ids.extend(model.encode(doc))` for each, then `np.save` "
        "the ids as `uint16` and the offsets as `int64`. The encode loop: `for doc in docs: "
        f"model.encode(doc)` over the documents held in memory; {LOOPS} encode loops: the same in "
        f"{LOOPS} processes at once, each over its share, timed from the moment all are ready to the "
        "end of the last (what the cores give at the time, without Dask or files). One process: the "
        "tool's `encode_partition` for each partition in turn, without Dask. Dask: the tool "
        "(`varnok_tools.dataset.encode_dataset`) with `--scheduler` on the `LocalCluster` that it "
        "starts without one (one-thread worker processes), started before the clock runs and timed "
        "apart; its time covers connecting, loading and shipping the model, reading, encoding, "
        "writing the files and the manifest, and its CPU time adds the workers' to that of the "
        "benchmark's process, which holds the client and the scheduler. The command: `varnok "
        f"encode-dataset ... --workers {COMMAND_WORKERS}` in a new process, which starts Python, "
        "imports Dask and starts its own local cluster before it encodes.",
        f"- Best of {args.runs} runs by wall time, taken in turns; every run's time in the last column.\n",
        "| way | time s | CPU s | MB/s | speed-up over the user's loop | runs, s |",
        "|---|---|---|---|---|---|",
        *rows,
        "",
        "Where the Dask runs' time goes, from Dask's task stream (seconds; the phases of the best run):",
        "starting the cluster (before the clock); from the start of the command to the first task "
        "(loading and digesting the model, timed on its own too, connecting, shipping the model and "
        "building it in each worker, submitting); the first task of each worker beyond the median "
        "task (first use of the model and of the worker's memory); a worker's idle time between its "
        "tasks; from the end of the last task to the end of the command (gathering, counting, the "
        "manifest); and the tasks themselves, in all and per document.\n",
        "| workers | cluster start | before the first task | of which loading the model | first task's extra "
        "| gaps | after the last task | tasks | tasks per document |",
        "|---|---|---|---|---|---|---|---|---|",
        *phases,
        "",
        f"Per document (the user's loop: {per_doc(user['seconds'])} per document; the encode loop: "
        f"{per_doc(encode['seconds'])}):",
        f"- writing the dataset the user's way, the user's loop less the encode loop in CPU time: "
        f"{per_doc(user['cpu'] - encode['cpu'])}, {share(user['cpu'] - encode['cpu'], encode['cpu'])} "
        "of the encode loop;",
        f"- the tool's partition routine against the user's loop, in CPU time: "
        f"{per_doc(best['in-process']['cpu'] - user['cpu'])}, "
        f"{share(best['in-process']['cpu'] - user['cpu'], user['cpu'])};",
        f"- the Dask run with 1 worker less its fixed costs ({fixed:.2f} s: before the first task, the "
        f"first task's extra, the gaps, after the last task) against the user's loop, in wall time: "
        f"{per_doc(steady - user['seconds'])}, **{steady_overhead:.1f} %**;",
        f"- all in, fixed costs spread over these {docs:,} documents: "
        f"{per_doc(one['seconds'] - user['seconds'])}, "
        f"{share(one['seconds'] - user['seconds'], user['seconds'])} in wall time, "
        f"{share(one['cpu'] - user['cpu'], user['cpu'])} in CPU time.",
        "",
        "Targets, and the figure each is judged on:",
        f"- Speed-up with 2 workers over the user's loop: **{speed_up:.2f}×** (target: at least "
        f"{SPEED_UP_TARGET}×): " + ("met" if speed_up >= SPEED_UP_TARGET else "not met") + ". Judged on "
        "wall time, the only figure that shows two cores at work, of the whole run with the start of "
        f"its local cluster ({user['seconds'] / best[2]['seconds']:.2f}× on a running cluster, "
        f"{user['seconds'] / best['command']['seconds']:.2f}× for the command, which starts Python and "
        f"imports Dask too). Two encode loops at once reached "
        f"{encode['seconds'] / best['loops']['seconds']:.2f}× the encode loop in the same runs.",
        f"- Per-document overhead: **{steady_overhead:.1f} %** (target: under {OVERHEAD_TARGET} %): "
        + ("met" if steady_overhead < OVERHEAD_TARGET else "not met") + ". Judged on the steady figure, "
        "the Dask run with 1 worker less its fixed costs against the user's loop: fixed costs come once "
        "per run, not per document, and are shown apart above. It is a wall-time figure (the task "
        "stream has no CPU time per task); with 1 worker on 2 cores the tasks ran on a core of their own.",
        "",
    ]


def main():
    args = parse_args()
    WORK.mkdir(parents=True, exist_ok=True)
    load = [os.getloadavg()[0]]
    bench.build_corpora(types.SimpleNamespace(corpora=args.corpora, sizes=[TRAIN_MB, CORPUS_MB], enc_sizes=[],
                                              cjk_sizes=[]))
    docs_path, model_path = documents_file(args.size), model_file()
    text = docs_path.read_text(encoding="utf-8")

    runs = {way: [] for way in ("user", "encode", "loops", "in-process", *WORKERS, "command")}
    same = []
    for run in range(args.runs):
        print(f"run {run + 1}:", end="", flush=True)
        for way in runs:
            if way == "user":
                result = user_loop(model_path, docs_path)
            elif way == "encode":
                result = encode_loop(model_path, text)
            elif way == "loops":
                result = parallel_loops(model_path, docs_path, LOOPS)
            elif way == "in-process":
                result = tokens = in_process(model_path, docs_path)
            elif way == "command":
                result = command(COMMAND_WORKERS, model_path, docs_path)
            else:
                result = on_dask(way, model_path, docs_path)
                if result["tokens"] != tokens["tokens"]:
                    sys.exit(f"the tool wrote {result['tokens']} tokens, the one-process run {tokens['tokens']}")
            runs[way].append(result)
            print(f" {way} {result['seconds']:.2f} s", end="", flush=True)
        print()
        same.append(same_files(WORK / "out-user", WORK / "out-2") and same_files(WORK / "out-user", WORK / "out-command"))
    load.append(os.getloadavg()[0])
    meta = {"command": " ".join(["python", *sys.argv]), "date": time.strftime("%Y-%m-%d %H:%M %Z"),
            "commit": bench.git_commit(), "machine": bench.machine(), "load": load,
            "documents": text.count("\n"), "bytes": docs_path.stat().st_size, "tokens": tokens["tokens"],
            "partitions": runs[1][0]["partitions"], "same_files": "yes" if all(same) else "NO"}
    lines = report(args, meta, runs)
    args.out.write_text("\n".join(lines), encoding="utf-8")
    print(*(line for line in lines if line.startswith(("| ", "- Speed-up", "- Per-document"))), sep="\n")
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
