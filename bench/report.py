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


def amdahl(one, two, cores):
    """The time on `cores` cores by Amdahl's law from the times on one and
    two: the serial share s from two = one * (s + (1 - s) / 2), held
    within [0, 1]."""
    serial = min(max(2 * two / one - 1, 0.0), 1.0)
    return one * (serial + (1 - serial) / cores)


def cores_section(results, limit):
    """Each trainer on 1 and 2 cores, with the ratio and a projection to 16
    and 64 cores by Amdahl's law from those two points."""
    records = results.get("cores")
    if not records:
        return "Not run.\n"
    by = {(r["tool"], r["cores"]): summary(r["runs"]) for r in records}
    rows = []
    for tool in dict.fromkeys(r["tool"] for r in records):
        one, two = by.get((tool, 1)), by.get((tool, 2))
        if not (one and two and one["status"] == two["status"] == "ok"):
            rows.append([tool, *(f"{s['seconds']:.2f}" if s and s["status"] == "ok" else failed(s or {}, limit)
                                 for s in (one, two)), "–", "–", "–", "–"])
            continue
        t1, t2 = one["seconds"], two["seconds"]
        rows.append([tool, f"{t1:.2f}", f"{t2:.2f}", f"{t1 / t2:.2f}", f"{2 * t2 / t1 - 1:.2f}",
                     f"{amdahl(t1, t2, 16):.2f}", f"{amdahl(t1, t2, 64):.2f}"])
    r = records[0]
    load = results["meta"].get("load", [])
    return (f"{mb(r['size_mb'])} mixed text, {r['vocab']:,} tokens, medians of {len(r['runs'])} round(s); in each "
            "round every trainer ran on 1 and on 2 cores in turn (`taskset`), each run a fresh process. "
            f"1-minute load average before and after: {', '.join(f'{x:.1f}' for x in load[-2:])}. The last two "
            "columns are a projection by Amdahl's law from the two measured points (serial share s = "
            "2 × t2 ÷ t1 − 1), not a measurement.\n\n"
            + table(["trainer", "1 core s", "2 cores s", "1 core ÷ 2 cores", "serial share s",
                     "16 cores s (projected)", "64 cores s (projected)"], rows))


def write_cores(results, out):
    """cores.md: the runs on 1 and 2 cores alone (bench.py train --cores-only)."""
    meta = results["meta"]
    text = "\n".join([f"# Training on 1 and 2 cores\n", generated(meta), f"- {machine(meta)}\n",
                      cores_section(results, meta["args"]["limit"])])
    out.mkdir(parents=True, exist_ok=True)
    (out / "cores.md").write_text(text, encoding="utf-8")
    print(text)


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
           "### On 1 and 2 cores\n",
           "Every trainer pinned to one core and to two, and the module's trainer on every core, "
           "`varnok_tools.train`, with `threads` 1 and 2 (`varnok_api` is `train_fromfile`, which uses "
           "one thread).\n",
           cores_section(results, limit),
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
           *(["Encoding a dataset with `varnok encode-dataset`, in one process and on Dask, against a "
              "plain loop: [dataset.md](dataset.md).\n"] if (out / "dataset.md").exists() else []),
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
    batch_rows, batch_threads = batch_table(results)
    small = results["small_batch"]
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
        f"Batches: the same texts as {CALL_CHARS:,}-character documents, encoded in one call on 1 thread "
        f"and on every core ({batch_threads[-1]}), wall time, MB/s; the best of {meta['runs']} runs, a new "
        "encoder made afresh before each or one warm encoder that encoded the same documents once before, "
        "with the same thread count. Rows: the module's loop `[model.encode(d) for d in docs]` (one thread); "
        "`Encoder(model).encode_arrays(docs, threads=k)`; tiktoken's `encode_ordinary_batch(docs, "
        "num_threads=k)`; Hugging Face's `encode_batch(docs)` with `RAYON_NUM_THREADS=k`. Each thread count "
        "runs in a process of its own (rayon reads its thread count once per process), the counts in turns. "
        "The Encoder gave exactly the loop's ids: "
        f"{'yes' if all(b['same_ids'] for b in results['batch'].values()) else 'NO'}.\n",
        table(["text", "measurement", "threads", "module loop", "Encoder", "tiktoken batch", "tokenizers batch",
               "Encoder ÷ module loop", "Encoder ÷ Encoder on 1 thread", "Encoder ÷ tiktoken batch"], batch_rows),
        f"A batch of {small['docs']} documents of {small['chars']} characters (English), warm, µs per batch "
        f"(wall time, the best of {small['rounds']} timings of {small['repeats']:,} batches each, the two in "
        f"turns): the module's loop {small['module loop']:.1f}, `Encoder.encode_batch(docs)` (default threads) "
        f"{small['Encoder.encode_batch']:.1f}; Encoder ÷ loop in time: "
        f"{ratio(small['Encoder.encode_batch'], small['module loop'])}.\n",
        f"First {CALL_CHARS:,}-char call after an assignment (tables rebuilt): {first:.2f} ms; the next call: "
        f"{then:.3f} ms" + (f" (before: {earlier_call[0]:.2f} and {earlier_call[1]:.3f} ms)" if earlier_call else "")
        + ".\n",
        f"Memory of the tables and the word cache after {words:,} distinct words (past the cap): {grown:.1f} MB"
        + (f" (before: {earlier_memory[0]:.1f} MB)" if earlier_memory else "") + ".\n",
        *large_section(results),
        f"Decoding the ids of the English text, MB/s of that text (best CPU time of {meta['runs']}):\n",
        table(["decoder", "one call", calls(True)],
              [[tool, f"{whole:.1f}", f"{chunked:.1f}"] for tool, (whole, chunked) in results["decode"].items()]),
    ])


