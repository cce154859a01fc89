"""Trains a tokenizer, encodes and decodes a sentence, and saves and restores
the model through its four attributes.

Usage: python examples/demo.py [CORPUS.txt] [VOCAB_SIZE]

Without a corpus the demo writes one of its own: sentences in the style of
API documentation, drawn from the word lists below with a fixed seed, so that
every run trains the same model. Training runs with its progress lines
silenced (they need a terminal wider than 80 columns), and the output fits in
80 columns.
"""

import json
import random
import sys
import tempfile
import textwrap
import time
from pathlib import Path

from recipes import model_from_state, model_state, silenced_stdout
from varnok_api import BPE

WIDTH = 80

VERBS = ("return remove insert count append find sort read write copy compare split join encode decode build "
         "raise check convert load store open close create delete replace reverse format parse match search "
         "update add clear test skip keep drop merge yield accept refuse").split()
NOUNS = ("item number list string sequence value key table file line word character byte token name path "
         "element index object argument result error buffer dictionary mapping pattern record column row text "
         "message module class method function attribute instance process thread socket stream header "
         "interval offset size limit prefix suffix separator delimiter encoding directory entry queue set "
         "tuple integer float array node tree graph edge vertex frame").split()
ADJECTIVES = ("first last new empty given whole current next previous longest shortest sorted unique same other "
              "default optional required valid invalid hidden public private local global temporary binary "
              "readable writable open closed").split()
PREPOSITIONS = "in of from to into with for at by on after before without".split()


def with_s(word: str) -> str:
    """The plural of a noun, or a verb's third person singular."""
    if word.endswith(("s", "x", "ch", "sh")):
        return word + "es"
    if word.endswith("y") and word[-2] not in "aeiou":
        return word[:-1] + "ies"
    return word + "s"


def noun_phrase(rng: random.Random) -> str:
    noun = rng.choice(NOUNS)
    if rng.random() < 0.3:
        noun = rng.choice(ADJECTIVES) + " " + noun
    roll = rng.random()
    if roll < 0.1:
        return f"{rng.randint(2, 999)} {with_s(noun)}"
    if roll < 0.2:
        return "the number of " + with_s(noun)
    if roll < 0.4:
        return rng.choice(("all", "the", "some")) + " " + with_s(noun)
    if roll < 0.6:
        return ("an " if noun[0] in "aeiou" else "a ") + noun
    return "the " + noun


def function_name(rng: random.Random) -> str:
    return f"{rng.choice(VERBS)}_{rng.choice(NOUNS)}()"


def random_sentence(rng: random.Random) -> str:
    """One sentence: an imperative, a statement about a noun, or one that
    names a function."""
    verb, roll = rng.choice(VERBS), rng.random()
    if roll < 0.5:
        words = [verb.capitalize(), noun_phrase(rng)]
    elif roll < 0.8:
        words = [noun_phrase(rng).capitalize(), with_s(verb), noun_phrase(rng)]
    else:
        words = [f"Unlike {function_name(rng)}, this", with_s(verb), noun_phrase(rng)]
    while rng.random() < 0.5:
        words += [rng.choice(PREPOSITIONS), noun_phrase(rng)]
    return " ".join(words) + "."


def built_in_corpus(sentences: int = 20_000) -> str:
    """Paragraphs of a few sentences each, one per line."""
    rng = random.Random(1)
    lines = []
    while sentences > 0:
        count = min(sentences, rng.randint(1, 6))
        lines.append(" ".join(random_sentence(rng) for _ in range(count)))
        sentences -= count
    return "\n".join(lines) + "\n"


def show(text: str, indent: int = 0) -> None:
    """Prints text wrapped at WIDTH columns, continuation lines indented."""
    print(textwrap.fill(text, WIDTH, initial_indent=" " * indent,
                        subsequent_indent=" " * (indent + 4), break_on_hyphens=False))


def main() -> None:
    vocab_size = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    with tempfile.TemporaryDirectory() as tmp:
        if len(sys.argv) > 1:
            corpus = Path(sys.argv[1])
        else:
            corpus = Path(tmp) / "sentences.txt"
            corpus.write_text(built_in_corpus(), encoding="utf-8")
        show(f"corpus: {corpus} ({corpus.stat().st_size:,} bytes)")

        model = BPE(vocab_size)
        start = time.perf_counter()
        # Training draws its progress lines on the process's standard output,
        # which silenced_stdout points at os.devnull for the call.
        with silenced_stdout():
            model.train_fromfile(str(corpus), 0)
        elapsed = time.perf_counter() - start

    show(f"trained for vocab_size {vocab_size} in {elapsed:.2f} s: {len(model.vocab)} tokens, "
         f"{len(model.merge_rank)} merges")
    longest = sorted(model.vocab, key=len, reverse=True)[:8]
    show("longest tokens: " + ", ".join(repr(t) for t in longest))

    sentence = "Return the number of items in a sequence."
    ids = model.encode(sentence)
    print(f"encode({sentence!r})")
    show(f"-> {ids}", 4)
    print("decode(ids)")
    show(f"-> {model.decode(ids)!r}", 4)
    # decode keeps each token as it is; the text itself is the tokens joined,
    # with the marker turned back into a space.
    text = "".join(model.vocab[i] for i in ids).replace("Ġ", " ")
    show("decode writes each token followed by a space and keeps the marker 'Ġ' that "
         "encode puts for a space. The tokens joined, with 'Ġ' as a space:")
    show(repr(text), 4)

    # Save and restore a model through its four attributes; JSON turns the
    # int keys of merge_rank into str.
    saved = json.dumps(model_state(model))
    state = json.loads(saved)
    state["merge_rank"] = {int(k): v for k, v in state["merge_rank"].items()}
    restored = model_from_state(state)
    assert restored.encode(sentence) == ids
    show(f"saved to JSON ({len(saved):,} characters) and restored: same ids")


if __name__ == "__main__":
    main()
