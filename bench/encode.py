"""Encoding and decoding side by side in one process and one thread.

A 32,000-token model is trained on the first 20 MB of en.txt: varnok_api's
own; rustbpe's byte-level ranks on the same text, encoded with tiktoken; and
Hugging Face tokenizers given varnok_api's vocab and merges (runner.py sets
each up as the full benchmark does). Each encodes 4 MB of held-out English
(the text after the training part) and 4 MB of multilingual text, in one call
and in 1,000-character calls (MB = 10**6 bytes of UTF-8, CPU time). Two
measurements, since encoders that cache words run faster on words they have
met: a new model, rebuilt from its saved state before each run so that its
tables and word cache start empty (the headline: every word is met for the
first time), and a warm one, the same encoder again on the same text; each
the best of three runs. Then the first call after an assignment (its tables
rebuilt; measured first, as the heap that the runs leave behind slows it),
the memory of the tables and word cache filled to the cap, and decoding
beside the peers. With --before DIR the module found in DIR (an earlier
build) is measured the same way by this script in a process of its own, each
figure just before this build's, and shown beside it. Prints figures and
ratios; nothing is asserted.

    bench/.venv/bin/python bench/encode.py [--corpora DIR] [--work DIR] [--before DIR]
"""

import argparse
import ctypes
import json
import lzma
import os
import random
import subprocess
import sys
import time
from pathlib import Path

# One thread for every tool.
os.environ["RAYON_NUM_THREADS"] = "1"
os.environ["TOKENIZERS_PARALLELISM"] = "false"

import runner  # noqa: E402

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH.parent / "examples"))
from recipes import silenced_stdout  # noqa: E402

MB = 1_000_000
TRAIN_MB = 20
TEXT_MB = 4
VOCAB = 32_000
CHUNK_CHARS = 1000
RUNS = 3
# Targets of the encoder against tiktoken: (one call, 1,000-char calls).
TARGETS = (3.0, 2.5)
FIRST_CALL_TARGET_MS = 5.0
MEMORY_TARGET_MB = 64


def utf8_prefix(data, size):
    """The first size bytes of data, cut back to a character boundary."""
    cut = min(size, len(data))
    while cut < len(data) and data[cut] & 0xC0 == 0x80:
        cut -= 1
    return data[:cut]


def prepare(corpora, work):
    """Writes the training text and returns (training path, {name: text})."""
    work.mkdir(parents=True, exist_ok=True)
    english = lzma.decompress((corpora / "en.txt.xz").read_bytes())
    training = utf8_prefix(english, TRAIN_MB * MB)
    path = work / f"en-{TRAIN_MB}MB.txt"
    if not path.exists() or path.read_bytes() != training:
        path.write_bytes(training)
    held_out = utf8_prefix(english[len(training):], TEXT_MB * MB)
    multi = utf8_prefix(lzma.decompress((corpora / "multi.txt.xz").read_bytes()), TEXT_MB * MB)
    return path, {name: text.decode("utf-8") for name, text in (("English", held_out), ("multilingual", multi))}


def trained(work, corpus, tool, suffix):
    """The model file of tool on corpus, trained once and kept in work until
    the corpus changes."""
    model = work / f"{tool}-{VOCAB}{suffix}"
    if not model.exists() or model.stat().st_mtime < corpus.stat().st_mtime:
        print(f"training {tool} on {corpus.name}", flush=True)
        call, save = runner.TRAINERS[tool](str(corpus), VOCAB, str(model))
        # The module draws its progress lines on the process's own stdout.
        with silenced_stdout():
            result = call()
        save(result)
    return str(model)


def cpu_times(work, runs=RUNS):
    times = []
    for _ in range(runs):
        start = time.process_time()
        work()
        times.append(time.process_time() - start)
    return times


# The measurements of encode_speeds, in the order shown.
MEASUREMENTS = {"new": "new model", "warm": "warm (same text again)"}


