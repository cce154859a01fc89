# Encoding and decoding side by side in one process and one thread. A
# 32,000-token model is trained on the first 20 MB of en.txt: the module's
# own; rustbpe's byte-level ranks on the same text, encoded with tiktoken; and
# Hugging Face tokenizers given the module's vocab and merges (runner.py sets
# each up as the training benchmark does). Each encodes 4 MB of held-out
# English and 4 MB of multilingual text, in one call and in CALL_CHARS-
# character calls, timed in CPU time, as a new model and warm (see
# tool_speeds). An earlier build of the module, when given, is measured the
# same way in a process of its own, each figure just before this build's.
import ctypes
import json
import os
import random
import subprocess
import sys
import time

import runner
from common import BENCH, CALL_CHARS, MB, WORK, english_and_multilingual, run_meta

FOLDER = WORK / "encode"
TRAIN_MB = 20
TEXT_MB = 4
VOCAB = 32_000
RUNS = 3


def cpu_times(work, runs=RUNS):
    times = []
    for _ in range(runs):
        start = time.process_time()
        work()
        times.append(time.process_time() - start)
    return times


def calls(text):
    return [text[i:i + CALL_CHARS] for i in range(0, len(text), CALL_CHARS)]


def tool_speeds(load, text, chunked):
    """{measurement: MB/s} of the encoders that load makes, on text in one
    call or in CALL_CHARS-character calls. Encoders that cache words run
    faster on words they have met, so two measurements: "new", the best of
    RUNS runs of an encoder loaded afresh before each (every word is met for
    the first time), and "warm", the best of RUNS runs of one encoder that
    has encoded the text once before."""
    mb = len(text.encode("utf-8")) / MB
    chunks = calls(text)

    def run(encode):
        return cpu_times((lambda: [encode(c) for c in chunks]) if chunked else (lambda: encode(text)), 1)[0]

    news = [run(load()) for _ in range(RUNS)]
    encode = load()
    run(encode)
    warms = [run(encode) for _ in range(RUNS)]
    return {"new": mb / min(news), "warm": mb / min(warms)}


class Before:
    """An earlier build of the module, imported from its folder by this
    benchmark in a process of its own, which measures what it is asked, when
    asked, so that its figures are taken beside this build's."""

    def __init__(self, folder, corpora):
        path = os.pathsep.join(filter(None, [str(folder), os.environ.get("PYTHONPATH")]))
        command = [sys.executable, str(BENCH / "bench.py"), "encode", "--corpora", str(corpora), "--serve"]
        self.process = subprocess.Popen(command, env=dict(os.environ, PYTHONPATH=path), text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def ask(self, *request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait()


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


def serve(ours, texts):
    """Answers the requests of Before, one JSON line each, until its input
    ends: the same measurements with the module this process imports."""
    import varnok_api
    answers = {"module": lambda: varnok_api.__file__,
               "speeds": lambda name, chunked: tool_speeds(lambda: runner.load_varnok(ours)[0], texts[name], chunked),
               "first_call": lambda: first_call_after_assignment(ours, texts["English"]),
               "memory": lambda: memory_at_cap(ours)}
    for line in sys.stdin:
        kind, *arguments = json.loads(line)
        print(json.dumps(answers[kind](*arguments)), flush=True)


def run(corpora, before_folder=None, serving=False):
    """The measurements, for the report writer (None when serving)."""
    # One thread for every tool.
    os.environ.update(RAYON_NUM_THREADS="1", TOKENIZERS_PARALLELISM="false")
    corpus, texts = english_and_multilingual(corpora, FOLDER, TRAIN_MB, TEXT_MB)
    ours = runner.trained(corpus, "varnok_api", VOCAB, FOLDER / f"varnok_api-{VOCAB}.json")
    if serving:
        return serve(ours, texts)
    results = {"meta": {**run_meta(), "vocab": VOCAB, "corpus_mb": corpus.stat().st_size / MB,
                        "texts_mb": {name: len(text.encode("utf-8")) / MB for name, text in texts.items()},
                        "missing": [], "runs": RUNS}}
    before = Before(before_folder, corpora) if before_folder else None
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

    if before:
        results["before_memory"] = before.ask("memory")
        before.close()
    results["memory"] = memory_at_cap(ours)

    decoders = {}
    for tool in ("varnok_api", "tiktoken"):
        if tool in loaders:
            encode = loaders[tool]()
            decoders[tool] = (encode, encode.__self__.decode)
    results["decode"] = decode_speeds(decoders, texts["English"])
    results["meta"]["load"].append(os.getloadavg()[0])
    return results
