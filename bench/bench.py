"""The benchmarks of varnok_api, each report written to the folder --out.

  train    training, quality and encoding against the other BPE tools, each
           measurement in a fresh process (results.md, results.json, plots)
  encode   encoding and decoding side by side with tiktoken and Hugging Face
           tokenizers in one process, and with an earlier build (encode.md)
  dataset  varnok encode-dataset against a user's loop, and beside an earlier
           build (dataset.md); needs Dask, so it runs in the module's own
           environment
  all      dataset (with --dataset-python), encode, then train
  report   results.md and the plots again from results.json
"""
import argparse
import json
import subprocess
import sys
from pathlib import Path

import encode
import report
import train
from common import BENCH, HELDOUT_MB


def number_list(text):
    return [float(x) if "." in x else int(x) for x in text.split(",")]


def parse_args(argv=None):
    shared = argparse.ArgumentParser(add_help=False, formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    shared.add_argument("--out", type=Path, default=BENCH, help="folder of the reports")
    corpora = argparse.ArgumentParser(add_help=False, parents=[shared])
    corpora.add_argument("--corpora", type=Path, required=True, help="folder of *.txt.xz sources")

    training = argparse.ArgumentParser(add_help=False)
    training.add_argument("--install-failures", type=Path, help="lines 'requirement: error' from the install")
    training.add_argument("--smoke", action="store_true",
                       help="1 MB corpus, one run, small vocabularies; tolerates a module that cannot train yet")
    training.add_argument("--runs", type=int, default=3, help="runs per measurement")
    training.add_argument("--limit", type=float, default=900, help="seconds for one training run")
    training.add_argument("--enc-limit", type=float, default=300, help="seconds for one encoding or quality run")
    training.add_argument("--sizes", type=number_list, default=[5, 25, 100], help="training corpora, MB")
    training.add_argument("--vocabs", type=number_list, default=[8000, 32000], help="vocabulary sizes")
    training.add_argument("--scale-vocabs", type=number_list, default=[1000, 4000, 8000, 16000, 32000],
                       help="vocabulary sizes of the scaling runs, on the middle corpus size")
    training.add_argument("--enc-sizes", type=number_list, default=[1, 16], help="held-out texts, MB")
    training.add_argument("--cjk-sizes", type=number_list, default=[25],
                       help="CJK-heavy training texts without spaces, written at run time, MB")
    training.add_argument("--large-gb", type=float, default=4,
                       help="size of the module's one large training run, GB (0: none)")
    training.add_argument("--tools", default=",".join(train.TRAINERS), help="trainers to run, comma-separated")
    training.add_argument("--cores-rounds", type=int, default=5,
                          help="rounds of the runs on 1 and 2 cores (the largest size and vocabulary)")
    training.add_argument("--cores-only", action="store_true",
                          help="only the runs on 1 and 2 cores; writes cores.md and results.json")

    encoding = argparse.ArgumentParser(add_help=False)
    encoding.add_argument("--before", type=Path, help="folder of an earlier build of the module to compare with")
    encoding.add_argument("--text-mb", type=float, default=encode.TEXT_MB,
                          help="MB of each text that the encoding benchmark encodes")

    documents = argparse.ArgumentParser(add_help=False)
    documents.add_argument("--dataset-mb", type=float, default=400, help="MB of documents to encode")
    documents.add_argument("--unlearnt-mb", type=float, default=77,
                           help="MB of text that the model never learnt (multi.txt's lines) to encode")
    documents.add_argument("--dataset-runs", type=int, default=3, help="runs of each way")
    documents.add_argument("--before-dataset", type=Path,
                           help="folder of an earlier build of the module and its tools, whose "
                                "`varnok encode-dataset` is timed beside this build's")

    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = p.add_subparsers(dest="command", required=True)

    def command(name, *parents):
        return commands.add_parser(name, parents=[corpora, *parents],
                                   formatter_class=argparse.ArgumentDefaultsHelpFormatter)

    command("train", training)
    # Answers the requests of another process of the benchmark (encode.Server).
    encode_command = command("encode", encoding)
    encode_command.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    encode_command.add_argument("--serve-threads", type=int, default=1, help=argparse.SUPPRESS)
    command("dataset", documents)
    command("all", training, encoding, documents).add_argument(
        "--dataset-python", default=sys.executable, help="the interpreter of the dataset benchmark, which has Dask")
    commands.add_parser("report", parents=[shared], formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    args = p.parse_args(argv)
    if args.command in ("train", "all") and max(args.enc_sizes) > HELDOUT_MB:
        p.error(f"encoding sizes are limited to the {HELDOUT_MB} MB held-out text")
    return args


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    print(text)
    print(f"wrote {path}")


def main(argv=None):
    args = parse_args(argv)
    if args.command == "report":
        report.write_training(json.loads((args.out / "results.json").read_text()), args.out)
    elif args.command == "dataset":
        import dataset  # needs Dask, which only the module's own environment has
        write(args.out / "dataset.md", report.dataset_report(*dataset.run(
            args.corpora, args.dataset_mb, args.unlearnt_mb, args.dataset_runs, args.before_dataset)))
    elif args.command == "encode":
        results = encode.run(args.corpora, args.before, args.serve, args.serve_threads, args.text_mb)
        if results:
            write(args.out / "encode.md", report.encode_report(results))
    else:
        if args.command == "all":
            # The dataset and the encoding parts in processes of their own:
            # the one needs Dask, the other keeps its one-thread settings to
            # itself. The training report, last, links their reports.
            def part(python, command, *options):
                subprocess.run([python, str(BENCH / "bench.py"), command, "--corpora", str(args.corpora),
                                "--out", str(args.out), *options], check=True)

            part(args.dataset_python, "dataset", "--dataset-mb", str(args.dataset_mb),
                 "--unlearnt-mb", str(args.unlearnt_mb), "--dataset-runs", str(args.dataset_runs),
                 *(["--before-dataset", str(args.before_dataset)] if args.before_dataset else []))
            part(sys.executable, "encode", "--text-mb", str(args.text_mb),
                 *(["--before", str(args.before)] if args.before else []))
        train.run(args)


if __name__ == "__main__":
    main()
