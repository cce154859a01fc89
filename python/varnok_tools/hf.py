"""A model as a Hugging Face `tokenizers.Tokenizer`: the same ids for the
same text, for a model as training leaves it and every text of characters
below U+10000 that holds no U+0120 of its own inside a word.

The tokenizer is a BPE model with this model's token_to_id as its vocabulary
and its merges in rank order, no unknown token (characters without a token
are dropped, as encode drops them), and a Metaspace pre-tokenizer that turns
each SPACE into the marker U+0120 and starts a new word there (prepend
scheme "never", split on). Its decoder turns the marker back into a space,
so decode gives the text back rather than the module's spaced tokens.
Special tokens are added tokens marked special, with their ids: the
tokenizer cuts a text at them, leftmost first and longest first, as an
Encoder with allowed_special="all" does, and decode(ids,
skip_special_tokens=True) leaves them out. export_hf writes, beside
tokenizer.json, the tokenizer_config.json and special_tokens_map.json that
give the transformers library the roles of some (eos_token and the like).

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

import json
from collections.abc import Mapping, Sequence
from pathlib import Path
from types import ModuleType
from typing import TYPE_CHECKING

from varnok_api import BPE

from .errors import ToolError
from .model_file import special_token_ids
from .outputs import StrPath, write_output

if TYPE_CHECKING:
    from tokenizers import Tokenizer

SPACE_MARKER = "\u0120"
NO_RANK = 0xFFFF_FFFF  # a rank that encode never applies
# The roles of special tokens that transformers reads from tokenizer_config.json.
ROLES = ("bos_token", "eos_token", "pad_token", "unk_token")


class HFExportError(ToolError):
    """A model that a Hugging Face tokenizer cannot express."""


def _tokenizers() -> ModuleType:
    try:
        import tokenizers
    except ImportError:
        raise ImportError("exporting to Hugging Face needs its tokenizers package: "
                          "pip install 'varnok_api[hf]'") from None
    return tokenizers


def to_hf_tokenizer(model: BPE, special_tokens: Sequence[str] | Mapping[str, int] | None = None) -> "Tokenizer":
    """A Hugging Face tokenizer that gives model.encode's ids (see the module
    docstring for where it cannot), and the ids of the special tokens (as
    Encoder takes them) where an Encoder with allowed_special="all" does."""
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
    specials = {} if special_tokens is None else special_token_ids(special_tokens, len(vocab))
    # Each takes the id after the tokenizer's last, or the id of a token of
    # the same text.
    tokenizer.add_special_tokens([tokenizers.AddedToken(text, special=True, normalized=False) for text in specials])
    for text, token_id in specials.items():
        if tokenizer.token_to_id(text) != token_id:
            raise HFExportError(f"special token {text!r} would have the id {tokenizer.token_to_id(text)} there, "
                                f"not {token_id}" + (": its text is a token of the vocab" if text in token_to_id
                                                     else f": the tokenizer has {len(token_to_id)} tokens before it"))
    return tokenizer


def export_hf(model: BPE, path: StrPath, special_tokens: Sequence[str] | Mapping[str, int] | None = None, *,
              bos_token: str | None = None, eos_token: str | None = None, pad_token: str | None = None,
              unk_token: str | None = None) -> None:
    """Writes the tokenizer of to_hf_tokenizer to path (tokenizer.json), for
    tokenizers.Tokenizer.from_file and the libraries that read that file.
    With a role (bos_token, eos_token, pad_token, unk_token: each the text
    of a special token), also tokenizer_config.json and special_tokens_map.json
    in the same folder, which give transformers the roles, so that it loads
    the folder as a fast tokenizer; a role adds no id to an encoding. A role
    that is none of the special tokens, or an output named otherwise than
    tokenizer.json with a role, raises ValueError, and nothing is written."""
    specials = {} if special_tokens is None else special_token_ids(special_tokens, len(model.vocab))
    tokenizer = to_hf_tokenizer(model, specials)
    roles = {role: text for role, text in zip(ROLES, (bos_token, eos_token, pad_token, unk_token)) if text is not None}
    for role, text in roles.items():
        if text not in specials:
            raise ValueError(f"{role} {text!r} is not one of the special tokens")
    folder = Path(path).parent
    if roles and Path(path).name != "tokenizer.json":
        raise ValueError(f"{path}: the roles of special tokens are written beside a tokenizer.json: "
                         "name the output so")
    files = {path: tokenizer.to_str(pretty=True)}
    if roles:
        added = {str(token_id): {"content": text, "lstrip": False, "normalized": False, "rstrip": False,
                                 "single_word": False, "special": True} for text, token_id in specials.items()}
        config = {"tokenizer_class": "PreTrainedTokenizerFast", "clean_up_tokenization_spaces": False,
                  "added_tokens_decoder": added, **roles}
        files[folder / "tokenizer_config.json"] = json.dumps(config, indent=2, ensure_ascii=False)
        files[folder / "special_tokens_map.json"] = json.dumps(roles, indent=2, ensure_ascii=False)
    for name, text in files.items():
        data = text.encode("utf-8")
        write_output(name, lambda f: f.write(data))
