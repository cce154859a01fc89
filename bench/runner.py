# One measurement in a fresh process: train one tool on one corpus, count the
# tokens of a held-out text, or time an encoder. The training harness
# (train.py) starts it with the task as JSON and a result path, discards its
# stdout, enforces the time limit and reads the peak RSS; this script times
# the measured call itself and writes the result as JSON. The encoding
# benchmark (encode.py) uses its trainers and loaders in its own process.
import array
import base64
import json
import os
import resource
import sys
import time
import zlib

# Word-start marker of the module; the Hugging Face pipelines use it too.
MARK = "\u0120"
# Pre-tokenizing rule of the byte-level tools (rustbpe, bpeasy, tiktoken): a
# whitespace character opens the word after it, as the module's marker does.
WORD_PATTERN = r"\s?\S+|\s"
# Characters per piece for the trainers that take an iterator of strings.
PIECE_CHARS = 8192


def text_pieces(path):
    """Yields the file's text in pieces that end just before a whitespace
    character, so that a split into words sees the same words as in the whole
    text (each word keeps the whitespace before it)."""
    rest = ""
    with open(path, encoding="utf-8", newline="") as f:
        while block := f.read(PIECE_CHARS):
            text = rest + block
            cut = max(text.rfind(c) for c in " \t\n\r")
            if cut <= 0:
                rest = text
                continue
            yield text[:cut]
            rest = text[cut:]
    if rest:
        yield rest


def save_ranks(ranks, path):
    """Byte-level vocabulary as tiktoken's text format: base64 token, rank."""
    with open(path, "wb") as f:
        for token, rank in sorted(ranks, key=lambda item: item[1]):
            f.write(base64.b64encode(token) + b" %d\n" % rank)


def load_ranks(path):
    with open(path, "rb") as f:
        return {base64.b64decode(token): int(rank) for token, rank in (line.split() for line in f)}


# Training: each function prepares a trainer for `corpus` and returns two
# functions: the training call, which alone is timed, and one that saves
# that call's result as the model file `model`.

def train_varnok(corpus, vocab_size, model):
    import varnok_api
    bpe = varnok_api.BPE(vocab_size)

    def save(_):
        from varnok_tools import save_model
        save_model(bpe, model)
    return (lambda: bpe.train_fromfile(corpus, 0)), save


def train_varnok_tools(corpus, vocab_size, model, threads):
    from varnok_tools import save_model, silenced_stdout, train

    def call():
        with silenced_stdout():  # the merge line
            return train(corpus, vocab_size, threads=threads)
    return call, (lambda bpe: save_model(bpe, model))


def train_hf(corpus, vocab_size, model):
    from tokenizers import Regex, Tokenizer, models, normalizers, pre_tokenizers, trainers
    tok = Tokenizer(models.BPE(unk_token=None))
    # TAB, LF and CR count as SPACE, as in the module; nothing else changes.
    tok.normalizer = normalizers.Replace(Regex("[\t\n\r]"), " ")
    tok.pre_tokenizer = pre_tokenizers.Metaspace(replacement=MARK, prepend_scheme="never", split=True)
    # limit_alphabet stays unset: no limit.
    trainer = trainers.BpeTrainer(vocab_size=vocab_size, min_frequency=0, show_progress=False,
                                  special_tokens=[])
    return (lambda: tok.train_from_iterator(text_pieces(corpus), trainer)), (lambda _: tok.save(model))


def train_sentencepiece(corpus, vocab_size, model):
    import sentencepiece as spm
    options = dict(
        input=corpus, model_prefix=model.removesuffix(".model"), model_type="bpe",
        vocab_size=vocab_size, input_sentence_size=0, character_coverage=1.0,
        normalization_rule_name="identity", remove_extra_whitespaces=False,
        split_by_whitespace=True, split_by_unicode_script=False, split_by_number=False,
        max_sentence_length=1 << 30, max_sentencepiece_length=512,
        num_threads=os.cpu_count(), bos_id=-1, eos_id=-1, minloglevel=1)
    return (lambda: spm.SentencePieceTrainer.train(**options)), (lambda _: None)


def train_youtokentome(corpus, vocab_size, model):
    import youtokentome
    call = lambda: youtokentome.BPE.train(data=corpus, model=model, vocab_size=vocab_size,
                                          coverage=1.0, n_threads=-1)
    return call, (lambda _: None)


def train_rustbpe(corpus, vocab_size, model):
    import rustbpe
    tok = rustbpe.Tokenizer()
    call = lambda: tok.train_from_iterator(text_pieces(corpus), vocab_size, pattern=WORD_PATTERN)
    return call, (lambda _: save_ranks(tok.get_mergeable_ranks(), model))