def large_section(results):
    """The rows on about 100 MB: the command against the lean loop, and fixed-length rows."""
    large = results.get("large")
    if not large:
        return []
    cli, padded = large["cli"], large["padded"]
    loop, one = cli["lean loop"], cli["varnok encode --threads 1"]
    arrays = padded["encode_arrays"]
    return [
        f"On {large['mb']:.0f} MB of held-out text in {large['lines']:,} lines of {CALL_CHARS:,} characters (multi.txt "
        "and the rest of en.txt, line breaks as spaces, repeated up to the size), wall time in seconds, medians "
        "of 5 rounds, the ways in turns. `varnok encode MODEL FILE > out` against a lean loop that reads each "
        "line, encodes it with `model.encode` and writes `\" \".join(map(str, ids))`, each a process of its own; "
        f"the same bytes written: {'yes' if large['same_output'] else 'NO'}.\n",
        table(["way", "seconds", "÷ lean loop (speed)", "÷ 1 thread (speed)"],
              [[way, f"{t:.2f}", ratio(loop, t), ratio(one, t)] for way, t in cli.items()]),
        f"The same lines as documents, a warm `Encoder` on {large['threads']} threads: `encode_padded(docs, 256, "
        "pad=...)` (int64 ids and mask) against `encode_arrays(docs)`:\n",
        table(["way", "seconds", "÷ encode_arrays (time)"],
              [[way, f"{t:.2f}", ratio(t, arrays)] for way, t in padded.items()]),
    ]


def batch_table(results):
    """The rows of the batch table and the thread counts measured."""
    batch = results["batch"]
    counts = sorted({n for _, n in batch})
    rows = []
    for name in dict.fromkeys(name for name, _ in batch):
        for measurement, label in (("new", "new"), ("warm", "warm")):
            one = batch[name, counts[0]]["speeds"]
            for n in counts:
                row = batch[name, n]["speeds"]

                def figure(tool):
                    return f"{row[tool][measurement]:.1f}" if tool in row else "–"

                ours = row["Encoder"][measurement]
                loop = row.get("module loop", {}).get(measurement)
                theirs = row.get("tiktoken", {}).get(measurement)
                rows.append([name, label, n, figure("module loop"), figure("Encoder"), figure("tiktoken"),
                             figure("tokenizers (our vocab)"), ratio(ours, loop) if loop else "–",
                             ratio(ours, one["Encoder"][measurement]) if n != counts[0] else "–",
                             ratio(ours, theirs) if theirs else "–"])
    return rows, counts


