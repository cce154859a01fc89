"""Encoding a dataset on Dask (examples/encode_dataset.py) against a plain
loop in one process.

The 100 MB corpus that bench.py builds from the shared corpora is cut into
documents of 1,000 characters (line ends turned into spaces), one a line;
the first --size MB of them are encoded. The model has 32,000 tokens learnt
from the 25 MB corpus (kept in bench/work/dataset for the next run). Then,
in turns, --runs times:
- the loop: model.encode(document) for every document, in this process;
- the tool, on the LocalCluster it starts without --scheduler, of 1 and
  then of 2 workers, started here before the clock runs: connecting,
  shipping the model, reading, encoding, writing the .npy files and the
  manifest are timed.
The best time of each is kept, the one least slowed by other work on a
shared machine. Writes --out (default bench/dataset.md).

    python bench/dataset.py [--corpora DIR] [--size MB] [--runs N] [--out FILE]
"""

import argparse
import contextlib
import io
import json
import os
import shutil
import sys
import time
import types
from pathlib import Path

import varnok_api
from distributed import Client

import bench

BENCH = Path(__file__).resolve().parent
# Before any cluster starts: its workers import the tool by name too.
sys.path.insert(0, str(BENCH.parent / "examples"))
import encode_dataset  # noqa: E402
from recipes import model_state  # noqa: E402

WORK = bench.WORK / "dataset"
CORPUS_MB = 100
TRAIN_MB = 25
VOCAB = 32_000
DOC_CHARS = 1000
WORKERS = (1, 2)
MB = 1_000_000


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
    if not path.exists():
        model = varnok_api.BPE(VOCAB)
        model.train_fromfile(str(bench.corpus(TRAIN_MB)), 0)
        path.write_text(json.dumps(model_state(model)), encoding="utf-8")  # as the README saves it
    return path


def loop(model, docs):
    """(seconds, CPU seconds, tokens)."""
    start, cpu = time.perf_counter(), time.process_time()
    tokens = 0
    for doc in docs:
        tokens += len(model.encode(doc))
    return time.perf_counter() - start, time.process_time() - cpu, tokens


def tool(workers, model_path, docs_path):
    """(seconds, CPU seconds of this process, which holds the scheduler, and
    of the workers, tokens, partitions, seconds to start the cluster)."""
    out = WORK / f"out-{workers}"
    shutil.rmtree(out, ignore_errors=True)
    start = time.perf_counter()
    with encode_dataset.local_cluster(workers) as cluster, Client(cluster) as client:
        started = time.perf_counter() - start

        def cpu():
            return time.process_time() + sum(client.run(time.process_time).values())

        start, cpu_start = time.perf_counter(), cpu()
        with contextlib.redirect_stdout(io.StringIO()):
            encode_dataset.main([str(model_path), str(docs_path), "--out", str(out),
                                 "--scheduler", cluster.scheduler_address])
        seconds, cpu_seconds = time.perf_counter() - start, cpu() - cpu_start
    manifest = json.loads((out / "manifest.json").read_text())
    return seconds, cpu_seconds, manifest["tokens"], len(manifest["partitions"]), started


def report(args, meta, runs):
    """runs: way -> [(seconds, CPU seconds)] for the loop and each number of workers."""
    docs, size = meta["documents"], meta["bytes"] / MB
    best = {way: min(times) for way, times in runs.items()}  # by wall time
    base, base_cpu = best["loop"]
    rows = [f"| {label} | {best[way][0]:.2f} | {size / best[way][0]:.2f} | {base / best[way][0]:.2f} | "
            f"{best[way][1]:.2f} | " + ", ".join(f"{t:.2f}" for t, _ in runs[way]) + " |"
            for way, label in [("loop", "plain loop, one process"),
                               *((n, f"encode_dataset.py, {n} worker{'s' * (n > 1)}") for n in WORKERS)]]

    def overhead(key, what):
        extra = (best[1][key] - best["loop"][key]) / docs
        return (f"{what}: ({best[1][key]:.2f} s − {best['loop'][key]:.2f} s) / {docs:,} = "
                f"**{extra * 1e6:.1f} µs**, {100 * extra * docs / best['loop'][key]:.1f} % of the loop's "
                f"{best['loop'][key] / docs * 1e6:.0f} µs per document")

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
        f"- Model: {VOCAB:,} tokens learnt from `corpus-{TRAIN_MB}MB.txt`; {meta['tokens']:,} tokens "
        f"in all, the same from every way. The tool cut the input into {meta['partitions']} partitions.",
        "- The loop calls `model.encode(document)` for every document in one process. The tool "
        "(`examples/encode_dataset.py --scheduler ...`) runs on the `LocalCluster` that it starts "
        "without `--scheduler` (one-thread worker processes), started before the clock runs (starting "
        f"one with 2 workers took {meta['startup']:.1f} s); its time covers connecting, shipping the "
        "model, reading, encoding, "
        "writing the `.npy` files and the manifest. Its CPU time adds the workers' to that of the "
        "benchmark's process, which holds the client and the scheduler.",
        f"- Best of {args.runs} runs by wall time, taken in turns; every run's time in the last column.\n",
        "| way | time s | MB/s | speed-up over the loop | CPU s | runs, s |",
        "|---|---|---|---|---|---|",
        *rows,
        "",
        f"Speed-up with 2 workers: **{base / best[2][0]:.2f}×** (target: at least 1.7×).",
        "",
        "Overhead per document of the tool with 1 worker (target: under 10 %):",
        f"- {overhead(0, 'wall time')};",
        f"- {overhead(1, 'CPU time, less disturbed by other work on the machine')}.",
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
    model = encode_dataset.build_model(encode_dataset.load_model(model_path)[0])
    docs = docs_path.read_text(encoding="utf-8").split("\n")[:-1]

    runs = {way: [] for way in ("loop", *WORKERS)}
    for run in range(args.runs):
        seconds, cpu, tokens = loop(model, docs)
        runs["loop"].append((seconds, cpu))
        print(f"run {run + 1}: loop {seconds:.2f} s", end="", flush=True)
        for workers in WORKERS:
            seconds, cpu, tool_tokens, partitions, startup = tool(workers, model_path, docs_path)
            if tool_tokens != tokens:
                sys.exit(f"the tool wrote {tool_tokens} tokens, the loop counted {tokens}")
            runs[workers].append((seconds, cpu))
            print(f", {workers} worker(s) {seconds:.2f} s", end="", flush=True)
        print()
    load.append(os.getloadavg()[0])
    meta = {"command": " ".join(["python", *sys.argv]), "date": time.strftime("%Y-%m-%d %H:%M %Z"),
            "commit": bench.git_commit(), "machine": bench.machine(), "load": load, "documents": len(docs),
            "bytes": docs_path.stat().st_size, "tokens": tokens, "partitions": partitions, "startup": startup}
    report(args, meta, runs)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
