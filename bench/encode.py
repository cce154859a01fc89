"""Encoding and decoding side by side in one process and one thread.

A 32,000-token model is trained on the first 20 MB of en.txt: varnok_api's
own; rustbpe's byte-level ranks on the same text, encoded with tiktoken; and
Hugging Face tokenizers given varnok_api's vocab and merges (runner.py sets
each up as the full benchmark does). Each encodes 4 MB of held-out English
(the text after the training part) and 4 MB of multilingual text, in one call
and in 1,000-character calls (MB = 10**6 bytes of UTF-8, CPU time). Three
measurements, since encoders that cache words run faster on words they have
met: the best of three runs of one encoder (the later runs find every word of
the text cached); a cold run, by an encoder that first encoded 4 MB of other
text of the same kind (the start of the training text; the next 4 MB of
multilingual text), so that only the words the two texts share are cached;
and the first run of a new encoder, its caches empty; each of the last two
the best of three encoders. Then varnok_api alone: the first call after an
assignment (its tables rebuilt), the memory of its tables and word cache
filled to the cap, and decoding beside the peers. Prints figures and ratios;
nothing is asserted.

    bench/.venv/bin/python bench/encode.py [--corpora DIR] [--work DIR]
"""

import argparse
import ctypes
import lzma
import os
import random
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
TARGETS = (3.0, 2.0)
FIRST_CALL_TARGET_MS = 5.0
MEMORY_TARGET_MB = 64


def utf8_prefix(data, size):
    """The first size bytes of data, cut back to a character boundary."""
    cut = min(size, len(data))
    while cut < len(data) and data[cut] & 0xC0 == 0x80:
        cut -= 1
    return data[:cut]


def prepare(corpora, work):
    """Writes the training text and returns (training path, {name: text},
    {name: other text of the same kind, for warming caches})."""
    work.mkdir(parents=True, exist_ok=True)
    english = lzma.decompress((corpora / "en.txt.xz").read_bytes())
    training = utf8_prefix(english, TRAIN_MB * MB)
    path = work / f"en-{TRAIN_MB}MB.txt"
    if not path.exists() or path.read_bytes() != training:
        path.write_bytes(training)
    held_out = utf8_prefix(english[len(training):], TEXT_MB * MB)
    multi_all = lzma.decompress((corpora / "multi.txt.xz").read_bytes())
    multi = utf8_prefix(multi_all, TEXT_MB * MB)
    texts = {"English": held_out, "multilingual": multi}
    others = {"English": utf8_prefix(training, TEXT_MB * MB),
              "multilingual": utf8_prefix(multi_all[len(multi):], TEXT_MB * MB)}
    return path, *({name: text.decode("utf-8") for name, text in group.items()} for group in (texts, others))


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
MEASUREMENTS = {"best": f"best of {RUNS} runs", "cold": "cold: other text cached",
                "first": "first run: caches empty"}


def encode_speeds(loaders, texts, others):
    """{(text name, chunked): {encoder: {measurement: MB/s}}}, with the
    measurements of MEASUREMENTS: the best of RUNS runs of one encoder, and
    the best of RUNS encoders loaded afresh for the cold and the first runs
    (one run each, so the best of several keeps other work on the machine
    out of the figure)."""
    speeds = {}
    for name, text in texts.items():
        mb = len(text.encode("utf-8")) / MB
        chunks = [text[i:i + CHUNK_CHARS] for i in range(0, len(text), CHUNK_CHARS)]
        for chunked in (False, True):
            def run(encode):
                """CPU seconds of one run of encode."""
                return cpu_times((lambda: [encode(c) for c in chunks]) if chunked else (lambda: encode(text)), 1)[0]

            def warmed(load):
                """A new encoder that has encoded the other text."""
                encode = load()
                encode(others[name])
                return encode

            row = speeds[name, chunked] = {}
            for tool, load in loaders.items():
                encode = load()
                times = [run(encode) for _ in range(RUNS)]
                firsts = [times[0]] + [run(load()) for _ in range(RUNS - 1)]
                colds = [run(warmed(load)) for _ in range(RUNS)]
                row[tool] = {"best": mb / min(times), "cold": mb / min(colds), "first": mb / min(firsts)}
    return speeds


def ratio(a, b):
    return f"{a / b:.2f}" if b else "–"


def print_encoding(speeds, tools):
    print("\nEncoding, MB/s (CPU time); ratio against tiktoken and the target for it")
    header = ["text", "calls", "measurement", *tools, "varnok_api ÷ tiktoken", "target"]
    rows = []
    for (name, chunked), row in speeds.items():
        target = TARGETS[chunked]
        for measurement, label in MEASUREMENTS.items():
            ours = row["varnok_api"][measurement]
            theirs = row["tiktoken"][measurement] if "tiktoken" in row else 0
            met = ("met" if ours >= target * theirs else "not met") if theirs else "–"
            rows.append([name, f"{CHUNK_CHARS:,}-char calls" if chunked else "one call", label,
                         *(f"{row[t][measurement]:.1f}" for t in tools),
                         ratio(ours, theirs), f"≥ {target:g}: {met}"])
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
    args = parser.parse_args()

    corpus, texts, others = prepare(args.corpora, args.work)
    ours = trained(args.work, corpus, "varnok_api", ".json")
    loaders = {"varnok_api": lambda: runner.load_varnok(ours)[0]}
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

    print_encoding(encode_speeds(loaders, texts, others), list(loaders))

    first, warm = first_call_after_assignment(ours, texts["English"])
    print(f"\nFirst 1,000-char call after an assignment (tables rebuilt): {first:.2f} ms "
          f"(target < {FIRST_CALL_TARGET_MS:g} ms); the next call: {warm:.3f} ms")

    grown, words = memory_at_cap(ours)
    print(f"Memory of the tables and the word cache after {words:,} distinct words (past the cap): "
          f"{grown:.1f} MB (target ≤ {MEMORY_TARGET_MB} MB)")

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
