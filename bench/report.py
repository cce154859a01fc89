# The reports, each in Markdown: the training benchmark's OUT/results.md and
# its PNG plots, from the results it keeps in OUT/results.json; the encoding
# and the dataset benchmarks' from the figures they return. Figures and
# ratios only: no verdicts.
import statistics

from common import CALL_CHARS, MB

OURS = "varnok_api"

# How each trainer is set up to do the module's work (see runner.py).
SETUP = {
    OURS: "`BPE(V).train_fromfile(path, 0)`; single-threaded.",
    "tokenizers": "`BpeTrainer(vocab_size=V, min_frequency=0)` (no alphabet limit), no special tokens, "
                  "normalizer only TAB/LF/CR to SPACE, `Metaspace(U+0120, prepend_scheme='never', "
                  "split=True)`; text fed by `train_from_iterator` in 8 KiB pieces cut before "
                  "whitespace, so it sees the module's words; multi-threaded.",
    "sentencepiece": "`model_type=bpe, input_sentence_size=0, character_coverage=1.0, "
                     "normalization_rule_name=identity, remove_extra_whitespaces=False, "
                     "split_by_whitespace=True, split_by_unicode_script=False, split_by_number=False, "
                     "max_sentence_length=2^30, max_sentencepiece_length=512`, `<unk>` only; reads "
                     "lines (a line start is a word start, blank lines are skipped); "
                     "`num_threads` = cores.",
    "youtokentome": "`BPE.train(vocab_size=V, coverage=1.0, n_threads=-1)`; splits on whitespace "
                    "and marks every word start; its V includes 4 special tokens.",
    "rustbpe": "byte-level; `train_from_iterator(pieces, V, pattern=r'\\s?\\S+|\\s')` (a whitespace "
               "character opens the next word); multi-threaded.",
    "bpeasy": "byte-level; `train_bpe(pieces, r'\\s?\\S+|\\s', max_token_length=65536, V)`; "
              "multi-threaded.",
}


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(map(str, row)) + " |" for row in rows]
    return "\n".join(lines) + "\n"


def machine(meta):
    """The machine and the load on it, from run_meta."""
    m = meta["machine"]
    return (f"{m['cores']} cores, {m['memory_gib']} GiB memory, {m['cpu']}; {m['system']}; Python {m['python']}. "
            "Load average (1 min) at the start and the end of the run: "
            + " and ".join(f"{x:.2f}" for x in meta["load"]) + "; other work on the machine slows the runs.")


def baseline_from(meta):
    baseline = meta.get("baseline", {})
    return f"commit {baseline.get('commit', '?')} ({baseline.get('date', '?')})"


def summary(runs):
    """Medians over the runs; status is that of the first run that failed."""
    ok = [r for r in runs if r["status"] == "ok"]
    bad = [r for r in runs if r["status"] != "ok"]
    out = {"status": bad[0]["status"] if bad else "ok", "error": bad[0].get("error") if bad else None}
    if not ok:
        return out
    for key, field, scale in (("seconds", "seconds", 1), ("cpu", "cpu_seconds", 1),
                              ("rss_mb", "rss_kb", 1 / 1024), ("before_mb", "rss_before_kb", 1 / 1024)):
        out[key] = statistics.median(r[field] for r in ok) * scale
    out.update({key: ok[0].get(key) for key in ("tokens", "bytes", "digest", "model_tokens")})
    return out


def failed(s, limit):
    """What stands in the time column of a measurement that did not finish."""
    return {"timeout": f"> {limit:g} s", "skipped": f"> {limit:g} s *"}.get(s["status"], "error")


def mb(size):
    return f"{size:g} MB"


def text_of(record):
    return record.get("text", "mixed")


def before(results, record):
    """The module's figures at the baseline commit, for one of its records,
    as "time s / peak MB"."""
    if record["tool"] != OURS:
        return "–"
    old = next((b for b in results["meta"].get("baseline", {}).get("train", [])
                if (b["text"], b["size_mb"], b["vocab"]) == (text_of(record), record["size_mb"], record["vocab"])),
               None)
    return f"{old['seconds']:.1f} s / {old['rss_mb']:.0f} MB" if old else "–"


