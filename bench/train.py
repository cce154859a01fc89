# Training, quality and encoding against the peers: builds the corpora, runs
# every measurement in a fresh process (runner.py) under a time limit and
# keeps the results in OUT/results.json as it goes; the report writer turns
# them into OUT/results.md and the plots.
#
# Time is the wall time of the measured call inside the child (training or
# encoding alone, without interpreter start-up, imports or saving); peak RSS
# is the child's ru_maxrss from os.wait4, so it covers the whole process.
import importlib.metadata
import importlib.util
import json
import multiprocessing
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import report
from common import (BENCH, CALL_CHARS, HELDOUT_MB, QUALITY_MB, WORK, build_corpora, cjk_corpus, corpus,
                    heldout, run_meta, write_large)

RUNNER = BENCH / "runner.py"
OURS = "varnok_api"
# Trainers: name -> (import name, distribution name). The module comes first;
# ratios are taken to it.
TRAINERS = {
    "varnok_api": ("varnok_api", "varnok_api"),
    "tokenizers": ("tokenizers", "tokenizers"),
    "sentencepiece": ("sentencepiece", "sentencepiece"),
    "youtokentome": ("youtokentome", "youtokentome"),
    "rustbpe": ("rustbpe", "rustbpe"),
    "bpeasy": ("bpeasy", "bpeasy"),
}
BYTE_LEVEL = ("rustbpe", "bpeasy")
OTHER_DISTRIBUTIONS = ("tiktoken", "matplotlib")
SMOKE = dict(runs=1, limit=120, enc_limit=60, sizes=[1], vocabs=[1000, 4000],
             scale_vocabs=[1000, 2000, 4000], enc_sizes=[1], cjk_sizes=[1], large_gb=0, cores_rounds=1)
# The module's own figures at an earlier commit, measured side by side with
# a later one (the file says which and how).
BASELINE = BENCH / "baseline.json"


