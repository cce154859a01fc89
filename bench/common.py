# What the parts of the benchmark share: sizes, folders, the texts they build
# from the shared corpora (*.txt.xz), and the lines that say where and when a
# run took place.
import itertools
import json
import lzma
import os
import platform
import random
import subprocess
import sys
import time
import unicodedata
from pathlib import Path

BENCH = Path(__file__).resolve().parent
WORK = BENCH / "work"
MB = 1_000_000
# Characters per call when a text is encoded in many calls.
CALL_CHARS = 1000
# Held-out text kept out of every training corpus: the largest encoding size.
HELDOUT_MB = 16
QUALITY_MB = 1


# ---- training corpora and held-out texts ------------------------------------

def corpus(size):
    return WORK / f"corpus-{size:g}MB.txt"


def heldout(size):
    return WORK / f"heldout-{size:g}MB.txt"


def cjk_corpus(size):
    return WORK / f"cjk-{size:g}MB.txt"


def interleave(parts):
    """Paragraph lists merged so that each source keeps its share of bytes
    along the whole result."""
    totals = [sum(size for _, size in part) or 1 for part in parts]
    taken = [0] * len(parts)
    index = [0] * len(parts)
    merged = []
    while True:
        open_parts = [i for i, part in enumerate(parts) if index[i] < len(part)]
        if not open_parts:
            return merged
        i = min(open_parts, key=lambda k: taken[k] / totals[k])
        paragraph = parts[i][index[i]]
        merged.append(paragraph)
        taken[i] += paragraph[1]
        index[i] += 1


def prefix(paragraphs, limit_bytes, cycle=False):
    """Whole paragraphs from the start, repeating the list when `cycle`,
    up to `limit_bytes` of text (paragraphs joined by a blank line)."""
    chosen, size, i = [], 0, 0
    while True:
        if i == len(paragraphs):
            if not cycle or not chosen:
                break
            i = 0
        text, length = paragraphs[i]
        if size + length + 2 > limit_bytes:
            break
        chosen.append(text)
        size += length + 2
        i += 1
    return "\n\n".join(chosen) + "\n"


def write_once(path, make_text):
    if not path.exists():
        tmp = path.with_suffix(".tmp")
        tmp.write_text(make_text(), encoding="utf-8", newline="")
        tmp.rename(path)


def build_corpora(corpora, sizes, heldout_sizes=(), cjk_sizes=()):
    """Training corpora of each size and the held-out texts. Each source
    loses its last paragraphs, in proportion to its size, to the held-out
    text; the rest of the sources, interleaved, is repeated as needed to
    reach each training size."""
    sources = sorted(corpora.glob("*.txt.xz"))
    if not sources:
        sys.exit(f"no *.txt.xz in {corpora}")
    WORK.mkdir(parents=True, exist_ok=True)
    # Files built from other sources or another held-out size are rebuilt.
    stamp = {"sources": [[s.name, s.stat().st_size] for s in sources], "heldout_mb": HELDOUT_MB}
    stamp_path = WORK / "corpora.json"
    if not stamp_path.exists() or json.loads(stamp_path.read_text()) != stamp:
        for old in WORK.glob("*.txt"):
            old.unlink()
        stamp_path.write_text(json.dumps(stamp))
    for size in cjk_sizes:
        write_once(cjk_corpus(size), lambda: cjk_text(size * MB))
    paths = {corpus(s): s for s in sizes}
    paths.update({heldout(s): s for s in heldout_sizes})
    if all(path.exists() for path in paths):
        return
    print(f"building corpora from {', '.join(s.name for s in sources)}", flush=True)
    texts = [lzma.open(s, "rt", encoding="utf-8", newline="").read() for s in sources]
    grand = sum(len(t.encode("utf-8")) for t in texts)
    train_parts, held_parts = [], []
    for text in texts:
        share = HELDOUT_MB * MB * len(text.encode("utf-8")) / grand
        paragraphs = [(p, len(p.encode("utf-8"))) for p in text.split("\n\n") if p.strip()]
        cut, held = len(paragraphs), 0
        while held < share and cut > 0:
            cut -= 1
            held += paragraphs[cut][1] + 2
        train_parts.append(paragraphs[:cut])
        held_parts.append(paragraphs[cut:])
    del texts
    pool, held = interleave(train_parts), interleave(held_parts)
    for path, s in paths.items():
        source, cycle = (pool, True) if path.name.startswith("corpus") else (held, False)
        write_once(path, lambda: prefix(source, s * MB, cycle))


def write_large(path, source, size_gb):
    """The source corpus repeated up to size_gb: as many bytes as a large
    corpus, as many distinct words as the source."""
    text = source.read_bytes()
    with open(path, "wb") as f:
        for _ in range(max(1, round(size_gb * 1e9 / len(text)))):
            f.write(text)


def documents_file(size_mb, source_mb, doc_chars):
    """size_mb MB of doc_chars-character documents, one a line: those of
    the source_mb MB corpus with its line ends turned into spaces, again
    from the start as often as needed."""
    return lines_file(WORK / f"documents-{size_mb:g}MB.txt",  # removed with the corpora when they change
                      lambda: corpus(source_mb).read_text(encoding="utf-8"), size_mb, doc_chars)


def unlearnt_file(corpora, size_mb, doc_chars):
    """size_mb MB of doc_chars-character lines of multi.txt as
    documents_file makes them: text that a model learnt from en.txt alone
    never saw."""
    return lines_file(WORK / f"unlearnt-{size_mb:g}MB.txt",
                      lambda: lzma.decompress((corpora / "multi.txt.xz").read_bytes()).decode("utf-8"),
                      size_mb, doc_chars)