def training_rows(results, limit, sizes=None, vocabs=None, tools=None, text="mixed"):
    records = [r for r in results["train"] if text_of(r) == text]
    ours = {(r["size_mb"], r["vocab"]): summary(r["runs"]) for r in records if r["tool"] == OURS}
    rows = []
    for r in sorted(records, key=lambda r: (r["vocab"], r["size_mb"])):
        if (sizes and r["size_mb"] not in sizes) or (vocabs and r["vocab"] not in vocabs) \
                or (tools and r["tool"] not in tools):
            continue
        s, base = summary(r["runs"]), ours.get((r["size_mb"], r["vocab"]))
        ratio = f"{s['seconds'] / base['seconds']:.2f}" if s["status"] == "ok" and base \
            and base["status"] == "ok" else "–"
        figures = [f"{s['seconds']:.1f}", ratio, f"{s['cpu']:.1f}", f"{s['rss_mb']:.0f}", f"{s['before_mb']:.0f}"] \
            if s["status"] == "ok" else [failed(s, limit)] + ["–"] * 4
        rows.append([r["vocab"], mb(r["size_mb"]), r["tool"], *figures, before(results, r)])
    return rows


TRAIN_HEADER = ["vocab", "corpus", "tool", "time s", "time ÷ varnok_api", "CPU s", "peak RSS MB",
                "RSS before training MB", "varnok_api before (time / peak)"]


def training_ratios(results):
    """The module at the largest mixed corpus against the fastest and the
    leanest peer, and its growth in time and peak memory from the next
    smaller size."""
    sizes = results["meta"]["args"]["sizes"]
    mixed = [r for r in results["train"] if text_of(r) == "mixed"]
    rows = []
    for vocab in results["meta"]["args"]["vocabs"]:
        at = {(r["tool"], r["size_mb"]): summary(r["runs"]) for r in mixed if r["vocab"] == vocab}
        ours = at.get((OURS, sizes[-1]))
        peers = {tool: s for (tool, size), s in at.items() if size == sizes[-1] and tool != OURS and s["status"] == "ok"}
        if not ours or ours["status"] != "ok" or not peers:
            continue
        fastest = min(peers, key=lambda t: peers[t]["seconds"])
        leanest = min(peers, key=lambda t: peers[t]["rss_mb"])
        middle = at.get((OURS, sizes[-2])) if len(sizes) > 1 else None
        grown = [f"{ours['seconds'] / middle['seconds']:.2f}", f"{ours['rss_mb'] / middle['rss_mb']:.2f}"] \
            if middle and middle["status"] == "ok" else ["–", "–"]
        rows.append([vocab, f"{ours['seconds'] / peers[fastest]['seconds']:.2f} ({fastest})",
                     f"{ours['rss_mb'] / peers[leanest]['rss_mb']:.2f} ({leanest})", *grown])
    middle, largest = mb(sizes[-2] if len(sizes) > 1 else sizes[-1]), mb(sizes[-1])
    return table(["vocab", f"time ÷ fastest peer, {largest}", f"peak ÷ leanest peer, {largest}",
                  f"time {largest} ÷ {middle}", f"peak {largest} ÷ {middle}"], rows)


def large_section(results, limit):
    large = results.get("large")
    if not large:
        return "Not run (`--large-gb 0`).\n"
    s = summary(large["runs"])
    figures = [f"{s['seconds']:.1f}", f"{s['cpu']:.1f}", f"{s['rss_mb']:.0f}"] if s["status"] == "ok" \
        else [failed(s, limit), "–", "–"]
    old = results["meta"].get("baseline", {}).get("large")
    shown = f"{old['seconds']:.1f} s / {old['cpu']:.1f} s / {old['rss_mb']:.0f} MB" \
        if old and old["vocab"] == large["vocab"] and abs(old["bytes"] - large["bytes"]) < 0.01 * large["bytes"] else "–"
    return table(["corpus", "vocab", "time s", "CPU s", "peak RSS MB", "varnok_api before (time / CPU / peak)"],
                 [[f"{large['bytes'] / 1e9:.2f} GB ({large['source']} repeated)", large["vocab"], *figures, shown]])


