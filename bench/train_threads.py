"""train_fromfile against varnok_tools.train on 1 and 2 threads, side by side:
each run a fresh process, the trainers in turns, medians over the rounds;
wall and CPU time of the training call and the process's peak memory.

    .venv/bin/python bench/train_threads.py bench/work/corpus-100MB.txt --vocab 32000 --rounds 5
"""

import argparse
import os
import statistics
import subprocess
import sys

RUN = """
import os, resource, sys, time
import varnok_api
from varnok_tools import silenced_stdout, train
path, vocab_size, how = sys.argv[1], int(sys.argv[2]), sys.argv[3]
wall, cpu = time.perf_counter(), time.process_time()
with silenced_stdout():
    if how == "module":
        model = varnok_api.BPE(vocab_size)
        model.train_fromfile(path, 0)
    else:
        model = train(path, vocab_size, threads=int(how))
wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
print(wall, cpu, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, len(model.vocab))
"""

TRAINERS = ["module", "1", "2"]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("corpus")
    parser.add_argument("--vocab", type=int, default=32000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    runs: dict[str, list[tuple[float, float, float]]] = {t: [] for t in TRAINERS}
    for _ in range(args.rounds):
        for how in TRAINERS:
            out = subprocess.run([sys.executable, "-c", RUN, args.corpus, str(args.vocab), how],
                                 capture_output=True, text=True, check=True).stdout.split()
            runs[how].append((float(out[0]), float(out[1]), float(out[2])))
            print(how, *out, flush=True, file=sys.stderr)
    print(f"{os.path.basename(args.corpus)}, {args.vocab} tokens, medians of {args.rounds} rounds; "
          f"load before/after: {os.getloadavg()}")
    print("| trainer | wall s | CPU s | peak MB | train_fromfile's wall ÷ this one's |")
    print("|---|---|---|---|---|")
    base = statistics.median(r[0] for r in runs["module"])
    for how in TRAINERS:
        wall, cpu, peak = (statistics.median(r[i] for r in runs[how]) for i in range(3))
        name = "train_fromfile" if how == "module" else f"varnok_tools.train, threads={how}"
        print(f"| {name} | {wall:.2f} | {cpu:.2f} | {peak:.0f} | {base / wall:.2f} |")


if __name__ == "__main__":
    main()