def dataset_report(meta, runs):
    """The dataset benchmark's report from the runs of each way on each text
    (see dataset.py); the best run of each way by wall time counts."""
    cores, before, commit = meta["cores"], meta.get("before_module"), meta.get("before_commit") or "an earlier build"
    docs_meta, unlearnt_meta = meta["texts"]["documents"], meta["texts"]["unlearnt"]
    best = {name: {way: min(results, key=lambda r: r["seconds"]) for way, results in text.items()}
            for name, text in runs.items()}
    ours, theirs = best["documents"], best["unlearnt"]
    user, encode = ours["user"], ours["encode"]
    labels = {"user": "**the user's loop: encode each document, write the same files (baseline)**",
              "lean": "**a lean loop: read each line, encode it, save the two arrays (baseline)**",
              "encode": "the encode loop alone, no reading, no files (reference)",
              "partition-1": "the tool's partition routine in one process, 1 thread",
              "partition-all": f"the tool's partition routine in one process, {cores} threads",
              "command-1": "`varnok encode-dataset --threads 1` from a shell",
              "command-all": f"`varnok encode-dataset --threads {cores}` from a shell",
              "dask": f"the tool with `--scheduler`, a Dask cluster of {meta['dask_workers']} workers, running",
              "dask-start": f"the same, the start of its cluster included",
              "before": f"the build of {commit}: `varnok encode-dataset --workers {meta['before_workers']}` from "
                        "a shell (its local Dask cluster)"}

    def rows(name, base):
        text, size = best[name], meta["texts"][name]["bytes"] / MB
        shown = list(text.items())
        if "dask" in text:
            shown.insert(shown.index(("dask", text["dask"])) + 1,
                         ("dask-start", {**text["dask"], "seconds": text["dask"]["seconds"] + text["dask"]["startup"]}))
        return [[labels[way], f"{r['seconds']:.2f}", f"{r['cpu']:.2f}", f"{size / r['seconds']:.1f}",
                 f"{text[base]['seconds'] / r['seconds']:.2f}",
                 f"{text['before']['seconds'] / r['seconds']:.2f}" if "before" in text else "–",
                 ", ".join(f"{x['seconds']:.2f}" for x in runs[name].get(way, []))]
                for way, r in shown]

    header = ["way", "time s", "CPU s", "MB/s", "speed-up over the {}", f"speed-up over {commit}'s command",
              "runs, s"]
    docs = docs_meta["documents"]
    dask = ours.get("dask")
    phases = [[meta["dask_workers"], *(f"{dask[key]:.2f}" for key in ("startup", "before", "load", "first_extra",
                                                                       "gaps", "after", "tasks")),
               per_doc(dask["tasks"], docs)]] if dask else []

    def share(seconds, base):
        return f"{100 * seconds / base:.1f} %"

    def speed_up(text, way, base):
        return f"{best[text][base]['seconds'] / best[text][way]['seconds']:.2f}×" if way in best[text] else "–"

    return "\n".join([
        "# Benchmark: encoding a dataset\n",
        generated(meta),
        f"- Machine: {machine(meta)} The tool's threads: every core this process may run on ({cores}).",
        f"- Documents: {docs:,} of {meta['doc_chars']:,} characters (the last may be shorter), "
        f"{docs_meta['bytes'] / MB:.1f} MB of UTF-8: `corpus-{meta['corpus_mb']}MB.txt` (built from the shared "
        "corpora) with its line ends turned into spaces, one document a line, from its start again as often "
        f"as needed. Model: {meta['vocab']:,} tokens learnt from `corpus-{meta['train_mb']}MB.txt`; "
        f"{docs_meta['tokens']:,} tokens in all, {docs_meta['partitions']} partitions.",
        f"- Unlearnt text: {unlearnt_meta['documents']:,} lines of {meta['doc_chars']:,} characters, "
        f"{unlearnt_meta['bytes'] / MB:.1f} MB of UTF-8: multi.txt made into lines the same way, from its start "
        f"again as often as needed; its model: {meta['vocab']:,} tokens learnt from the first "
        f"{meta['en_train_mb']} MB of en.txt alone, which holds none of it; {unlearnt_meta['tokens']:,} tokens "
        f"in all, {unlearnt_meta['partitions']} partitions.",
        "- Every way restores its model from its file for every run (an empty word cache each time). The "
        f"tool's outputs held the user's loop's files, byte for byte: {docs_meta['same_ids']}; on the "
        f"unlearnt text, the lean loop's ids and offsets: {unlearnt_meta['same_ids']}.",
        "- The user's loop: what a user writes first, in one process: for each partition of the tool's plan, "
        "read its lines, `ids.extend(model.encode(doc))` for each, then `np.save` the ids as `uint16` and the "
        "offsets as `int64`. The lean loop: `for line in file: ids.fromlist(model.encode(line))` into "
        "`array('I')` with the offsets in `array('q')`, then the two arrays saved once, the ids as `uint16`. "
        "Both include loading "
        "the model. The encode loop: `for doc in docs: model.encode(doc)` over the documents held in memory. "
        "The partition routine: the tool's `encode_partition` with one `Encoder` (made before the clock "
        "runs) for each partition in turn, on 1 thread or on every core, without Dask. The command: "
        "`varnok encode-dataset MODEL INPUT --out DIR --threads N` in a new process, which starts Python, "
        "loads the model and encodes in that process on N threads. Dask: the tool "
        "(`varnok_tools.dataset.encode_dataset`) with `--scheduler` on a `LocalCluster` of "
        f"{meta['dask_workers']} one-thread worker processes that the benchmark starts before the clock runs "
        "(the workers' profiler off, and the nannies' `MALLOC_TRIM_THRESHOLD_`), its start timed apart; its "
        "CPU time adds the workers' to that of the benchmark's process, which holds the client and the "
        "scheduler. "
        + (f"{commit}: the build of commit {commit} (main before the batch encoder; {before}), whose "
           f"`varnok encode-dataset --workers {meta['before_workers']}` starts a local Dask cluster of "
           f"{meta['before_workers']} one-thread workers and encodes each document with `BPE.encode`."
           if before else "No earlier build was given (`--before-dataset`): not measured.")
        + " A command's CPU time is that of its process and of those it started.",
        f"- Best of {meta['runs']} runs by wall time, every way of a text in turn in each run, the two texts "
        "in turn; every run's time in the last column.\n",
        f"## {docs_meta['bytes'] / MB:.0f} MB of documents\n",
        table([h.format("user's loop") for h in header], rows("documents", "user")),
        *(["Where the Dask run's time goes, from Dask's task stream (seconds; the phases of the best run): "
           "starting the cluster (before the clock); from the start of the run to the first task (loading "
           "and digesting the model, timed on its own too, connecting, shipping the model and making the "
           "Encoder in each worker, submitting); the first task of each worker beyond the median task; a "
           "worker's idle time between its tasks; from the end of the last task to the end of the run "
           "(gathering, counting, the manifest); and the tasks themselves, in all and per document.\n",
           table(["workers", "cluster start", "before the first task", "of which loading the model",
                  "first task's extra", "gaps", "after the last task", "tasks", "tasks per document"], phases)]
          if phases else []),
        f"Per document (the user's loop: {per_doc(user['seconds'], docs)}; the encode loop: "
        f"{per_doc(encode['seconds'], docs)}):",
        f"- writing the dataset the user's way, the user's loop less the encode loop in CPU time: "
        f"{per_doc(user['cpu'] - encode['cpu'], docs)}, {share(user['cpu'] - encode['cpu'], encode['cpu'])} "
        "of the encode loop;",
        f"- the tool's partition routine on 1 thread against the user's loop, in CPU time: "
        f"{per_doc(ours['partition-1']['cpu'] - user['cpu'], docs)}, "
        f"{share(ours['partition-1']['cpu'] - user['cpu'], user['cpu'])};",
        f"- the command on 1 thread less the partition routine on 1 thread, in wall time (starting Python, "
        f"loading the model, planning, the manifest): "
        f"{ours['command-1']['seconds'] - ours['partition-1']['seconds']:.2f} s in all.",
        "",
        f"Speed-up in wall time: `varnok encode-dataset --threads {cores}` over the user's loop "
        f"**{speed_up('documents', 'command-all', 'user')}**"
        + (f", over the command of {commit} {speed_up('documents', 'command-all', 'before')}" if before else "")
        + f"; on {cores} threads over 1 thread {speed_up('documents', 'command-all', 'command-1')} (the partition "
        f"routine: {speed_up('documents', 'partition-all', 'partition-1')}).",
        "",
        f"## {unlearnt_meta['bytes'] / MB:.0f} MB of text the model never learnt\n",
        table([h.format("lean loop") for h in header], rows("unlearnt", "lean")),
        f"Speed-up in wall time: `varnok encode-dataset --threads {cores}` over the lean loop "
        f"**{speed_up('unlearnt', 'command-all', 'lean')}**"
        + (f", over the command of {commit} {speed_up('unlearnt', 'command-all', 'before')}" if before else "")
        + f"; on {cores} threads over 1 thread {speed_up('unlearnt', 'command-all', 'command-1')}.",
        "",
    ])


def per_doc(seconds, docs):
    return f"{seconds / docs * 1e6:.1f} µs"