def quality_section(results):
    records = results["quality"]
    configs = sorted({(r["size_mb"], r["vocab"]) for r in records}, key=lambda c: (c[1], c[0]))
    tools = list(dict.fromkeys(r["tool"] for r in records))
    by = {(r["tool"], r["size_mb"], r["vocab"]): summary(r["runs"]) for r in records}
    rows = []
    for tool in tools:
        row = [tool]
        for config in configs:
            s = by.get((tool, *config))
            if s and s["status"] == "ok":
                size = "" if s["model_tokens"] == config[1] else f" ({s['model_tokens']} tokens)"
                row.append(f"{1000 * s['tokens'] / s['bytes']:.1f}{size}")
            else:
                row.append(s["status"] if s else "–")
        rows.append(row)
    return table(["tool"] + [f"{v} on {mb(size)}" for size, v in configs], rows)


def encoding_section(results, limit):
    records = results["encode"]
    ours = {(r["size_mb"], r["chunk"]): (summary(r["runs"]), r["model"]) for r in records if r["tool"] == OURS}
    rows = []
    for r in records:
        s = summary(r["runs"])
        base, base_model = ours.get((r["size_mb"], r["chunk"]), ({"status": "–"}, None))
        same = "–"
        if r["tool"] != OURS and r["model"] == base_model and s["status"] == base["status"] == "ok":
            same = "yes" if s["digest"] == base["digest"] else "no"
        figures = [f"{s['bytes'] / MB / s['seconds']:.2f}", s["tokens"], f"{s['rss_mb']:.0f}"] \
            if s["status"] == "ok" else [failed(s, limit), "–", "–"]
        rows.append([r["tool"], mb(r["size_mb"]), f"{r['chunk']}-char calls" if r["chunk"] else "one call",
                     *figures, same])
    return table(["encoder", "text", "calls", "MB/s", "tokens", "peak RSS MB", "same ids as varnok_api"],
                 rows)