def tool_speeds(load, text, chunked):
    """{measurement: MB/s} of the encoders that load makes, on text in one
    call or in CHUNK_CHARS-character calls: the best of RUNS runs of an
    encoder loaded afresh before each, and the best of RUNS runs of one
    encoder that has encoded the text once before."""
    mb = len(text.encode("utf-8")) / MB
    chunks = [text[i:i + CHUNK_CHARS] for i in range(0, len(text), CHUNK_CHARS)]

    def run(encode):
        """CPU seconds of one run of encode."""
        return cpu_times((lambda: [encode(c) for c in chunks]) if chunked else (lambda: encode(text)), 1)[0]

    news = [run(load()) for _ in range(RUNS)]
    encode = load()
    run(encode)
    warms = [run(encode) for _ in range(RUNS)]
    return {"new": mb / min(news), "warm": mb / min(warms)}


def encode_speeds(loaders, texts, before):
    """{(text name, chunked): {encoder: {measurement: MB/s}}}, the earlier
    build (before, or None) measured just before the others of each row."""
    speeds = {}
    for name, text in texts.items():
        for chunked in (False, True):
            row = speeds[name, chunked] = {}
            if before:
                row["before"] = before.ask("speeds", name, chunked)
            for tool, load in loaders.items():
                row[tool] = tool_speeds(load, text, chunked)
    return speeds