def measure(task, limit, label, cores=None):
    """Runs one task in a fresh process, killed after `limit` seconds; on
    the first `cores` cores only (taskset) when given."""
    result_path = WORK / "result.json"
    result_path.unlink(missing_ok=True)
    log_path = WORK / "logs" / f"{label}.log"
    killed = threading.Event()

    def kill():
        killed.set()
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    with open(log_path, "w", encoding="utf-8") as log:
        start = time.perf_counter()
        pinned = ["taskset", "-c", f"0-{cores - 1}"] if cores else []
        proc = subprocess.Popen([*pinned, sys.executable, str(RUNNER), json.dumps(task), str(result_path)],
                                stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
        timer = threading.Timer(limit, kill)
        timer.start()
        _, status, usage = os.wait4(proc.pid, 0)
        timer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
    outcome = {"process_seconds": time.perf_counter() - start,
               "cpu_seconds": usage.ru_utime + usage.ru_stime, "rss_kb": usage.ru_maxrss}
    if killed.is_set():
        return {**outcome, "status": "timeout"}
    if proc.returncode != 0 or not result_path.exists():
        lines = [line for line in log_path.read_text(errors="replace").splitlines() if line.strip()]
        return {**outcome, "status": "error",
                "error": lines[-1] if lines else f"exit code {proc.returncode}"}
    return {**outcome, **json.loads(result_path.read_text()), "status": "ok"}


class Bench:
    def __init__(self, args):
        self.args = args
        self.results = {"train": [], "quality": [], "encode": []}

    def save(self):
        self.args.out.mkdir(parents=True, exist_ok=True)
        (self.args.out / "results.json").write_text(json.dumps(self.results, indent=1))

    def repeat(self, task, limit, label):
        """Up to `runs` measurements; a failed or timed-out run ends them."""
        runs = []
        for i in range(self.args.runs):
            run = measure(task, limit, label)
            runs.append(run)
            shown = f"{run['seconds']:.2f} s" if run["status"] == "ok" else run["status"]
            print(f"  {label} run {i + 1}: {shown}, {run['rss_kb'] / 1024:.0f} MB", flush=True)
            if run["status"] != "ok":
                break
        return runs

    def record(self, kind, record, task, limit, label, skipped=False):
        """Measures task (unless skipped) into record, which is kept and
        returned."""
        record["runs"] = [{"status": "skipped"}] if skipped else self.repeat(task, limit, label)
        self.results[kind].append(record)
        self.save()
        return record

    def train(self, tool, size, vocab, skipped=False, text="mixed"):
        """Training runs of one tool on the mixed or the CJK-heavy corpus of
        one size."""
        name = f"{tool}-{'' if text == 'mixed' else text + '-'}{size:g}MB-{vocab}"
        model = WORK / "models" / f"{name}.model"
        path = corpus(size) if text == "mixed" else cjk_corpus(size)
        task = {"op": "train", "tool": tool, "corpus": str(path), "vocab": vocab, "model": str(model)}
        return self.record("train", {"tool": tool, "size_mb": size, "vocab": vocab, "model": str(model),
                                     "text": text}, task, self.args.limit, f"train-{name}", skipped)

    def train_all(self, tools):
        """Every tool on every size and vocabulary; once a size runs over the
        limit, larger sizes of that tool and vocabulary are not tried."""
        for vocab in self.args.vocabs:
            for tool in tools:
                over = False
                for size in self.args.sizes:
                    record = self.train(tool, size, vocab, skipped=over)
                    over = over or record["runs"][-1]["status"] in ("timeout", "skipped")

    def cores(self, tools, size, vocab, rounds):
        """Every trainer on 1 and 2 cores (taskset), the module's threaded
        trainer with as many threads, side by side: in each round every
        trainer on each core count in turn, so that they meet the same load;
        the rounds' medians go into the report."""
        ways = [(tool, cores) for tool in tools for cores in (1, 2)]
        if OURS in tools:
            ways[2:2] = [("varnok_tools.train", cores) for cores in (1, 2)]
        records = {way: {"tool": way[0], "cores": way[1], "size_mb": size, "vocab": vocab, "runs": []}
                   for way in ways}
        self.results["cores"] = list(records.values())
        self.results.setdefault("meta", {}).setdefault("load", []).append(os.getloadavg()[0])
        for round_ in range(rounds):
            for (tool, cores), record in records.items():
                if record["runs"] and record["runs"][-1]["status"] != "ok":
                    continue
                name = f"{tool}-{size:g}MB-{vocab}-{cores}core"
                task = {"op": "train", "tool": tool, "corpus": str(corpus(size)), "vocab": vocab,
                        "model": str(WORK / "models" / f"{name}.model"), "threads": cores}
                run = measure(task, self.args.limit, f"cores-{name}", cores=cores)
                record["runs"].append(run)
                shown = f"{run['seconds']:.2f} s" if run["status"] == "ok" else run["status"]
                print(f"  {tool} on {cores} core(s), round {round_ + 1}: {shown}", flush=True)
                self.save()
        self.results["meta"]["load"].append(os.getloadavg()[0])
        self.save()

    def train_cjk(self, tools):
        for vocab in self.args.vocabs:
            for tool in tools:
                for size in self.args.cjk_sizes:
                    self.train(tool, size, vocab, text="cjk")

    def large(self, source, vocab):
        """One run of the module on a corpus of large_gb, the source
        repeated; the file is removed afterwards."""
        path = WORK / f"large-{self.args.large_gb:g}GB.txt"
        try:
            write_large(path, source, self.args.large_gb)
            task = {"op": "train", "tool": "varnok_api", "corpus": str(path), "vocab": vocab,
                    "model": str(WORK / "models" / "varnok_api-large.model")}
            runs = [measure(task, max(self.args.limit, 1800), f"train-varnok_api-large-{vocab}")]
            self.results["large"] = {"bytes": path.stat().st_size, "source": source.name, "vocab": vocab,
                                     "runs": runs}
        finally:
            path.unlink(missing_ok=True)
        self.save()

    def scale(self, tools, size):
        done = {(r["tool"], r["vocab"]) for r in self.results["train"]
                if r["size_mb"] == size and r["text"] == "mixed"}
        for vocab in self.args.scale_vocabs:
            for tool in tools:
                if (tool, vocab) not in done:
                    self.train(tool, size, vocab)

    def quality(self):
        """Tokens of the held-out slice for each model of the main matrix."""
        for record in self.results["train"]:
            if record["vocab"] not in self.args.vocabs or record["text"] != "mixed" \
                    or record["runs"][0]["status"] != "ok":
                continue
            task = {"op": "quality", "tool": record["tool"], "model": record["model"],
                    "text": str(heldout(QUALITY_MB))}
            label = f"quality-{record['tool']}-{record['size_mb']:g}MB-{record['vocab']}"
            run = measure(task, self.args.enc_limit, label)
            print(f"  {label}: {run.get('tokens', run['status'])} tokens", flush=True)
            self.results["quality"].append({**record, "runs": [run]})
            self.save()

    def encode(self, encoders):
        """Each encoder on each held-out size, in one call and in calls of
        CALL_CHARS characters; a mode that ran over the limit is not tried
        on a larger text."""
        for name, model in encoders.items():
            slug = re.sub(r"\W+", "-", name).strip("-")
            for chunk in (0, CALL_CHARS):
                over = False
                for size in sorted(self.args.enc_sizes):
                    task = {"op": "encode", "tool": name, "model": model, "text": str(heldout(size)),
                            "chunk": chunk}
                    record = self.record("encode", {"tool": name, "size_mb": size, "chunk": chunk, "model": model},
                                         task, self.args.enc_limit,
                                         f"encode-{slug}-{size:g}MB-{chunk or 'whole'}", over)
                    over = record["runs"][-1]["status"] in ("timeout", "skipped")


def fastest_peer(records, peers):
    """The peer with the shortest median time on the largest configuration
    (size, then vocabulary) that at least one peer finished."""
    finished = [(r["size_mb"], r["vocab"], report.summary(r["runs"])["seconds"], r["tool"])
                for r in records if r["tool"] in peers and r["text"] == "mixed"
                and report.summary(r["runs"])["status"] == "ok"]
    return min(finished, key=lambda f: (-f[0], -f[1], f[2]))[3] if finished else None


def tool_status(install_failures):
    """Version or reason of unavailability for every tool and library."""
    failures = {}
    if install_failures and install_failures.exists():
        for line in install_failures.read_text().splitlines():
            requirement, _, error = line.partition(": ")
            failures[requirement.split("=")[0].strip()] = error
    status = {}
    for name, (module, dist) in list(TRAINERS.items()) + [(d, (d, d)) for d in OTHER_DISTRIBUTIONS]:
        try:
            version = importlib.metadata.version(dist)
        except importlib.metadata.PackageNotFoundError:
            version = None
        if version and importlib.util.find_spec(module):
            status[name] = {"version": version}
        else:
            status[name] = {"error": failures.get(dist, "not installed")}
    if "version" in status["varnok_api"]:
        import varnok_api
        missing = [m for m in ("train_fromfile", "encode") if not hasattr(varnok_api.BPE, m)]
        if missing:
            status["varnok_api"]["missing"] = missing
    return status


def run(args):
    """The whole training benchmark; writes OUT/results.md."""
    if args.smoke:
        vars(args).update(SMOKE)
    args.sizes.sort()
    args.vocabs.sort()
    (WORK / "logs").mkdir(parents=True, exist_ok=True)
    (WORK / "models").mkdir(exist_ok=True)
    status = tool_status(args.install_failures)
    ours = status["varnok_api"]
    ready = "version" in ours and not ours.get("missing")
    if not ready and not args.smoke:
        sys.exit(f"varnok_api is not ready for the benchmark: {ours}")
    wanted = args.tools.split(",")
    tools = [t for t in TRAINERS if t in wanted and "version" in status[t] and (t != "varnok_api" or ready)]
    # In a process of its own: the texts would otherwise swell this process,
    # and a child's ru_maxrss counts the image it was forked from until exec.
    builder = multiprocessing.get_context("spawn").Process(
        target=build_corpora, args=(args.corpora, args.sizes, args.enc_sizes + [QUALITY_MB], args.cjk_sizes))
    builder.start()
    builder.join()
    if builder.exitcode != 0:
        sys.exit("building the corpora failed")

    bench = Bench(args)
    bench.results["meta"] = {
        **run_meta(), "tools": status,
        "args": {k: str(v) if isinstance(v, Path) else v for k, v in vars(args).items()},
        "files": {p.name: p.stat().st_size
                  for p in [corpus(s) for s in args.sizes] + [heldout(s) for s in sorted({*args.enc_sizes, QUALITY_MB})]
                  + [cjk_corpus(s) for s in args.cjk_sizes]},
        "baseline": json.loads(BASELINE.read_text()),
        "heldout_mb": HELDOUT_MB, "quality_mb": QUALITY_MB, "chunk_chars": CALL_CHARS,
    }
    started = time.perf_counter()
    if args.cores_only:
        bench.cores(tools, args.sizes[-1], args.vocabs[-1], args.cores_rounds)
        report.write_cores(bench.results, args.out)
        return
    bench.train_all(tools)
    bench.cores(tools, args.sizes[-1], args.vocabs[-1], args.cores_rounds)

    # Scaling against the vocabulary size, and the CJK-heavy text: the module
    # and the fastest peer, judged on the largest configuration that some
    # peer finished.
    scale_size = args.sizes[len(args.sizes) // 2]
    fastest = fastest_peer(bench.results["train"], [t for t in tools if t != "varnok_api"])
    bench.results["meta"].update(scale_size_mb=scale_size, fastest_peer=fastest)
    bench.scale([t for t in ("varnok_api", fastest) if t in tools], scale_size)
    bench.train_cjk([t for t in ("varnok_api", fastest) if t in tools])
    if args.large_gb and "varnok_api" in tools:
        bench.large(corpus(args.sizes[-1]), args.vocabs[-1])
    bench.quality()

    # Encoding with the vocabulary of the largest size trained on the scaling
    # corpus: the module, Hugging Face with the module's vocabulary, and
    # tiktoken with a byte-level vocabulary of the same size.
    vocab = args.vocabs[-1]
    trained = {r["tool"]: r["model"] for r in bench.results["train"]
               if r["size_mb"] == scale_size and r["vocab"] == vocab and r["text"] == "mixed"
               and r["runs"][0]["status"] == "ok"}
    encoders = {}
    if "varnok_api" in trained:
        encoders["varnok_api"] = trained["varnok_api"]
        if "version" in status["tokenizers"]:
            encoders["tokenizers (module's vocab)"] = trained["varnok_api"]
    byte_level = next((t for t in BYTE_LEVEL if t in trained), None)
    if byte_level and "version" in status["tiktoken"]:
        encoders["tiktoken"] = trained[byte_level]
    bench.results["meta"].update(encode_vocab=vocab, tiktoken_vocab_from=byte_level)
    bench.encode(encoders)
    bench.results["meta"]["total_minutes"] = round((time.perf_counter() - started) / 60, 1)
    bench.results["meta"]["load"].append(os.getloadavg()[0])
    bench.save()
    report.write_training(bench.results, args.out)
    print(f"wrote {args.out / 'results.md'} in {bench.results['meta']['total_minutes']} min")
