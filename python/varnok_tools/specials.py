"""Special tokens' texts in a text, found as an Encoder finds them, and what
the commands that encode make of them: the choices of their options
(--allowed-special, --disallowed-special, --prepend, --append) checked
against a model's special tokens, and the message for a line that holds a
disallowed one."""

import re
import reprlib
import shlex
from collections.abc import Collection, Iterable, Mapping
from typing import Any

from .errors import ToolError


def special_pattern(texts: Collection[str]) -> re.Pattern[bytes]:
    """A pattern of the UTF-8 of special tokens' texts (at least one) whose
    finditer finds them where an Encoder cuts a text at them: leftmost
    first, and the longest first of those that start at one place."""
    found = sorted((text.encode() for text in texts), key=len, reverse=True)
    return re.compile(b"|".join(map(re.escape, found)))


def special_choices(model: str, specials: Mapping[str, int], allowed: Collection[str], disallowed: str,
                    prepend: str | None = None, append: str | None = None) -> dict[str, Any]:
    """The Encoder's keyword arguments for the options: allowed, the texts
    of --allowed-special ("all" for every special), disallowed, that of
    --disallowed-special ("all" or "none"), and --prepend and --append; the
    specials are named in the model's order, so that the same choices give
    the same arguments. ToolError, naming the model file, for a text that
    is none of its special tokens."""
    named = [("--allowed-special", text) for text in allowed if text != "all"]
    check_named(model, specials, named + [("--prepend", prepend), ("--append", append)])
    allowing = [text for text in specials if "all" in allowed or text in allowed]
    return {"allowed_special": allowing,
            "disallowed_special": [] if disallowed == "none" else [t for t in specials if t not in allowing],
            "prepend": prepend, "append": append}


def check_named(model: str, specials: Collection[str], named: Iterable[tuple[str, str | None]]) -> None:
    """ToolError, naming the model file, for the first (option, text) whose
    text (None: the option is not given) is none of its special tokens."""
    for option, text in named:
        if text is not None and text not in specials:
            listed = [reprlib.repr(each) for each in list(specials)[:5]] + ["..."] * (len(specials) > 5)
            raise ToolError(f"{model}: {option} {reprlib.repr(text)} is not one of its special tokens "
                            f"(it has {', '.join(listed) or 'none'})")


def special_fault(raw: bytes, allowed: Collection[str], disallowed: Collection[str],
                  field: str | None = None) -> tuple[int, str] | None:
    """(column from 1, in characters, and what is wrong) of the first
    disallowed special token's text in a line of UTF-8, or in the text of
    a JSON record's field, found where an Encoder cuts the text at the
    specials allowed and disallowed; None when it holds none."""
    if not disallowed:
        return None
    for found in special_pattern([*allowed, *disallowed]).finditer(raw):
        text = found.group().decode()
        if text in disallowed:
            column = len(raw[:found.start()].decode()) + 1
            where = f" (character {column} of field {field!r})" if field is not None else ""
            return column, (f"holds the special token {text!r}{where}, which is disallowed: --allowed-special "
                            f"{shlex.quote(text)} (or all) encodes it as its id, --disallowed-special none as text")
    return None
