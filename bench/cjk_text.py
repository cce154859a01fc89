# CJK-heavy text written at run time, for training on text without spaces:
# Chinese- and Japanese-like clauses of ideographs and kana, taken from the
# Unicode database that Python ships, drawn from a lexicon with word
# frequencies that fall off as in real text, and run together without spaces.
# A line then holds one or a few "words" of the trainer: long, and rarely
# repeated.
import itertools
import random
import unicodedata

IDEOGRAPHS = [chr(c) for c in range(0x4E00, 0x9FA6) if unicodedata.category(chr(c)) == "Lo"]
HIRAGANA = [chr(c) for c in range(0x3041, 0x3097) if unicodedata.category(chr(c)) == "Lo"]
KATAKANA = [chr(c) for c in range(0x30A1, 0x30FB) if unicodedata.category(chr(c)) == "Lo"]
LEXICON_WORDS = 40_000
COMMON_IDEOGRAPHS = 3_500


def lexicon(rng):
    """Words of one to four ideographs (common ones far more often), kana
    runs and particles, with the cumulative Zipf-like weights of the words."""
    common = rng.sample(IDEOGRAPHS, COMMON_IDEOGRAPHS)
    char_weights = list(itertools.accumulate(1 / (rank + 1) for rank in range(len(common))))
    words = set()
    while len(words) < LEXICON_WORDS:
        kind = rng.random()
        if kind < 0.75:
            words.add("".join(rng.choices(common, cum_weights=char_weights, k=rng.choice((1, 2, 2, 2, 3, 4)))))
        elif kind < 0.9:
            words.add("".join(rng.choices(KATAKANA, k=rng.randint(2, 6))))
        else:
            words.add("".join(rng.choices(HIRAGANA, k=rng.randint(1, 3))))
    words = sorted(words)
    rng.shuffle(words)
    return words, list(itertools.accumulate(1 / (rank + 1) ** 1.05 for rank in range(len(words))))


def cjk_text(size_bytes, seed=0):
    """About size_bytes of UTF-8: lines of a few sentences, paragraphs
    separated by blank lines; a few Latin words and numbers with spaces."""
    rng = random.Random(seed)
    words, cum_weights = lexicon(rng)
    lines, size = [], 0
    while size < size_bytes:
        sentences = []
        for _ in range(rng.randint(1, 4)):
            clauses = ["".join(rng.choices(words, cum_weights=cum_weights, k=rng.randint(3, 12))) for _ in range(rng.randint(1, 3))]
            sentence = "、".join(clauses)
            if rng.random() < 0.1:
                sentence += f" {rng.choice(('iPhone', 'Linux', 'API', 'GPU'))} {rng.randint(1, 2030)} "
            sentences.append(sentence + rng.choice("。。。！？"))
        line = "".join(sentences) + ("\n\n" if rng.random() < 0.2 else "\n")
        lines.append(line)
        size += len(line.encode("utf-8"))
    return "".join(lines)