def train_bpeasy(corpus, vocab_size, model):
    import bpeasy
    # A cap on token length far above any word of the corpora, so it never bites.
    call = lambda: bpeasy.train_bpe(text_pieces(corpus), WORD_PATTERN, 1 << 16, vocab_size)
    return call, (lambda ranks: save_ranks(ranks.items(), model))


TRAINERS = {
    "varnok_api": train_varnok,
    "tokenizers": train_hf,
    "sentencepiece": train_sentencepiece,
    "youtokentome": train_youtokentome,
    "rustbpe": train_rustbpe,
    "bpeasy": train_bpeasy,
}


def trained(corpus, tool, vocab_size, model):
    """The model file of tool on corpus, trained once and kept until the
    corpus changes."""
    from varnok_tools import silenced_stdout
    if not model.exists() or model.stat().st_mtime < corpus.stat().st_mtime:
        print(f"training {tool} on {corpus.name}", flush=True)
        call, save = TRAINERS[tool](str(corpus), vocab_size, str(model))
        # The module draws its progress lines on the process's own stdout.
        with silenced_stdout():
            result = call()
        save(result)
    return str(model)


# Encoders: each loads a saved model and returns a function text -> ids and
# the number of tokens the model holds.

def load_varnok(model):
    from varnok_tools import load_model
    bpe = load_model(model)
    return bpe.encode, len(bpe.vocab)


def load_hf(model):
    from tokenizers import Tokenizer
    tok = Tokenizer.from_file(model)
    return (lambda text: tok.encode(text, add_special_tokens=False).ids), tok.get_vocab_size()


def hf_with_varnok_vocab(model):
    """The module's own model as a Hugging Face tokenizer (the package's
    export): SPACE becomes the marker that opens a word, and characters
    without a token (TAB, LF, CR) are dropped."""
    from varnok_tools import load_model, to_hf_tokenizer
    return to_hf_tokenizer(load_model(model))


def load_hf_with_varnok_vocab(model):
    tok = hf_with_varnok_vocab(model)
    return (lambda text: tok.encode(text, add_special_tokens=False).ids), tok.get_vocab_size()


def load_sentencepiece(model):
    import sentencepiece as spm
    sp = spm.SentencePieceProcessor(model_file=model)
    return sp.encode, sp.get_piece_size()


def load_youtokentome(model):
    import youtokentome
    bpe = youtokentome.BPE(model)
    return (lambda text: bpe.encode([text])[0]), bpe.vocab_size()


def load_tiktoken(model):
    import tiktoken
    enc = tiktoken.Encoding(name="bench", pat_str=WORD_PATTERN, mergeable_ranks=load_ranks(model),
                            special_tokens={})
    return enc.encode_ordinary, enc.n_vocab


ENCODERS = {
    "varnok_api": load_varnok,
    "tokenizers": load_hf,
    "tokenizers (module's vocab)": load_hf_with_varnok_vocab,
    "sentencepiece": load_sentencepiece,
    "youtokentome": load_youtokentome,
    "rustbpe": load_tiktoken,
    "bpeasy": load_tiktoken,
    "tiktoken": load_tiktoken,
}


def digest(ids_lists):
    """CRC of all ids in order, to tell whether two encoders agree."""
    crc = 0
    for ids in ids_lists:
        crc = zlib.crc32(array.array("I", ids).tobytes(), crc)
    return crc


def run(task):
    """Runs the task; the result holds the seconds of the measured call and
    the peak RSS of this process just before it (interpreter, libraries and,
    for encoding, the model and the text)."""
    if task["op"] == "train":
        if task["tool"] == "varnok_tools.train":
            call, save = train_varnok_tools(task["corpus"], task["vocab"], task["model"], task["threads"])
        else:
            call, save = TRAINERS[task["tool"]](task["corpus"], task["vocab"], task["model"])
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        start = time.perf_counter()
        trained = call()
        seconds = time.perf_counter() - start
        save(trained)
        return {"seconds": seconds, "rss_before_kb": before}
    encode, model_tokens = ENCODERS[task["tool"]](task["model"])
    with open(task["text"], encoding="utf-8", newline="") as f:
        text = f.read()
    if task["op"] == "quality":
        # Paragraphs with their inner line breaks as spaces: every tool then
        # sees the words that its trainer saw.
        pieces = [p.replace("\n", " ") for p in text.split("\n\n") if p]
    else:
        step = task["chunk"] or len(text)
        pieces = [text[i:i + step] for i in range(0, len(text), step)]
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    ids_lists = [encode(piece) for piece in pieces]
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "rss_before_kb": before, "bytes": len(text.encode("utf-8")),
            "tokens": sum(map(len, ids_lists)), "digest": digest(ids_lists), "model_tokens": model_tokens}


def main():
    result = run(json.loads(sys.argv[1]))
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(result, f)


if __name__ == "__main__":
    main()
