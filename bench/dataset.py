"""Encoding a dataset on Dask (examples/encode_dataset.py) against the same
work in one process.

The 100 MB corpus that bench.py builds from the shared corpora is cut into
documents of 1,000 characters (line ends turned into spaces), one a line;
the first --size MB of them are encoded. The model has 32,000 tokens learnt
from the 25 MB corpus (kept in bench/work/dataset for the next run). Every
way starts from a model restored from that file, so every way starts with an
empty word cache, as each worker does. In turns, --runs times:
- the plain loop: `for doc in docs: model.encode(doc)` over the documents
  held in memory as new str objects (encode keeps a str's UTF-8 form in it,
  so str objects encoded before would be faster);
- two plain loops at once, in two processes, each over half the documents:
  the speed-up that two cores give the loop itself at the time, with no
  Dask and no files;
- in one process: the tool's own partition routine (encode_partition) called
  for each partition in turn, reading the input and writing the same .npy
  files as the tool, without Dask;
- the tool on Dask, on the LocalCluster it starts without --scheduler, of 1
  and then of 2 workers, started before the clock runs: connecting, loading
  and shipping the model, reading, encoding, writing the .npy files and the
  manifest are timed. Dask's task stream tells when each task ran, which
  splits the run into what comes before the first task, the tasks, the gaps
  between them and what comes after the last;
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

import varnok_api
from distributed import Client, get_task_stream

import bench

BENCH = Path(__file__).resolve().parent
# Before any cluster starts: its workers import the tool by name too.
sys.path.insert(0, str(BENCH.parent / "examples"))
import encode_dataset  # noqa: E402
from recipes import model_from_state, model_state  # noqa: E402

TOOL = BENCH.parent / "examples" / "encode_dataset.py"
WORK = bench.WORK / "dataset"
CORPUS_MB = 100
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
    p.add_argument("--size", type=float, default=CORPUS_MB, help="MB of documents to encode")
    p.add_argument("--runs", type=int, default=3, help="runs of each way")
    p.add_argument("--out", type=Path, default=BENCH / "dataset.md", help="the report")
    return p.parse_args()


def documents_file(size_mb):
    """The first size_mb MB of 1,000-character documents, one a line."""
    path = bench.WORK / f"documents-{size_mb:g}MB.txt"  # removed with the corpora when they change

    def text():
        flat = bench.corpus(CORPUS_MB).read_text(encoding="utf-8").replace("\r", " ").replace("\n", " ")
        docs, size = [], 0
        for start in range(0, len(flat), DOC_CHARS):
            doc = flat[start:start + DOC_CHARS]
            size += len(doc.encode("utf-8")) + 1
            if size > size_mb * MB:
                break
            docs.append(doc)
        return "".join(doc + "\n" for doc in docs)

    bench.write_once(path, text)
    return path


def model_file():
    path = WORK / f"model-{VOCAB}.json"
    corpus = bench.corpus(TRAIN_MB)
    if not path.exists() or path.stat().st_mtime < corpus.stat().st_mtime:
        model = varnok_api.BPE(VOCAB)
        model.train_fromfile(str(corpus), 0)
        path.write_text(json.dumps(model_state(model)), encoding="utf-8")  # as the README saves it
    return path


def restored(model_path):
    return model_from_state(encode_dataset.load_model(model_path)[0])


def clocks():
    return time.perf_counter(), time.process_time()


def since(start):
    now = clocks()
    return {"seconds": now[0] - start[0], "cpu": now[1] - start[1]}


def plain_loop(model_path, text):
    model, docs = restored(model_path), text.split("\n")[:-1]
    start = clocks()
    for doc in docs:
        model.encode(doc)
    return since(start)


def loop_share(model_path, docs_path, share, shares, ready, results):
    """The plain loop over consecutive share `share` of `shares` of the
    documents, in a process of its own, once every process is ready."""
    docs = docs_path.read_text(encoding="utf-8").split("\n")[:-1]
    model, docs = restored(model_path), docs[share * len(docs) // shares:(share + 1) * len(docs) // shares]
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


def in_process(model_path, docs_path):
    model, out = restored(model_path), fresh_folder("out-in-process")
    out.mkdir()
    partitions = encode_dataset.plan([docs_path])
    start = clocks()
    counts = [encode_dataset.encode_partition(model, docs_path, p, None, out) for p in partitions]
    return {**since(start), "tokens": sum(tokens for _, tokens in counts)}


def on_dask(workers, model_path, docs_path):
    """The run's wall and CPU time (this process, which holds the client and
    the scheduler, and the workers), its tokens, and its phases from the task
    stream."""
    out = fresh_folder(f"out-{workers}")
    begin = time.perf_counter()
    with encode_dataset.local_cluster(workers) as cluster, Client(cluster) as client:
        startup = time.perf_counter() - begin

        def cpu():
            return time.process_time() + sum(client.run(time.process_time).values())

        # What main does first, timed on its own: reading, parsing and digesting the model.
        load_start = time.perf_counter()
        encode_dataset.load_model(model_path)
        load = time.perf_counter() - load_start
        cpu_start = cpu()
        with get_task_stream(client) as stream, contextlib.redirect_stdout(io.StringIO()):
            # The task stream's times are the workers' time.time().
            first, start = time.time(), time.perf_counter()
            encode_dataset.main([str(model_path), str(docs_path), "--out", str(out),
                                 "--scheduler", cluster.scheduler_address])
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
    subprocess.run([sys.executable, str(TOOL), str(model_path), str(docs_path), "--out", str(out),
                    "--workers", str(workers)], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return {"seconds": time.perf_counter() - start, "cpu": children_cpu() - cpu_start}


def report(args, meta, runs):
    """runs: way -> [result] for the loop, one process and each number of workers."""
    docs, size = meta["documents"], meta["bytes"] / MB
    best = {way: min(results, key=lambda r: r["seconds"]) for way, results in runs.items()}
    loop = best["loop"]
    labels = {"loop": "plain loop", "loops": f"{LOOPS} plain loops at once, each over 1/{LOOPS} of the documents",
              "in-process": "the tool's partition routine in one process, no Dask",
              **{n: f"encode_dataset.py on Dask, {n} worker{'s' * (n > 1)}" for n in WORKERS},
              "command": f"the command from a shell, `--workers {COMMAND_WORKERS}`"}
    rows = [f"| {labels[way]} | {r['seconds']:.2f} | {r['cpu']:.2f} | {size / r['seconds']:.1f} | "
            f"{loop['seconds'] / r['seconds']:.2f} | "
            + ", ".join(f"{x['seconds']:.2f}" for x in runs[way]) + " |" for way, r in best.items()]

    def per_doc(seconds):
        return f"{seconds / docs * 1e6:.1f} µs"

    def share(seconds, base):
        return f"{100 * seconds / base:.1f} %"

    phases = [f"| {n} | {best[n]['startup']:.2f} | {best[n]['before']:.2f} | {best[n]['load']:.2f} | "
              f"{best[n]['first_extra']:.2f} | "
              f"{best[n]['gaps']:.2f} | {best[n]['after']:.2f} | {best[n]['tasks']:.2f} | "
              f"{per_doc(best[n]['tasks'])} |" for n in WORKERS]
    one = best[1]
    fixed = one["before"] + one["first_extra"] + one["gaps"] + one["after"]
    steady = one["seconds"] - fixed
    writing = best["in-process"]["cpu"] - loop["cpu"]
    speed_up = loop["seconds"] / best[2]["seconds"]
    steady_overhead = 100 * (steady - loop["seconds"]) / loop["seconds"]
    m = meta["machine"]
    lines = [
        "# Benchmark: encoding a dataset on Dask\n",
        f"Generated by `{meta['command']}` on {meta['date']} from commit {meta['commit']}.\n",
        f"- Machine: {m['cores']} cores, {m['memory_gib']} GiB, {m['cpu']}; {m['system']}; "
        f"Python {m['python']}. Load average (1 min) at the start and the end: "
        + " and ".join(f"{x:.2f}" for x in meta["load"]) + "; other work on the machine slows the runs.",
        f"- Documents: {docs:,} of {DOC_CHARS:,} characters (the last may be shorter), {size:.1f} MB "
        f"of UTF-8: the start of `corpus-{CORPUS_MB}MB.txt` (built by `bench.py` from the shared "
        "corpora) with its line ends turned into spaces, one document a line.",
        f"- Model: {VOCAB:,} tokens learnt from `corpus-{TRAIN_MB}MB.txt`, restored from its file "
        f"for every run of every way (an empty word cache each time); {meta['tokens']:,} tokens in "
        f"all, the same from every way. The tool cut the input into {meta['partitions']} partitions.",
        "- Plain loop: `for doc in docs: model.encode(doc)` over the documents held in memory; "
        f"{LOOPS} plain loops: the same in {LOOPS} processes at once, each over its share of the documents, "
        "timed from the moment all are ready to the end of the last (what the cores give at the time, "
        "without Dask or files). One process: the tool's `encode_partition` for each partition in turn, "
        "reading the input and writing the same `.npy` files, without Dask. Dask: "
        "`examples/encode_dataset.py --scheduler ...` on the `LocalCluster` that it starts without "
        "`--scheduler` (one-thread worker processes), "
        "started before the clock runs; its time covers connecting, loading and shipping the model, "
        "reading, encoding, writing the files and the manifest, and its CPU time adds the workers' to "
        "that of the benchmark's process, which holds the client and the scheduler. The command: "
        f"`python examples/encode_dataset.py ... --workers {COMMAND_WORKERS}` in a new process, which "
        "starts Python, imports Dask and starts its own local cluster before it encodes.",
        f"- Best of {args.runs} runs by wall time, taken in turns; every run's time in the last column.\n",
        "| way | time s | CPU s | MB/s | speed-up over the loop | runs, s |",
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
        "Per document (1 worker against the plain loop, "
        f"{per_doc(loop['seconds'])} per document):",
        f"- writing the dataset (reading, decoding, the 16-bit arrays, the files), the one-process run "
        f"less the loop in CPU time: {per_doc(writing)}, {share(writing, loop['cpu'])};",
        f"- distributing it, the Dask run with 1 worker less its fixed costs ({fixed:.2f} s: before the "
        f"first task, the first task's extra, the gaps, after the last task) less the one-process run, "
        f"in wall time: {per_doc(steady - best['in-process']['seconds'])}, "
        f"{share(steady - best['in-process']['seconds'], loop['seconds'])};",
        f"- both, the Dask run with 1 worker less its fixed costs against the loop, in wall time: "
        f"{per_doc(steady - loop['seconds'])}, **{steady_overhead:.1f} %**;",
        f"- all in, fixed costs spread over these {docs:,} documents: "
        f"{per_doc(one['seconds'] - loop['seconds'])}, {share(one['seconds'] - loop['seconds'], loop['seconds'])} "
        f"in wall time, {share(one['cpu'] - loop['cpu'], loop['cpu'])} in CPU time.",
        "",
        "Targets, and the figure each is judged on:",
        f"- Speed-up with 2 workers over the plain loop: **{speed_up:.2f}×** (target: at least "
        f"{SPEED_UP_TARGET}×): " + ("met" if speed_up >= SPEED_UP_TARGET else "not met") + ". Judged on "
        "wall time, the only figure that shows two cores at work, of the whole run as a user waits for it "
        "on a running cluster (fixed costs included, starting the cluster not). Two plain loops at once "
        f"reached {loop['seconds'] / best['loops']['seconds']:.2f}× in the same runs: no 2-worker run can "
        "beat that on this machine at that time.",
        f"- Per-document overhead: **{steady_overhead:.1f} %** (target: under {OVERHEAD_TARGET} %): "
        + ("met" if steady_overhead < OVERHEAD_TARGET else "not met") + ". Judged on the steady figure, "
        "the Dask run with 1 worker less its fixed costs against the plain loop: fixed costs come once per "
        "run, not per document, and are shown apart above; the plain loop is the single-process time the "
        "target names, so writing the dataset counts as overhead. It is a wall-time figure (the task "
        "stream has no CPU time per task); with 1 worker on 2 cores the tasks ran on a core of their own.",
        "",
    ]
    args.out.write_text("\n".join(lines), encoding="utf-8")


def main():
    args = parse_args()
    WORK.mkdir(parents=True, exist_ok=True)
    load = [os.getloadavg()[0]]
    bench.build_corpora(types.SimpleNamespace(corpora=args.corpora, sizes=[TRAIN_MB, CORPUS_MB], enc_sizes=[],
                                              cjk_sizes=[]))
    docs_path, model_path = documents_file(args.size), model_file()
    text = docs_path.read_text(encoding="utf-8")

    runs = {way: [] for way in ("loop", "loops", "in-process", *WORKERS, "command")}
    for run in range(args.runs):
        print(f"run {run + 1}:", end="", flush=True)
        for way in runs:
            if way == "loop":
                result = plain_loop(model_path, text)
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
    load.append(os.getloadavg()[0])
    meta = {"command": " ".join(["python", *sys.argv]), "date": time.strftime("%Y-%m-%d %H:%M %Z"),
            "commit": bench.git_commit(), "machine": bench.machine(), "load": load,
            "documents": text.count("\n"), "bytes": docs_path.stat().st_size, "tokens": tokens["tokens"],
            "partitions": runs[1][0]["partitions"]}
    report(args, meta, runs)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
