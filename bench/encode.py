# Encoding and decoding side by side in one process and one thread. A
# 32,000-token model is trained on the first 20 MB of en.txt: the module's
# own; rustbpe's byte-level ranks on the same text, encoded with tiktoken; and
# Hugging Face tokenizers given the module's vocab and merges (runner.py sets
# each up as the training benchmark does). Each encodes 4 MB of held-out
# English and 4 MB of multilingual text, in one call and in CALL_CHARS-
# character calls, timed in CPU time, as a new model and warm (see
# tool_speeds). An earlier build of the module, when given, is measured the
# same way in a process of its own, each figure just before this build's.
# Batches: the same CALL_CHARS-character documents encoded in one call by
# varnok_tools.Encoder, tiktoken and tokenizers, beside the module's loop,
# timed in wall time on 1 thread and on every core, each thread count in a
# process of its own (see batch_speeds); and a batch of a few short documents.
# On about LARGE_MB MB of held-out text in CALL_CHARS-character lines, medians
# of LARGE_ROUNDS rounds in turns: `varnok encode` on 1 thread and on every
# core against a lean loop of model.encode writing the same lines, each a
# process of its own, and Encoder.encode_padded against encode_arrays on the
# same documents (see large_rows).
import ctypes
import itertools
import json
import lzma
import os
import random
import subprocess
import sys
import time
from pathlib import Path

import runner
from common import BENCH, CALL_CHARS, MB, WORK, english_and_multilingual, run_meta, utf8_prefix

FOLDER = WORK / "encode"
TRAIN_MB = 20
TEXT_MB = 4
VOCAB = 32_000
RUNS = 3
LARGE_MB = 100
LARGE_ROUNDS = 5
# The lean loop that `varnok encode` replaces: argv model, text, output.
LEAN_LOOP = """
import sys
from varnok_tools import load_model
encode = load_model(sys.argv[1]).encode
with open(sys.argv[2], encoding="utf-8") as text, open(sys.argv[3], "w", encoding="utf-8") as out:
    for line in text:
        out.write(" ".join(map(str, encode(line.rstrip("\\n")))) + "\\n")
"""


def cpu_times(work, runs=RUNS):
    times = []
    for _ in range(runs):
        start = time.process_time()
        work()
        times.append(time.process_time() - start)
    return times


def calls(text):
    return [text[i:i + CALL_CHARS] for i in range(0, len(text), CALL_CHARS)]


def new_and_warm(load, run, mb):
    """{"new": MB/s, "warm": MB/s} of the encoders that load makes, run(encoder)
    giving the seconds of one run over mb MB. Encoders that cache words run
    faster on words they have met, so two measurements: "new", the best of
    RUNS runs of an encoder loaded afresh before each (every word is met for
    the first time), and "warm", the best of RUNS runs of one encoder that
    has done the same run once before."""
    news = [run(load()) for _ in range(RUNS)]
    encoder = load()
    run(encoder)
    warms = [run(encoder) for _ in range(RUNS)]
    return {"new": mb / min(news), "warm": mb / min(warms)}


def tool_speeds(load, text, chunked):
    """{measurement: MB/s} of the encoders that load makes, on text in one
    call or in CALL_CHARS-character calls, in CPU time (see new_and_warm)."""
    chunks = calls(text)

    def run(encode):
        return cpu_times((lambda: [encode(c) for c in chunks]) if chunked else (lambda: encode(text)), 1)[0]

    return new_and_warm(load, run, len(text.encode("utf-8")) / MB)


