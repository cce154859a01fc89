"""Encoding speed on held-out English text.

The last 16 MB of the corpus are held out; a model is trained on the rest
with train_fromfile (or loaded from a model saved as JSON). Then 1, 4 and
16 MB of the held-out text are encoded in one call and in 1,000-character
calls, best of three runs each. Prints MB/s (MB = 2**20 bytes of UTF-8) and,
per way of calling, how the time per MB grows from 1 to 16 MB: about 1 for
linear work, about 16 for quadratic work. Times are the process's CPU time,
so that other work on a shared machine does not count.

    python bench/encode.py [--corpus PATH] [--vocab-size N]
                           [--model PATH] [--save-model PATH]
"""

import argparse
import json
import lzma
import tempfile
import time
from pathlib import Path

import varnok_api

ROOT = Path(__file__).resolve().parents[1]
MB = 1 << 20
SIZES_MB = (1, 4, 16)
CHUNK_CHARS = 1000
RUNS = 3


def split_corpus(data):
    """(training bytes, held-out bytes): the held-out part is the last 16 MB,
    moved forward to a character boundary."""
    cut = len(data) - SIZES_MB[-1] * MB
    while data[cut] & 0xC0 == 0x80:
        cut += 1
    return data[:cut], data[cut:]


def train(training, vocab_size):
    with tempfile.NamedTemporaryFile(suffix=".txt") as corpus:
        corpus.write(training)
        corpus.flush()
        model = varnok_api.BPE(vocab_size)
        model.train_fromfile(corpus.name, 0)
    return model


def load_model(path):
    tables = json.loads(Path(path).read_text(encoding="utf-8"))
    model = varnok_api.BPE(tables["vocab_size"])
    model.vocab = tables["vocab"]
    model.merge_rank = {int(key): rank for key, rank in tables["merge_rank"].items()}
    model.token_to_id = tables["token_to_id"]
    return model


def save_model(model, path):
    tables = {
        "vocab_size": model.vocab_size,
        "vocab": model.vocab,
        "merge_rank": {str(key): rank for key, rank in model.merge_rank.items()},
        "token_to_id": model.token_to_id,
    }
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    Path(path).write_text(json.dumps(tables, ensure_ascii=False), encoding="utf-8")


def best_time(work):
    times = []
    for _ in range(RUNS):
        start = time.process_time()
        work()
        times.append(time.process_time() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpus", default=ROOT / ".." / "shared" / "corpora" / "en.txt.xz", type=Path)
    parser.add_argument("--vocab-size", default=32_000, type=int)
    parser.add_argument("--model", type=Path, help="load this saved model instead of training")
    parser.add_argument("--save-model", type=Path, help="save the model used as JSON")
    args = parser.parse_args()

    training, held_out = split_corpus(lzma.decompress(args.corpus.read_bytes()))
    model = load_model(args.model) if args.model else train(training, args.vocab_size)
    del training
    if args.save_model:
        save_model(model, args.save_model)
    print(f"model: {len(model.vocab)} tokens, {len(model.merge_rank)} merges")

    seconds_per_mb = {}
    print(f"{'held-out':>8} {'one call':>12} {'1,000-char calls':>18}")
    for size in SIZES_MB:
        text = held_out[:size * MB].decode("utf-8", errors="ignore")
        mb = len(text.encode("utf-8")) / MB
        chunks = [text[i:i + CHUNK_CHARS] for i in range(0, len(text), CHUNK_CHARS)]
        whole = best_time(lambda: model.encode(text))
        pieces = best_time(lambda: [model.encode(chunk) for chunk in chunks])
        seconds_per_mb[size] = (whole / mb, pieces / mb)
        print(f"{size:>5} MB {mb / whole:>8.2f} MB/s {mb / pieces:>13.2f} MB/s")

    first, last = seconds_per_mb[SIZES_MB[0]], seconds_per_mb[SIZES_MB[-1]]
    print(f"time per MB, {SIZES_MB[-1]} MB / {SIZES_MB[0]} MB: "
          f"one call {last[0] / first[0]:.2f}, 1,000-char calls {last[1] / first[1]:.2f}")


if __name__ == "__main__":
    main()
