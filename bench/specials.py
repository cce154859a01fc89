"""What special tokens cost the Encoder: a batch of 1,000-character documents
that hold none, encoded by an Encoder without special tokens, by one with
two (which scans every text for them, as disallowed_special="all" asks) and
by that one with append=, in turns in one process (each round in another
order), on 1 and 2 threads, warm (after one batch each): the CPU time of the
process, which the machine's other load sways less than wall time; medians
of 5 rounds, MB of text per CPU second.

    .venv/bin/python bench/specials.py CORPUS TEXT...

CORPUS trains a model of 32,000 tokens; each TEXT is encoded.
"""

import statistics
import sys
import time
from pathlib import Path

from varnok_api import BPE
from varnok_tools import Encoder, silenced_stdout

ROUNDS = 5
SPECIALS = ["<|endoftext|>", "<|pad|>"]


def documents(text: str) -> list[str]:
    return [text[i:i + 1000] for i in range(0, len(text), 1000)]


def main(corpus: str, *texts: str) -> None:
    model = BPE(32000)
    with silenced_stdout():
        model.train_fromfile(corpus, 0)
    plain, special = Encoder(model), Encoder(model, SPECIALS)
    for name in texts:
        text = Path(name).read_text(encoding="utf-8")
        batch, size = documents(text), len(text.encode()) / 1e6
        for threads in (1, 2):
            runs = {
                "no specials": lambda: plain.encode_arrays(batch, threads),
                "specials, none in the texts": lambda: special.encode_arrays(batch, threads),
                "specials, append=": lambda: special.encode_arrays(batch, threads, append=SPECIALS[0]),
            }
            for run in runs.values():
                run()
            seconds: dict[str, list[float]] = {label: [] for label in runs}
            labels = list(runs)
            for round in range(ROUNDS):
                for label in labels[round % 3:] + labels[:round % 3]:
                    start = time.process_time()
                    runs[label]()
                    seconds[label].append(time.process_time() - start)
            base = statistics.median(seconds["no specials"])
            for label, times in seconds.items():
                median = statistics.median(times)
                print(f"{name}, {threads} thread{'s' * (threads > 1)}, {label}: {size / median:.1f} MB per CPU s "
                      f"(CPU time {median / base:.3f} of no specials')")


if __name__ == "__main__":
    main(*sys.argv[1:])