def lines_file(path, read_source, size_mb, doc_chars):
    """Writes path once: size_mb MB of doc_chars-character documents, one a
    line, cut from the source text with its line ends turned into spaces,
    from its start again as often as needed."""
    def text():
        flat = read_source().replace("\r", " ").replace("\n", " ")
        docs, size = [], 0
        while True:
            for start in range(0, len(flat), doc_chars):
                doc = flat[start:start + doc_chars]
                size += len(doc.encode("utf-8")) + 1
                if size > size_mb * MB:
                    return "".join(doc + "\n" for doc in docs)
                docs.append(doc)

    write_once(path, text)
    return path


def utf8_prefix(data, size):
    """The first size bytes of data, cut back to a character boundary."""
    cut = min(size, len(data))
    while cut < len(data) and data[cut] & 0xC0 == 0x80:
        cut -= 1
    return data[:cut]


def english_and_multilingual(corpora, folder, train_mb, text_mb):
    """Writes the first train_mb MB of en.txt to folder and returns (its
    path, {name: text}): the text_mb MB of English after it and the first
    text_mb MB of multi.txt."""
    folder.mkdir(parents=True, exist_ok=True)
    english = lzma.decompress((corpora / "en.txt.xz").read_bytes())
    training = utf8_prefix(english, train_mb * MB)
    path = folder / f"en-{train_mb}MB.txt"
    if not path.exists() or path.read_bytes() != training:
        path.write_bytes(training)
    held_out = utf8_prefix(english[len(training):], int(text_mb * MB))
    multi = utf8_prefix(lzma.decompress((corpora / "multi.txt.xz").read_bytes()), int(text_mb * MB))
    return path, {name: text.decode("utf-8") for name, text in (("English", held_out), ("multilingual", multi))}


# ---- CJK-heavy text ----------------------------------------------------------
# Chinese- and Japanese-like clauses of ideographs and kana, taken from the
# Unicode database that Python ships, drawn from a lexicon with word
# frequencies that fall off as in real text, and run together without spaces.
# A line then holds one or a few "words" of the trainer: long, and rarely
# repeated.

def cjk_lexicon(rng, size=40_000, common_ideographs=3_500):
    """Words of one to four ideographs (common ones far more often), kana
    runs and particles, with the cumulative Zipf-like weights of the words."""
    def letters(first, last):
        return [chr(c) for c in range(first, last) if unicodedata.category(chr(c)) == "Lo"]

    ideographs, hiragana, katakana = letters(0x4E00, 0x9FA6), letters(0x3041, 0x3097), letters(0x30A1, 0x30FB)
    common = rng.sample(ideographs, common_ideographs)
    char_weights = list(itertools.accumulate(1 / (rank + 1) for rank in range(len(common))))
    words = set()
    while len(words) < size:
        kind = rng.random()
        if kind < 0.75:
            words.add("".join(rng.choices(common, cum_weights=char_weights, k=rng.choice((1, 2, 2, 2, 3, 4)))))
        elif kind < 0.9:
            words.add("".join(rng.choices(katakana, k=rng.randint(2, 6))))
        else:
            words.add("".join(rng.choices(hiragana, k=rng.randint(1, 3))))
    words = sorted(words)
    rng.shuffle(words)
    return words, list(itertools.accumulate(1 / (rank + 1) ** 1.05 for rank in range(len(words))))


def cjk_text(size_bytes, seed=0):
    """About size_bytes of UTF-8: lines of a few sentences, paragraphs
    separated by blank lines; a few Latin words and numbers with spaces."""
    rng = random.Random(seed)
    words, cum_weights = cjk_lexicon(rng)
    lines, size = [], 0
    while size < size_bytes:
        sentences = []
        for _ in range(rng.randint(1, 4)):
            clauses = ["".join(rng.choices(words, cum_weights=cum_weights, k=rng.randint(3, 12)))
                       for _ in range(rng.randint(1, 3))]
            sentence = "、".join(clauses)
            if rng.random() < 0.1:
                sentence += f" {rng.choice(('iPhone', 'Linux', 'API', 'GPU'))} {rng.randint(1, 2030)} "
            sentences.append(sentence + rng.choice("。。。！？"))
        line = "".join(sentences) + ("\n\n" if rng.random() < 0.2 else "\n")
        lines.append(line)
        size += len(line.encode("utf-8"))
    return "".join(lines)


# ---- where and when ---------------------------------------------------------

def git_commit():
    def git(*cmd):
        return subprocess.run(["git", *cmd], cwd=BENCH.parent, capture_output=True, text=True).stdout.strip()
    return git("rev-parse", "--short", "HEAD") + (" (uncommitted changes)" if git("status", "--porcelain") else "")


def machine():
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), platform.processor())
    mem_kb = next(int(line.split()[1]) for line in open("/proc/meminfo") if line.startswith("MemTotal"))
    return {"cores": os.cpu_count(), "memory_gib": round(mem_kb / 2**20, 1), "cpu": cpu,
            "system": f"{platform.system()} {platform.release()}", "python": platform.python_version()}


def run_meta():
    """The command, date, commit and machine of this run, and the load
    average at its start (the end's is appended when it ends)."""
    return {"command": " ".join([Path(sys.executable).name, *map(str, sys.argv)]),
            "date": time.strftime("%Y-%m-%d %H:%M %Z"), "commit": git_commit(), "machine": machine(),
            "load": [os.getloadavg()[0]]}
