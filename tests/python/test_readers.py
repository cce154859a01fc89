"""The readers of the files a user gives, on generated hostile input: model
files, records of JSON Lines, lines of token ids, and text whose faults are
found as it streams in. Every outcome is the
reader's one-line error or what a plain reading of the same input gives."""

import contextlib
import json
import sys

from hypothesis import given, settings
from hypothesis import strategies as st

from varnok_tools.characters import FaultFinder, first_fault
from varnok_tools.cli.decode import token_ids
from varnok_tools.errors import ToolError
from varnok_tools.model_file import KEYS, ModelFileError, model_from_state, model_state, parse_state
from varnok_tools.partition import LineError, documents

HOSTILE = settings(max_examples=300, deadline=None)

numbers = st.integers() | st.integers(0, 6000).map(lambda digits: 10 ** digits - 1) | st.sampled_from(
    [0, 1, 2, 65535, 65536, (1 << 31) - 1, 1 << 31, (1 << 32) - 1, 1 << 32, -1])
json_values = st.recursive(st.none() | st.booleans() | numbers | st.floats(allow_nan=False) | st.text(max_size=5),
                           lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=3), inner,
                                                                                      max_size=4), max_leaves=12)
digit_keys = st.from_regex(r"\A0*[0-9]{1,12}\Z") | st.integers(0, 6000).map(lambda digits: "7" * digits)
tokens = st.lists(st.text(max_size=3), min_size=1, max_size=6)
models = st.fixed_dictionaries({
    "vocab_size": numbers | json_values,
    "vocab": tokens | json_values,
    "merge_rank": st.dictionaries(digit_keys | st.text(max_size=3), st.integers(0, 8) | numbers | json_values,
                                  max_size=4) | json_values,
    "token_to_id": st.dictionaries(st.text(max_size=3), st.integers(0, 8) | numbers | json_values,
                                   max_size=4) | json_values,
}, optional={"notes": json_values})


def nested(depth, inner):
    return "[" * depth + inner + "]" * depth


@contextlib.contextmanager
def any_number_of_digits():
    """int() of a string of any length, for the plain readings."""
    limit = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        yield
    finally:
        sys.set_int_max_str_digits(limit)


def dumped(value):
    with any_number_of_digits():
        return json.dumps(value, ensure_ascii=False)


documents_text = st.one_of(
    models.map(dumped),
    json_values.map(dumped),
    st.builds(nested, st.integers(0, 300_000), json_values.map(dumped)),
    st.builds(lambda model, digits: dumped(model).replace('"vocab_size": ', f'"vocab_size": {"9" * digits}', 1),
              models, st.integers(4000, 6000)),
    st.text(max_size=20),
)


def one_line(message, start):
    return message.startswith(start) and "\n" not in message and "\r" not in message


@HOSTILE
@given(documents_text.map(lambda text: text.encode("utf-8", "surrogatepass")) | st.binary(max_size=30))
def test_a_model_file_is_loaded_as_saved_or_refused_in_one_line(data):
    try:
        state = parse_state(data, "m.json")
    except ModelFileError as error:
        assert one_line(str(error), "m.json: "), str(error)
        return
    saved = json.loads(data)
    assert set(saved) == set(KEYS)
    assert state == {**saved, "merge_rank": {int(key): rank for key, rank in saved["merge_rank"].items()}}
    assert model_state(model_from_state(state)) == state


def plain_documents(data, field):
    """The documents of JSON Lines, or the index of the first line that
    json.loads cannot read or that holds no record with a text."""
    lines = data.split(b"\n")
    if not lines[-1]:
        lines.pop()
    docs = []
    for index, raw in enumerate(lines):
        try:
            line = raw.removesuffix(b"\r").decode("utf-8")
            if line.strip(" \t"):
                record = json.loads(line)
                if not isinstance(record[field], str):
                    raise TypeError("the field is not a string")
                docs.append(record[field])
        except Exception:  # any fault of the line; the reader must name this one
            return index
    return docs


records = st.one_of(
    st.fixed_dictionaries({"text": st.text(max_size=8)}, optional={"n": numbers | json_values}).map(dumped),
    st.builds(lambda depth, doc: '{"text": ' + nested(depth, dumped(doc)) + "}", st.integers(0, 300_000),
              st.text(max_size=4)),
    json_values.map(dumped),
    st.sampled_from(["", " \t", "{", '{"text": "a\\ud800"}', '{"text": 1}']),
)


@HOSTILE
@given(st.lists(records.map(str.encode) | st.binary(max_size=10), max_size=5).map(b"\n".join))
def test_json_lines_give_their_texts_or_name_the_first_bad_line(data):
    expected = plain_documents(data, "text")
    try:
        docs = [doc for _, doc in documents(data, "text")]
    except LineError as error:
        assert error.index == expected and one_line(str(error), ""), (error.index, str(error))
        return
    assert docs == expected


fields = st.one_of(st.integers(0, 70000).map(str), st.from_regex(r"\A0{0,6}[0-9]{1,6}\Z"),
                   st.integers(4000, 6000).map(lambda digits: "1" * digits), st.text(max_size=3)).map(str.encode)


@HOSTILE
@given(st.lists(fields | st.binary(max_size=3), max_size=6), st.sampled_from([b" ", b"\t", b"  "]),
       st.integers(1, 65535))
def test_a_line_of_ids_gives_its_ids_or_names_the_first_that_is_none(items, separator, count):
    line = separator.join(items)
    try:
        ids = token_ids(line, count)
    except ToolError as error:
        assert one_line(str(error), "") and str(error).endswith(f"is not a token id (the model has {count} tokens)")
        with any_number_of_digits():
            assert not all(field.isdigit() and int(field) < count for field in line.split())
        return
    with any_number_of_digits():
        assert ids == [int(field) for field in line.split()] and all(i < count for i in ids)


# Pieces of text that make every kind of fault, and characters of 1 to 4
# bytes, so that a random cut falls inside characters too.
TEXT_PIECES = [b"a", b" ", b"\n", "\u00e9".encode(), "\u4e2d".encode(), "\U0001D800".encode(), "\U00010000".encode(),
               b"\xff", b"\xc3", b"\xe4\xb8", b"\xf0\x90\x80", b"\xed\xa0\x80", b"\xc0\xaf", b"\xf4\x90\x80\x80"]


@HOSTILE
@given(st.lists(st.sampled_from(TEXT_PIECES), max_size=40).map(b"".join), st.lists(st.integers(1, 7), max_size=40))
def test_a_fault_found_as_the_text_streams_in_is_the_one_found_in_its_lines(data, cuts):
    """Standard input is checked block by block as the trainer reads it:
    whatever the blocks, the fault named (by line, column and what is wrong)
    is the one that reading the whole text line by line names."""
    lines = data.split(b"\n")
    lines = [line + b"\n" for line in lines[:-1]] + [lines[-1]] * bool(lines[-1])
    finder, found, at = FaultFinder("-"), None, 0
    for cut in cuts + [len(data)]:
        found = finder.feed(data[at:at + cut])
        at += cut
        if found or at >= len(data):
            break
    assert (found or finder.feed(b"")) == first_fault("-", lines)