def plots(results, out):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    meta = results["meta"]
    train = [r for r in results["train"] if text_of(r) == "mixed"]
    vocabs = sorted({r["vocab"] for r in train if r["vocab"] in meta["args"]["vocabs"]})
    tools = list(dict.fromkeys(r["tool"] for r in train))
    files = []
    panels = (("seconds", "training time, s"), ("rss_mb", "peak RSS, MB"))

    def lines(ax, tools, x_key, pick, key, label):
        """A line per tool of its finished runs that pick chooses, against x_key."""
        for tool in tools:
            points = sorted((r[x_key], summary(r["runs"])) for r in train if r["tool"] == tool and pick(r))
            points = [(x, s) for x, s in points if s["status"] == "ok"]
            if points:
                ax.plot([x for x, _ in points], [s[key] for _, s in points], marker="o", label=tool)
        ax.set_ylabel(label)
        ax.grid(True, alpha=0.3)

    def save(fig, name):
        fig.tight_layout()
        fig.savefig(out / name, dpi=100)
        files.append(name)
        plt.close(fig)

    if vocabs:
        fig, axes = plt.subplots(2, len(vocabs), figsize=(6 * len(vocabs), 8), squeeze=False)
        for col, vocab in enumerate(vocabs):
            for row, (key, label) in enumerate(panels):
                ax = axes[row][col]
                lines(ax, tools, "size_mb", lambda r, v=vocab: r["vocab"] == v and r["size_mb"] in meta["args"]["sizes"],
                      key, label)
                ax.set_yscale("log")
                ax.set_xlabel("corpus, MB")
                ax.set_title(f"{vocab} tokens")
        axes[0][0].legend(fontsize=8)
        fig.suptitle("Training against corpus size (lines end where a run exceeded the limit)")
        save(fig, "training_corpus_size.png")

    scale_size = meta.get("scale_size_mb")
    if scale_size is not None:
        fig, axes = plt.subplots(1, 2, figsize=(12, 4.5))
        for ax, (key, label) in zip(axes, panels):
            lines(ax, (OURS, meta.get("fastest_peer")), "vocab", lambda r: r["size_mb"] == scale_size, key, label)
            ax.set_xlabel("vocabulary size")
        axes[0].legend(fontsize=8)
        fig.suptitle(f"Training against vocabulary size, {mb(scale_size)} corpus")
        save(fig, "training_vocab_size.png")

    if results["encode"]:
        modes = list(dict.fromkeys((r["size_mb"], r["chunk"]) for r in results["encode"]))
        encoders = list(dict.fromkeys(r["tool"] for r in results["encode"]))
        fig, ax = plt.subplots(figsize=(10, 1 + 0.5 * len(modes) * len(encoders)))
        width = 0.8 / len(encoders)
        for i, encoder in enumerate(encoders):
            labelled = False
            for j, mode in enumerate(modes):
                r = next((r for r in results["encode"] if r["tool"] == encoder
                          and (r["size_mb"], r["chunk"]) == mode), None)
                s = summary(r["runs"]) if r else {"status": "–"}
                y = j + i * width
                if s["status"] == "ok":
                    ax.barh(y, s["bytes"] / MB / s["seconds"], height=width, color=f"C{i}",
                            label=None if labelled else encoder)
                    labelled = True
                else:
                    shown = failed(s, meta["args"]["enc_limit"]) if r else "not run"
                    ax.text(0.01, y, f"{encoder}: {shown}", va="center", fontsize=8,
                            transform=ax.get_yaxis_transform())
        ax.set_yticks([j + 0.4 - width / 2 for j in range(len(modes))])
        ax.set_yticklabels([f"{mb(size)}, {f'{chunk}-char calls' if chunk else 'one call'}"
                            for size, chunk in modes])
        ax.set_xscale("log")
        ax.set_xlabel("MB/s (log scale)")
        ax.legend(fontsize=8)
        ax.set_title("Encoding throughput")
        save(fig, "encoding.png")
    return files


