"""A model as a Hugging Face `tokenizers.Tokenizer`: the same ids for the
same text, for a model as training leaves it and every text of characters
below U+10000 that holds no U+0120 of its own inside a word.

The tokenizer is a BPE model with this model's token_to_id as its vocabulary
and its merges in rank order, no unknown token (characters without a token
are dropped, as encode drops them), and a Metaspace pre-tokenizer that turns
each SPACE into the marker U+0120 and starts a new word there (prepend
scheme "never", split on). Its decoder turns the marker back into a space,
so decode gives the text back rather than the module's spaced tokens.

Where the two differ:
- encode looks a character above U+FFFF up by the low 16 bits of its code
  point (U+1F600 as U+F600; U+10020 as a SPACE), and fails on those whose
  low 16 bits fall in U+D800 to U+DFFF; the tokenizer looks each up as
  itself and, finding no token, drops it.
- The tokenizer merges within a word only, a word starting at each marker.
  encode merges across the whole text, so a merge whose right token holds
  the marker (a model assigned by hand, or one learnt from a corpus that
  holds U+0120 inside words) joins two words in encode and never in the
  tokenizer.
- Tables that disagree, as only a model assigned by hand has them: merges
  that share a rank are applied leftmost first by encode and in the order
  of their pair keys by the tokenizer; an id beyond 16 bits in token_to_id
  is taken as encode takes it, by its low 16 bits, and two texts with one
  id are two tokens to encode and one to the tokenizer.
A merge that names an id beyond vocab, or whose texts token_to_id lacks,
cannot be expressed, and neither can an untrained model: to_hf_tokenizer
refuses them with HFExportError.
"""

from types import ModuleType
from typing import TYPE_CHECKING

from varnok_api import BPE

from .errors import ToolError
from .outputs import StrPath, write_output

if TYPE_CHECKING:
    from tokenizers import Tokenizer

SPACE_MARKER = "\u0120"
NO_RANK = 0xFFFF_FFFF  # a rank that encode never applies


class HFExportError(ToolError):
    """A model that a Hugging Face tokenizer cannot express."""


def _tokenizers() -> ModuleType:
    try:
        import tokenizers
    except ImportError:
        raise ImportError("exporting to Hugging Face needs its tokenizers package: "
                          "pip install 'varnok_api[hf]'") from None
    return tokenizers


def to_hf_tokenizer(model: BPE) -> "Tokenizer":
    """A Hugging Face tokenizer that gives model.encode's ids (see the module
    docstring for where it cannot)."""
    vocab, merge_rank = model.vocab, model.merge_rank
    if not vocab:
        raise HFExportError("the model is not trained: its vocab is empty")
    # Each text with the id encode gives it: the low 16 bits of its value.
    token_to_id = {text: token_id & 0xFFFF for text, token_id in model.token_to_id.items()}
    merges = []
    for pair, rank in sorted(merge_rank.items(), key=lambda item: (item[1], item[0])):
        if rank == NO_RANK:
            continue
        left, right = pair >> 16, pair & 0xFFFF
        if max(left, right) >= len(vocab):
            raise HFExportError(f"merge of rank {rank} names token id {max(left, right)}, "
                                f"beyond the vocab of {len(vocab)} tokens")
        texts = vocab[left], vocab[right]
        # encode's ids all come from token_to_id, so a merge of an id that
        # token_to_id gives to no text (one of two tokens of the same text)
        # never applies; the tokenizer would take it for the other token.
        if (token_to_id.get(texts[0]), token_to_id.get(texts[1])) != (left, right):
            continue
        if texts[0] + texts[1] not in token_to_id:
            raise HFExportError(f"merge of rank {rank} makes {texts[0] + texts[1]!r}, which token_to_id lacks")
        merges.append(texts)
    tokenizers = _tokenizers()
    metaspace = {"replacement": SPACE_MARKER, "prepend_scheme": "never", "split": True}
    tokenizer = tokenizers.Tokenizer(tokenizers.models.BPE(vocab=token_to_id, merges=merges))
    tokenizer.pre_tokenizer = tokenizers.pre_tokenizers.Metaspace(**metaspace)
    tokenizer.decoder = tokenizers.decoders.Metaspace(**metaspace)
    return tokenizer


def export_hf(model: BPE, path: StrPath) -> None:
    """Writes the tokenizer of to_hf_tokenizer to path (tokenizer.json), for
    tokenizers.Tokenizer.from_file and the libraries that read that file."""
    text = to_hf_tokenizer(model).to_str(pretty=True)
    write_output(path, lambda f: f.write(text.encode("utf-8")))