class Server:
    """This benchmark in a process of its own, which measures what it is
    asked, when asked, so that its figures are taken beside this process's:
    an earlier build of the module, imported from its folder, or this build
    with `threads` threads for the batch encoders (rayon, the thread pool of
    tokenizers, reads RAYON_NUM_THREADS once, when it starts)."""

    def __init__(self, corpora, text_mb, folder=None, threads=1):
        env = dict(os.environ)
        if folder:
            env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(folder), os.environ.get("PYTHONPATH")]))
        command = [sys.executable, str(BENCH / "bench.py"), "encode", "--corpora", str(corpora), "--serve",
                   "--serve-threads", str(threads), "--text-mb", str(text_mb)]
        self.process = subprocess.Popen(command, env=env, text=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def ask(self, *request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def every_core():
    """The cores this process may run on, as the Encoder counts them."""
    return len(os.sched_getaffinity(0))


def batch_loaders(ours, ranks, threads, tools):
    """{row: (load, work)}: load makes an encoder, work(encoder, docs)
    encodes the documents in one batch on `threads` threads; the module's
    loop, one thread, only with threads == 1. tools names the peers that
    this run has."""
    from varnok_tools import Encoder, load_model
    loaders = {}
    if threads == 1:
        loaders["module loop"] = (lambda: load_model(ours).encode, lambda encode, docs: [encode(d) for d in docs])
    loaders["Encoder"] = (lambda: Encoder(load_model(ours)), lambda encoder, docs: encoder.encode_arrays(docs, threads))
    if "tiktoken" in tools:
        loaders["tiktoken"] = (lambda: runner.load_tiktoken(ranks)[0].__self__,
                               lambda encoding, docs: encoding.encode_ordinary_batch(docs, num_threads=threads))
    if "tokenizers (our vocab)" in tools:
        loaders["tokenizers (our vocab)"] = (lambda: runner.hf_with_varnok_vocab(ours),
                                             lambda tok, docs: tok.encode_batch(docs, add_special_tokens=False))
    return loaders


def batch_speeds(ours, ranks, text, threads, tools):
    """{"speeds": {row: {measurement: MB/s}}, "same_ids": bool} for the text's
    CALL_CHARS-character documents encoded in one batch on `threads` threads,
    in wall time (new and warm as in new_and_warm); same_ids tells whether
    the Encoder gave exactly the module's ids."""
    from varnok_tools import Encoder, load_model
    docs = calls(text)
    mb = len(text.encode("utf-8")) / MB

    def timed(work):
        def run(encoder):
            start = time.perf_counter()
            work(encoder, docs)
            return time.perf_counter() - start
        return run

    speeds = {row: new_and_warm(load, timed(work), mb)
              for row, (load, work) in batch_loaders(ours, ranks, threads, tools).items()}
    model = load_model(ours)
    ids, offsets = Encoder(model).encode_arrays(docs, threads)
    loop = [model.encode(d) for d in docs]
    same = ids.tolist() == [i for doc in loop for i in doc] and \
        offsets.tolist() == list(itertools.accumulate(map(len, loop), initial=0))
    return {"speeds": speeds, "same_ids": same}


def small_batch(model_path, text, docs=10, chars=100, repeats=2000, rounds=5):
    """Microseconds per batch of `docs` documents of `chars` characters, warm,
    for the module's loop and Encoder.encode_batch with its default threads
    (a batch this small runs on the calling thread): the best of `rounds`
    wall-time timings of `repeats` batches each, the two taken in turns."""
    from varnok_tools import Encoder, load_model
    model = load_model(model_path)
    encoder, encode = Encoder(model), model.encode
    batch = [text[i * chars:(i + 1) * chars] for i in range(docs)]
    works = {"module loop": lambda: [encode(d) for d in batch], "Encoder.encode_batch": lambda: encoder.encode_batch(batch)}
    times = {name: [] for name in works}
    for work in works.values():
        work()
    for _ in range(rounds):
        for name, work in works.items():
            start = time.perf_counter()
            for _ in range(repeats):
                work()
            times[name].append(time.perf_counter() - start)
    return {**{name: 1e6 * min(seconds) / repeats for name, seconds in times.items()},
            "docs": docs, "chars": chars, "repeats": repeats, "rounds": rounds}


def first_call_after_assignment(model_path, text):
    """Milliseconds of the first encode of a CALL_CHARS-character text after
    merge_rank or token_to_id is assigned (in turn), and of the next call;
    best of twenty each."""
    model = runner.load_varnok(model_path)[0].__self__
    merge_rank, token_to_id = model.merge_rank, model.token_to_id
    sample = text[:CALL_CHARS]
    first, next_call = [], []
    for i in range(20):
        if i % 2:
            model.token_to_id = token_to_id
        else:
            model.merge_rank = merge_rank
        start = time.process_time()
        model.encode(sample)
        first.append(time.process_time() - start)
        start = time.process_time()
        model.encode(sample)
        next_call.append(time.process_time() - start)
    return 1000 * min(first), 1000 * min(next_call)


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


def large_text(corpora, corpus):
    """About LARGE_MB MB of text held out from corpus (the training text) in
    CALL_CHARS-character lines: multi.txt and the rest of en.txt, their line
    breaks made spaces, repeated up to the size."""
    english = lzma.decompress((corpora / "en.txt.xz").read_bytes())[corpus.stat().st_size:]
    multi = lzma.decompress((corpora / "multi.txt.xz").read_bytes())
    text = (multi + b" " + english).decode("utf-8").replace("\n", " ")
    text = text * (1 + LARGE_MB * MB // len(text.encode("utf-8")))
    return calls(utf8_prefix(text.encode("utf-8"), LARGE_MB * MB).decode("utf-8"))


def large_rows(ours, corpora, corpus):
    """On large_text: {"cli": {way: seconds}, "padded": {way: seconds},
    "same_output": bool, "mb": size, "lines": count}, wall times, medians of
    LARGE_ROUNDS rounds, the ways of each row in turns."""
    import numpy as np

    from varnok_tools import Encoder, load_model

    lines = large_text(corpora, corpus)
    path = FOLDER / "large.txt"
    path.write_text("".join(line + "\n" for line in lines), encoding="utf-8")
    varnok = str(Path(sys.executable).parent / "varnok")
    cli = {f"varnok encode --threads {n}": [varnok, "encode", "--threads", str(n), str(ours), str(path)]
           for n in sorted({1, every_core()})}
    cli["lean loop"] = [sys.executable, "-c", LEAN_LOOP, str(ours), str(path)]
    outputs = {way: FOLDER / f"large-{i}.ids" for i, way in enumerate(cli)}
    times = {way: [] for way in cli}
    for _ in range(LARGE_ROUNDS):
        for way, command in cli.items():
            out = outputs[way]
            out.unlink(missing_ok=True)  # freeing the last round's output is no part of this one
            start = time.perf_counter()
            if way == "lean loop":
                subprocess.run([*command, str(out)], check=True)
            else:
                with open(out, "wb") as f:
                    subprocess.run(command, stdout=f, check=True)
            times[way].append(time.perf_counter() - start)
    first = outputs["lean loop"].read_bytes()
    same = all(out.read_bytes() == first for out in outputs.values())
    for out in outputs.values():
        out.unlink()

    encoder = Encoder(load_model(ours), special_tokens=["<|pad|>"])
    padded = {"encode_arrays": lambda: encoder.encode_arrays(lines),
              "encode_padded (256, int64)": lambda: encoder.encode_padded(lines, 256, pad="<|pad|>")}
    padded_times = {way: [] for way in padded}
    encoder.encode_arrays(lines)  # warm: both meet words the cache knows
    for _ in range(LARGE_ROUNDS):
        for way, work in padded.items():
            start = time.perf_counter()
            work()
            padded_times[way].append(time.perf_counter() - start)
    return {"cli": {way: float(np.median(t)) for way, t in times.items()},
            "padded": {way: float(np.median(t)) for way, t in padded_times.items()},
            "same_output": same, "mb": path.stat().st_size / MB, "lines": len(lines), "threads": every_core()}


def heap_bytes():
    """Bytes in use in the C heap (glibc's mallinfo2); Python's own small
    objects live apart from it."""
    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def memory_at_cap(model_path):
    """Growth of the C heap while a model builds its tables and fills its
    word cache with distinct words past the cap, in MB, and the words."""
    rng = random.Random(0)
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = sorted({" " + "".join(rng.choices(letters, k=rng.randint(3, 14))) for _ in range(400_000)})
    texts = ["".join(words[i:i + 500]) for i in range(0, len(words), 500)]
    encode = runner.load_varnok(model_path)[0]
    before = heap_bytes()
    for piece in texts:
        encode(piece)
    return (heap_bytes() - before) / MB, len(words)


def decode_speeds(decoders, text):
    """{tool: (one call MB/s, per-call MB/s)} for decoding the ids of text;
    MB counts the bytes of the encoded text."""
    mb = len(text.encode("utf-8")) / MB
    speeds = {}
    for tool, (encode, decode) in decoders.items():
        ids = encode(text)
        call_ids = [encode(c) for c in calls(text)]
        speeds[tool] = (mb / min(cpu_times(lambda: decode(ids))),
                        mb / min(cpu_times(lambda: [decode(i) for i in call_ids])))
    return speeds


def serve(ours, texts, corpus, threads):
    """Answers the requests of Server, one JSON line each, until its input
    ends: the same measurements with the module this process imports, and
    the batches on `threads` threads."""
    import varnok_api

    def ranks():
        return runner.trained(corpus, "rustbpe", VOCAB, FOLDER / f"rustbpe-{VOCAB}.tiktoken")

    answers = {"module": lambda: varnok_api.__file__,
               "speeds": lambda name, chunked: tool_speeds(lambda: runner.load_varnok(ours)[0], texts[name], chunked),
               "first_call": lambda: first_call_after_assignment(ours, texts["English"]),
               "memory": lambda: memory_at_cap(ours),
               "batch": lambda name, tools: batch_speeds(ours, ranks() if "tiktoken" in tools else None,
                                                         texts[name], threads, tools)}
    for line in sys.stdin:
        kind, *arguments = json.loads(line)
        print(json.dumps(answers[kind](*arguments)), flush=True)


def run(corpora, before_folder=None, serving=False, threads=1, text_mb=TEXT_MB):
    """The measurements, for the report writer (None when serving), on
    text_mb MB of each text."""
    # One thread for every tool; a server for the batches has `threads`
    # (tokenizers uses its pool only when allowed to).
    os.environ.update(RAYON_NUM_THREADS=str(threads), TOKENIZERS_PARALLELISM="true" if threads > 1 else "false")
    corpus, texts = english_and_multilingual(corpora, FOLDER, TRAIN_MB, text_mb)
    ours = runner.trained(corpus, "varnok_api", VOCAB, FOLDER / f"varnok_api-{VOCAB}.json")
    if serving:
        return serve(ours, texts, corpus, threads)
    results = {"meta": {**run_meta(), "vocab": VOCAB, "corpus_mb": corpus.stat().st_size / MB,
                        "texts_mb": {name: len(text.encode("utf-8")) / MB for name, text in texts.items()},
                        "missing": [], "runs": RUNS}}
    before = Server(corpora, text_mb, before_folder) if before_folder else None
    if before:
        results["meta"]["before_module"] = before.ask("module")
    # Before any encoder runs or peer loads, in both processes alike: the heap
    # that those leave behind slows the rebuild several times over.
    results["first_call"] = first_call_after_assignment(ours, texts["English"])
    if before:
        results["before_first_call"] = before.ask("first_call")

    loaders = {"varnok_api": lambda: runner.load_varnok(ours)[0]}
    try:
        import tiktoken  # noqa: F401
        ranks = runner.trained(corpus, "rustbpe", VOCAB, FOLDER / f"rustbpe-{VOCAB}.tiktoken")
        loaders["tiktoken"] = lambda: runner.load_tiktoken(ranks)[0]
    except ImportError as error:
        results["meta"]["missing"].append(f"tiktoken ({error})")
    try:
        import tokenizers  # noqa: F401
        loaders["tokenizers (our vocab)"] = lambda: runner.load_hf_with_varnok_vocab(ours)[0]
    except ImportError as error:
        results["meta"]["missing"].append(f"tokenizers ({error})")

    # {(text name, chunked): {encoder: {measurement: MB/s}}}, the earlier
    # build measured just before the others of each row.
    results["speeds"] = {}
    for name, text in texts.items():
        for chunked in (False, True):
            row = results["speeds"][name, chunked] = {}
            if before:
                row["before"] = before.ask("speeds", name, chunked)
            for tool, load in loaders.items():
                row[tool] = tool_speeds(load, text, chunked)

    # {(text name, threads): {"speeds": {row: {measurement: MB/s}}, "same_ids": bool}},
    # each thread count in a server of its own, the counts in turns.
    peers = [tool for tool in loaders if tool != "varnok_api"]
    servers = {}
    for n in sorted({1, every_core()}):
        # Each started and ready (its texts read, its model found) before the next starts.
        servers[n] = Server(corpora, text_mb, threads=n)
        servers[n].ask("module")
    results["meta"]["batch_threads"] = list(servers)
    results["batch"] = {}
    for name in texts:
        for n, server in servers.items():
            results["batch"][name, n] = server.ask("batch", name, peers)
    for server in servers.values():
        server.close()

    if before:
        results["before_memory"] = before.ask("memory")
        before.close()
    results["memory"] = memory_at_cap(ours)
    results["large"] = large_rows(ours, corpora, corpus)
    results["small_batch"] = small_batch(ours, texts["English"])

    decoders = {}
    for tool in ("varnok_api", "tiktoken"):
        if tool in loaders:
            encode = loaders[tool]()
            decoders[tool] = (encode, encode.__self__.decode)
    results["decode"] = decode_speeds(decoders, texts["English"])
    results["meta"]["load"].append(os.getloadavg()[0])
    return results