def write_training(results, out):
    meta = results["meta"]
    args = meta["args"]
    limit, enc_limit = args["limit"], args["enc_limit"]
    md = [f"# Benchmark: varnok_api against other BPE tokenizers\n",
          f"Generated by `make bench` on {meta['date']} from commit {meta['commit']}"
          f"{' (smoke run: 1 MB corpus, one run; not a result)' if args['smoke'] else ''}; "
          f"the whole run took {meta.get('total_minutes', '?')} min.\n",
          "## Machine and tools\n",
          f"- {machine(meta)}",
          "- Tools: " + "; ".join(f"{name} {t['version']}" + (f" (lacks {', '.join(t['missing'])})" if t.get("missing") else "")
                                for name, t in meta["tools"].items() if "version" in t) + ".",
          ]
    unavailable = {n: t["error"] for n, t in meta["tools"].items() if "error" in t}
    if unavailable:
        md.append("- Not available: " + "; ".join(f"{n}: `{e}`" for n, e in unavailable.items()) + ".")
    md += ["- youtokentome 1.0.6 is a source package whose setup imports Cython without declaring it: "
           "a plain `pip install youtokentome` fails with `ModuleNotFoundError: No module named 'Cython'`; "
           "the Makefile installs Cython first and builds it with `--no-build-isolation`.",
           "",
           "## How it was measured\n",
           f"- Command: `{meta['command']}` (the training part of `make bench`; `make bench BENCH_RUNS=1 "
           "BENCH_LIMIT=300 BENCH_SIZES=5,25 ...` changes its size, see the Makefile).",
           f"- Corpora: built from {meta['args']['corpora']}/*.txt.xz: the last paragraphs "
           f"of each source, in proportion to its size, form a {meta['heldout_mb']} MB held-out text that no "
           "training corpus contains; the remaining paragraphs of the sources are interleaved by share "
           "of bytes and repeated as needed to reach each size. Files (bytes): "
           + ", ".join(f"{name} {size:,}" for name, size in meta["files"].items()) + ".",
           "- Each run is a fresh process (`bench/runner.py`), its stdout discarded. **Time** is the wall "
           "time of the training (or encoding) call alone, measured inside that process: reading the "
           "corpus is part of it, interpreter start-up, imports and saving the model are not. **Peak RSS** "
           "is the child's `ru_maxrss` from `os.wait4`, i.e. the whole process including the interpreter; "
           "the RSS before the measured call shows that base. **CPU s** is user + system time of the child; "
           "above the wall time it shows threads at work.",
           f"- Median of {args['runs']} run(s). A training run is killed after {limit:g} s and an encoding or "
           f"quality run after {enc_limit:g} s (\"> limit\"); \"*\" marks a run not tried because the same "
           "tool already exceeded the limit on a smaller input.",
           "- Every tool learns from the same words: split on TAB/LF/CR/SPACE, a word start marked, no "
           "normalisation, no sampling, every character kept, no minimum frequency. Setup per tool:",
           ]
    md += [f"  - {tool}: {text}" for tool, text in SETUP.items()]
    md += ["",
           "## Training\n",
           "Wall time, ratio of the time to the module's (above 1: slower than varnok_api), CPU time and "
           "peak memory. Plot: `training_corpus_size.png`.\n",
           table(TRAIN_HEADER, training_rows(results, limit, sizes=args["sizes"], vocabs=args["vocabs"])),
           f"The last column holds the module's figures from {baseline_from(meta)}: "
           f"{meta.get('baseline', {}).get('what', '')}\n",
           "The module against the fastest and the leanest peer on the largest corpus, and its growth "
           "from the next smaller one, from the table above:\n",
           training_ratios(results),
           "### CJK-heavy text without spaces\n",
           "Chinese- and Japanese-like text written at run time by `bench/common.py` (ideographs and kana "
           "from Python's Unicode database, words drawn with Zipf-like frequencies, clauses run together "
           "without spaces), so that a word of the trainer is a whole clause: long, and rarely repeated. "
           f"The distinct words then hold nearly the whole corpus. The module and the fastest peer "
           f"({meta.get('fastest_peer')}).\n",
           table(TRAIN_HEADER, training_rows(results, limit, text="cjk")),
           "### A large corpus\n",
           "The module alone, once, on the largest mixed corpus repeated to the size shown: as many bytes "
           "as a large corpus, as many distinct words as the one repeated, so its memory stays that of "
           "the distinct words, and its time is nearly all the pass that reads and counts the words. "
           f"The last column: the module at {baseline_from(meta)}, on a corpus of the same size.\n",
           large_section(results, limit),
           "## Quality of equal work\n",
           f"Tokens per 1,000 bytes of the first {meta['quality_mb']} MB of held-out text (fewer is better), "
           "for each vocabulary of the same size. Each tool encodes the held-out paragraphs with their line "
           "breaks turned into spaces, i.e. the words that every trainer saw. Characters unknown to a "
           "model are dropped by varnok_api and tokenizers, become `<unk>` in sentencepiece and "
           "youtokentome, and bytes in the byte-level tools (encoded with tiktoken). A model that does not "
           "hold exactly the asked number of tokens shows its own count.\n",
           quality_section(results),
           "## Encoding\n",
           f"Throughput on held-out text with the {meta.get('encode_vocab')}-token vocabulary trained on the "
           f"{mb(meta.get('scale_size_mb', 0))} corpus, in one call and in calls of {meta['chunk_chars']} "
           "characters (one call each, no batching). `tokenizers (module's vocab)` is a Hugging Face BPE "
           "model built from varnok_api's `vocab` and `merge_rank` (merges sorted by rank), pre-tokenized "
           "as the module encodes (SPACE becomes the marker that opens a word, characters without a token "
           "are dropped); its last column tells whether it returned exactly the module's ids (the module reduces a code "
           "point above U+FFFF to its low 16 bits, Hugging Face does not, so such characters can make a "
           "difference). "
           f"`tiktoken` uses a byte-level vocabulary of the same size trained by "
           f"{meta.get('tiktoken_vocab_from') or '(none available)'} on the same corpus. "
           "Plot: `encoding.png`.\n",
           encoding_section(results, enc_limit),
           *(["Encoding beside tiktoken and Hugging Face tokenizers in one process, and beside an earlier "
              "build: [encode.md](encode.md).\n"] if (out / "encode.md").exists() else []),
           *(["Encoding a dataset on Dask with 1 and 2 worker processes, against a plain loop: "
              "[dataset.md](dataset.md).\n"] if (out / "dataset.md").exists() else []),
           "## Scaling\n",
           f"varnok_api and the fastest peer ({meta.get('fastest_peer')}, the quickest on the largest "
           "configuration a peer finished).\n",
           "Against corpus size:\n",
           table(TRAIN_HEADER, training_rows(results, limit, sizes=args["sizes"], vocabs=args["vocabs"],
                                             tools=(OURS, meta.get("fastest_peer")))),
           f"Against vocabulary size, {mb(meta.get('scale_size_mb', 0))} corpus (plot: "
           "`training_vocab_size.png`):\n",
           table(TRAIN_HEADER, training_rows(results, limit, sizes=[meta.get("scale_size_mb")],
                                             tools=(OURS, meta.get("fastest_peer")))),
           ]
    files = plots(results, out)
    md += ["## Plots\n"] + [f"![{f}]({f})\n" for f in files]
    (out / "results.md").write_text("\n".join(md), encoding="utf-8")