class Before:
    """An earlier build of the module, imported from its folder by this script
    in a process of its own, which measures what it is asked, when asked, so
    that its figures are taken beside this build's."""

    def __init__(self, folder, args):
        path = os.pathsep.join(filter(None, [str(folder), os.environ.get("PYTHONPATH")]))
        command = [sys.executable, __file__, "--corpora", str(args.corpora), "--work", str(args.work), "--serve"]
        self.process = subprocess.Popen(command, env=dict(os.environ, PYTHONPATH=path), text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.module = self.ask("module")

    def ask(self, *request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def serve(ours, texts):
    """Answers the requests of Before, one JSON line each, until its input ends."""
    import varnok_api
    answers = {"module": lambda: varnok_api.__file__,
               "speeds": lambda name, chunked: tool_speeds(lambda: runner.load_varnok(ours)[0], texts[name], chunked),
               "first_call": lambda: first_call_after_assignment(ours, texts["English"]),
               "memory": lambda: memory_at_cap(ours)}
    for line in sys.stdin:
        kind, *arguments = json.loads(line)
        print(json.dumps(answers[kind](*arguments)), flush=True)


def ratio(a, b):
    return f"{a / b:.2f}" if b else "–"


def print_encoding(speeds, tools):
    """The table of encode_speeds, varnok_api's figures beside those of the
    earlier build, where measured, and its ratios against tiktoken: a new
    model against the target, a warm one against the earlier build."""
    print("\nEncoding, MB/s (CPU time); ratio against tiktoken and the target")
    peers = [t for t in tools if t != "varnok_api"]
    before = all("before" in row for row in speeds.values())
    header = ["text", "calls", "measurement", *(["before"] if before else []), "varnok_api", *peers,
              *(["before ÷ tiktoken"] if before else []), "varnok_api ÷ tiktoken", "target"]
    rows = []
    for (name, chunked), row in speeds.items():
        for measurement, label in MEASUREMENTS.items():
            ours = row["varnok_api"][measurement]
            theirs = row["tiktoken"][measurement] if "tiktoken" in row else 0
            earlier = row["before"][measurement] if before else None
            if measurement == "new":
                target = TARGETS[chunked]
                met = ("met" if ours >= target * theirs else "not met") if theirs else "–"
                goal = f"≥ {target:g}× tiktoken: {met}"
            else:
                goal = f"≥ before: {'met' if ours >= earlier else 'not met'}" if before else "–"
            rows.append([name, f"{CHUNK_CHARS:,}-char calls" if chunked else "one call", label,
                         *([f"{earlier:.1f}"] if before else []), f"{ours:.1f}",
                         *(f"{row[t][measurement]:.1f}" for t in peers),
                         *([ratio(earlier, theirs)] if before else []), ratio(ours, theirs), goal])
    print_table(header, rows)


def print_table(header, rows):
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(row) + " |")


def first_call_after_assignment(model_path, text):
    """Milliseconds of the first encode of a 1,000-character text after
    merge_rank or token_to_id is assigned (in turn), and of the next call;
    best of twenty each."""
    model = runner.load_varnok(model_path)[0].__self__
    merge_rank, token_to_id = model.merge_rank, model.token_to_id
    sample = text[:CHUNK_CHARS]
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
    word cache with distinct words past the cap, in MB."""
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
    """{tool: (one call MB/s, per-chunk MB/s)} for decoding the ids of text;
    MB counts the bytes of the encoded text."""
    mb = len(text.encode("utf-8")) / MB
    chunks = [text[i:i + CHUNK_CHARS] for i in range(0, len(text), CHUNK_CHARS)]
    speeds = {}
    for tool, (encode, decode) in decoders.items():
        ids = encode(text)
        chunk_ids = [encode(c) for c in chunks]
        speeds[tool] = (mb / min(cpu_times(lambda: decode(ids))),
                        mb / min(cpu_times(lambda: [decode(i) for i in chunk_ids])))
    return speeds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpora", type=Path, default=BENCH.parent / ".." / "shared" / "corpora")
    parser.add_argument("--work", type=Path, default=BENCH / "work" / "encode")
    parser.add_argument("--before", type=Path, help="folder of an earlier build of the module to compare with")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    corpus, texts = prepare(args.corpora, args.work)
    ours = trained(args.work, corpus, "varnok_api", ".json")
    loaders = {"varnok_api": lambda: runner.load_varnok(ours)[0]}
    if args.serve:
        serve(ours, texts)
        return
    before = Before(args.before, args) if args.before else None
    # Before any encoder runs or peer loads, in both processes alike: the heap
    # that those leave behind slows the rebuild several times over.
    first_call = first_call_after_assignment(ours, texts["English"])
    earlier_first_call = before.ask("first_call") if before else None

    missing = []
    try:
        import tiktoken  # noqa: F401
        ranks = trained(args.work, corpus, "rustbpe", ".tiktoken")
        loaders["tiktoken"] = lambda: runner.load_tiktoken(ranks)[0]
    except ImportError as error:
        missing.append(f"tiktoken ({error})")
    try:
        import tokenizers  # noqa: F401
        loaders["tokenizers (our vocab)"] = lambda: runner.load_hf_with_varnok_vocab(ours)[0]
    except ImportError as error:
        missing.append(f"tokenizers ({error})")
    if missing:
        print("not available: " + "; ".join(missing))
    print(f"model: {VOCAB:,} tokens trained on {corpus.stat().st_size / MB:.1f} MB of en.txt; texts: "
          + ", ".join(f"{name} {len(text.encode('utf-8')) / MB:.1f} MB" for name, text in texts.items()))
    if before:
        print(f"before: {before.module}")

    print_encoding(encode_speeds(loaders, texts, before), list(loaders))

    first, warm = first_call
    print(f"\nFirst 1,000-char call after an assignment (tables rebuilt): {first:.2f} ms "
          f"(target < {FIRST_CALL_TARGET_MS:g} ms); the next call: {warm:.3f} ms"
          + (f" (before: {earlier_first_call[0]:.2f} and {earlier_first_call[1]:.3f} ms)" if before else ""))

    earlier = before.ask("memory") if before else None
    grown, words = memory_at_cap(ours)
    print(f"Memory of the tables and the word cache after {words:,} distinct words (past the cap): "
          f"{grown:.1f} MB (target ≤ {MEMORY_TARGET_MB} MB)" + (f" (before: {earlier[0]:.1f} MB)" if before else ""))
    if before:
        before.close()

    decoders = {}
    for tool in ("varnok_api", "tiktoken"):
        if tool in loaders:
            encode = loaders[tool]()
            decoders[tool] = (encode, encode.__self__.decode)
    print(f"\nDecoding the ids of the English text, MB/s of that text (best CPU time of {RUNS})")
    rows = [[tool, f"{whole:.1f}", f"{chunked:.1f}"]
            for tool, (whole, chunked) in decode_speeds(decoders, texts["English"]).items()]
    print_table(["decoder", "one call", f"{CHUNK_CHARS:,}-char calls"], rows)


if __name__ == "__main__":
    sys.exit(main())