def generated(meta):
    return f"Generated by `{meta['command']}` on {meta['date']} from commit {meta['commit']}.\n"


def ratio(a, b):
    return f"{a / b:.2f}" if b else "–"


def calls(chunked):
    return f"{CALL_CHARS:,}-char calls" if chunked else "one call"


def encode_report(results):
    """The encoding benchmark's report: encoding beside the peers (and the
    earlier build, where measured), the first call after an assignment, the
    memory at the word cache's cap, and decoding."""
    meta, speeds = results["meta"], results["speeds"]
    before = "before_module" in meta
    peers = [t for t in next(iter(speeds.values())) if t not in ("before", OURS)]
    header = ["text", "calls", "measurement", *(["before"] if before else []), OURS, *peers,
              *(["before ÷ tiktoken"] if before else []), f"{OURS} ÷ tiktoken"]
    rows = []
    for (name, chunked), row in speeds.items():
        for measurement, label in (("new", "new model"), ("warm", "warm (same text again)")):
            theirs = row["tiktoken"][measurement] if "tiktoken" in row else 0
            earlier = [row["before"][measurement]] if before else []
            rows.append([name, calls(chunked), label, *(f"{x:.1f}" for x in earlier),
                         f"{row[OURS][measurement]:.1f}", *(f"{row[t][measurement]:.1f}" for t in peers),
                         *(ratio(x, theirs) for x in earlier), ratio(row[OURS][measurement], theirs)])
    (first, then), (grown, words) = results["first_call"], results["memory"]
    earlier_call, earlier_memory = results.get("before_first_call"), results.get("before_memory")
    texts = ", ".join(f"{name} {size:.1f} MB" for name, size in meta["texts_mb"].items())
    return "\n".join([
        "# Benchmark: encoding and decoding side by side\n",
        generated(meta),
        f"- Machine: {machine(meta)}",
        f"- Model: {meta['vocab']:,} tokens trained on {meta['corpus_mb']:.1f} MB of en.txt by each tool (the "
        "module; rustbpe, its ranks encoded with tiktoken; Hugging Face tokenizers given the module's vocab "
        f"and merges); texts: {texts}, the English held out from the training.",
        *([f"- Not available: {'; '.join(meta['missing'])}."] if meta["missing"] else []),
        *([f"- before: {meta['before_module']}, measured in a process of its own, each figure just before "
           "this build's."] if before else []),
        f"- One process, one thread, CPU time, MB = 10**6 bytes of UTF-8; the best of {meta['runs']} runs. "
        "A new model is rebuilt from its saved state before each run, so that its tables and word cache "
        "start empty (every word is met for the first time); a warm one encodes the same text again.\n",
        "Encoding, MB/s (CPU time); ratio against tiktoken:\n",
        table(header, rows),
        f"First {CALL_CHARS:,}-char call after an assignment (tables rebuilt): {first:.2f} ms; the next call: "
        f"{then:.3f} ms" + (f" (before: {earlier_call[0]:.2f} and {earlier_call[1]:.3f} ms)" if earlier_call else "")
        + ".\n",
        f"Memory of the tables and the word cache after {words:,} distinct words (past the cap): {grown:.1f} MB"
        + (f" (before: {earlier_memory[0]:.1f} MB)" if earlier_memory else "") + ".\n",
        f"Decoding the ids of the English text, MB/s of that text (best CPU time of {meta['runs']}):\n",
        table(["decoder", "one call", calls(True)],
              [[tool, f"{whole:.1f}", f"{chunked:.1f}"] for tool, (whole, chunked) in results["decode"].items()]),
    ])


def dataset_report(meta, runs):
    """The dataset benchmark's report from the runs of each way (see
    dataset.py); the best run of each way by wall time counts."""
    docs, size, loops, workers = meta["documents"], meta["bytes"] / MB, meta["loops"], meta["command_workers"]
    best = {way: min(results, key=lambda r: r["seconds"]) for way, results in runs.items()}
    user, one, encode = best["user"], best[1], best["encode"]
    with_start = {**best[2], "seconds": best[2]["seconds"] + best[2]["startup"]}
    labels = {"user": "**the user's loop: encode each document, write the same files (baseline)**",
              "encode": "the encode loop alone, no reading, no files (reference)",
              "loops": f"{loops} encode loops at once, each over 1/{loops} of the documents",
              "in-process": "the tool's partition routine in one process, no Dask",
              **{n: f"on Dask, {n} worker{'s' * (n > 1)}, cluster running" for n in meta["workers"]},
              "start": "on Dask, 2 workers, the cluster's start included",
              "command": f"`varnok encode-dataset --workers {workers}` from a shell"}
    rows = [[labels[way], f"{r['seconds']:.2f}", f"{r['cpu']:.2f}", f"{size / r['seconds']:.1f}",
             f"{user['seconds'] / r['seconds']:.2f}", ", ".join(f"{x['seconds']:.2f}" for x in runs.get(way, []))]
            for way, r in [*best.items(), ("start", with_start)]]
    phases = [[n, *(f"{best[n][key]:.2f}" for key in ("startup", "before", "load", "first_extra", "gaps", "after",
                                                       "tasks")), per_doc(best[n]["tasks"], docs)]
              for n in meta["workers"]]
    fixed = one["before"] + one["first_extra"] + one["gaps"] + one["after"]
    steady = one["seconds"] - fixed
    steady_overhead = 100 * (steady - user["seconds"]) / user["seconds"]

    def share(seconds, base):
        return f"{100 * seconds / base:.1f} %"

    return "\n".join([
        "# Benchmark: encoding a dataset on Dask\n",
        generated(meta),
        f"- Machine: {machine(meta)}",
        f"- Documents: {docs:,} of {meta['doc_chars']:,} characters (the last may be shorter), {size:.1f} MB "
        f"of UTF-8: `corpus-{meta['corpus_mb']}MB.txt` (built from the shared corpora) with its "
        "line ends turned into spaces, one document a line, from its start again as often as needed.",
        f"- Model: {meta['vocab']:,} tokens learnt from `corpus-{meta['train_mb']}MB.txt`, restored from its "
        f"file for every run of every way (an empty word cache each time); {meta['tokens']:,} tokens in "
        f"all, the same from every way. The tool cut the input into {meta['partitions']} partitions. "
        f"The user's loop wrote the same files as the tool, byte for byte: {meta['same_files']}.",
        "- The user's loop, the baseline: what a user writes first, in one process: for each partition "
        "of the tool's plan, read its lines, `ids.extend(model.encode(doc))` for each, then `np.save` "
        "the ids as `uint16` and the offsets as `int64`. The encode loop: `for doc in docs: "
        f"model.encode(doc)` over the documents held in memory; {loops} encode loops: the same in "
        f"{loops} processes at once, each over its share, timed from the moment all are ready to the "
        "end of the last (what the cores give at the time, without Dask or files). One process: the "
        "tool's `encode_partition` for each partition in turn, without Dask. Dask: the tool "
        "(`varnok_tools.dataset.encode_dataset`) with `--scheduler` on the `LocalCluster` that it "
        "starts without one (one-thread worker processes), started before the clock runs and timed "
        "apart; its time covers connecting, loading and shipping the model, reading, encoding, "
        "writing the files and the manifest, and its CPU time adds the workers' to that of the "
        "benchmark's process, which holds the client and the scheduler. The command: `varnok "
        f"encode-dataset ... --workers {workers}` in a new process, which starts Python, "
        "imports Dask and starts its own local cluster before it encodes.",
        f"- Best of {meta['runs']} runs by wall time, taken in turns; every run's time in the last column.\n",
        table(["way", "time s", "CPU s", "MB/s", "speed-up over the user's loop", "runs, s"], rows),
        "Where the Dask runs' time goes, from Dask's task stream (seconds; the phases of the best run):",
        "starting the cluster (before the clock); from the start of the command to the first task "
        "(loading and digesting the model, timed on its own too, connecting, shipping the model and "
        "building it in each worker, submitting); the first task of each worker beyond the median "
        "task (first use of the model and of the worker's memory); a worker's idle time between its "
        "tasks; from the end of the last task to the end of the command (gathering, counting, the "
        "manifest); and the tasks themselves, in all and per document.\n",
        table(["workers", "cluster start", "before the first task", "of which loading the model",
               "first task's extra", "gaps", "after the last task", "tasks", "tasks per document"], phases),
        f"Per document (the user's loop: {per_doc(user['seconds'], docs)} per document; the encode loop: "
        f"{per_doc(encode['seconds'], docs)}):",
        f"- writing the dataset the user's way, the user's loop less the encode loop in CPU time: "
        f"{per_doc(user['cpu'] - encode['cpu'], docs)}, {share(user['cpu'] - encode['cpu'], encode['cpu'])} "
        "of the encode loop;",
        f"- the tool's partition routine against the user's loop, in CPU time: "
        f"{per_doc(best['in-process']['cpu'] - user['cpu'], docs)}, "
        f"{share(best['in-process']['cpu'] - user['cpu'], user['cpu'])};",
        f"- the Dask run with 1 worker less its fixed costs ({fixed:.2f} s: before the first task, the "
        f"first task's extra, the gaps, after the last task) against the user's loop, in wall time: "
        f"{per_doc(steady - user['seconds'], docs)}, **{steady_overhead:.1f} %**: fixed costs come once "
        "per run, not per document. It is a wall-time figure (the task stream has no CPU time per task); "
        "with 1 worker on 2 cores the tasks ran on a core of their own;",
        f"- all in, fixed costs spread over these {docs:,} documents: "
        f"{per_doc(one['seconds'] - user['seconds'], docs)}, "
        f"{share(one['seconds'] - user['seconds'], user['seconds'])} in wall time, "
        f"{share(one['cpu'] - user['cpu'], user['cpu'])} in CPU time.",
        "",
        f"Speed-up with 2 workers over the user's loop, in wall time (the only figure that shows two cores "
        f"at work): **{user['seconds'] / with_start['seconds']:.2f}×** with the start of its local cluster, "
        f"{user['seconds'] / best[2]['seconds']:.2f}× on a running cluster, "
        f"{user['seconds'] / best['command']['seconds']:.2f}× for the command, which starts Python and "
        f"imports Dask too. Two encode loops at once reached "
        f"{encode['seconds'] / best['loops']['seconds']:.2f}× the encode loop in the same runs.",
        "",
    ])


def per_doc(seconds, docs):
    return f"{seconds / docs * 1e6:.1f} µs"
