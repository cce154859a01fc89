"""The module, the BPE class, its constructor and its four attributes."""

import collections.abc
import importlib.util
import subprocess
import sys
import textwrap
import types
import weakref

import pytest

import varnok_api
from models import assign, state
from varnok_api import BPE

# The four attributes, in the order the class lists them.
MEMBERS = ("vocab_size", "vocab", "merge_rank", "token_to_id")


def test_module_surface():
    assert varnok_api.__doc__ == "Varnok BPE tokenizer API"
    assert BPE.__module__ == "varnok_api"
    assert BPE.__name__ == "BPE"
    assert BPE.__doc__ is None
    own = {n for n in dir(varnok_api) if not n.startswith("__")}
    assert own == {"BPE"}


def test_members_in_order_and_listed():
    members = ["__init__", "train_fromfile", "encode", "decode", *MEMBERS]
    assert [name for name in vars(BPE) if name in members] == members
    for listed in (dir(BPE), dir(BPE(3))):
        assert set(members) <= set(listed)


# Imports the module in the main interpreter, then in a new isolated
# sub-interpreter, and prints how the second import ended; argv[1:] is the
# main interpreter's sys.path. A child process, so that a module that did
# load there cannot take the test run down with it.
SUB_INTERPRETER = textwrap.dedent("""
    import sys
    import varnok_api
    try:
        import _interpreters as interpreters
    except ImportError:
        import _xxsubinterpreters as interpreters

    sub = interpreters.create()
    failure = interpreters.run_string(sub, f'''if True:
        import sys
        sys.path[:] = {sys.argv[1:]!r}
        try:
            import varnok_api
            print("loaded", flush=True)
        except ImportError as error:
            print(type(error).__name__, error, flush=True)
    ''')
    interpreters.destroy(sub)
    if failure:
        sys.exit(f"the sub-interpreter failed: {failure}")
""")


@pytest.mark.skipif(sys.version_info < (3, 12), reason="before Python 3.12 a module cannot refuse sub-interpreters")
def test_module_refuses_to_load_into_a_sub_interpreter():
    if not any(importlib.util.find_spec(name) for name in ("_interpreters", "_xxsubinterpreters")):
        pytest.skip("this interpreter offers no way to create a sub-interpreter")
    done = subprocess.run([sys.executable, "-c", SUB_INTERPRETER, *sys.path], capture_output=True, text=True,
                          timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == "ImportError module varnok_api does not support loading in subinterpreters\n"


@pytest.mark.parametrize(
    "args, kwargs, stored",
    [
        ((1000,), {}, 1000),
        ((), {"vocab_size": 1000}, 1000),
        ((-5,), {}, -5),
        ((0,), {}, 0),
        (("1000",), {}, 1000),
        ((True,), {}, 1),
        ((2**31 - 1,), {}, 2**31 - 1),
        ((-(2**31),), {}, -(2**31)),
    ],
)
def test_constructor_accepts(args, kwargs, stored):
    model = BPE(*args, **kwargs)
    assert model.vocab_size == stored
    assert model.vocab == [] and model.merge_rank == {} and model.token_to_id == {}


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((1, 2), {}),
        ((None,), {}),
        ((2**31,), {}),
        ((-(2**31) - 1,), {}),
        ((1000.0,), {}),
        (("ten",), {}),
        ((), {"size": 10}),
    ],
)
def test_constructor_refuses(args, kwargs, capfd):
    with pytest.raises(TypeError):
        BPE(*args, **kwargs)
    assert capfd.readouterr() == ("", "")


def test_signatures_shown():
    assert BPE.__init__.__doc__.startswith("__init__(self, vocab_size: int) -> None")
    getters = {
        "vocab_size": "(self) -> int",
        "vocab": "(self) -> list[str]",
        "merge_rank": "(self) -> dict[int, int]",
        "token_to_id": "(self) -> dict[str, int]",
    }
    setters = {
        "vocab_size": "(self, arg: int, /) -> None",
        "vocab": "(self, arg: collections.abc.Sequence[str], /) -> None",
        "merge_rank": "(self, arg: collections.abc.Mapping[int, int], /) -> None",
        "token_to_id": "(self, arg: collections.abc.Mapping[str, int], /) -> None",
    }
    for name, shown in getters.items():
        prop = getattr(BPE, name)
        assert isinstance(prop, property)
        assert prop.fget.__doc__ == shown
        assert prop.fset.__doc__ == setters[name]
        assert prop.fdel is None


class CustomMapping(collections.abc.Mapping):
    def __init__(self, data):
        self._data = dict(data)

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


class IntLike:
    def __int__(self):
        return 7


def full_model():
    """A model whose four attributes all hold something, so that an assignment
    that keeps the old value shows."""
    return assign(["x", "yz"], {7: 0}, {"x": 0, "yz": 1})


# (attribute, assigned value, value read back)
ACCEPTED = [
    ("vocab_size", 5, 5),
    ("vocab_size", "12", 12),
    ("vocab_size", False, 0),
    ("vocab_size", IntLike(), 7),
    ("vocab", ["a", "bc"], ["a", "bc"]),
    ("vocab", ("a", "b"), ["a", "b"]),
    ("vocab", [], []),
    ("merge_rank", {}, {}),
    ("token_to_id", {}, {}),
    ("vocab", ["\u0120the", "\U0001f600", "a\x00b"], ["\u0120the", "\U0001f600", "a\x00b"]),
    ("merge_rank", {65538: 0}, {65538: 0}),
    ("merge_rank", {0: 2**32 - 1, 2**32 - 1: 0}, {0: 2**32 - 1, 2**32 - 1: 0}),
    ("merge_rank", types.MappingProxyType({5: 6}), {5: 6}),
    ("merge_rank", CustomMapping({7: 8}), {7: 8}),
    ("merge_rank", {True: "3"}, {1: 3}),
    ("token_to_id", {"ab": 2**32 - 1}, {"ab": 4294967295}),
    ("token_to_id", {"": 0, "x\x00": 1}, {"": 0, "x\x00": 1}),
]


@pytest.mark.parametrize("name, value, expected", ACCEPTED)
def test_attribute_accepts_and_changes_that_member_only(name, value, expected):
    model = full_model()
    others = {other: getattr(model, other) for other in MEMBERS if other != name}
    setattr(model, name, value)
    assert getattr(model, name) == expected
    assert {other: getattr(model, other) for other in others} == others


class CustomSequence(collections.abc.Sequence):
    def __getitem__(self, index):
        return ["a", "b"][index]

    def __len__(self):
        return 2


def test_any_sequence_is_accepted_for_vocab():
    model = BPE(10)
    model.vocab = CustomSequence()
    assert model.vocab == ["a", "b"]


# (attribute, refused value); every refusal keeps the model as it was
REFUSED = [
    ("vocab_size", None),
    ("vocab_size", 2**31),
    ("vocab_size", 1.5),
    ("vocab_size", "x"),
    ("vocab", "ab"),
    ("vocab", b"ab"),
    ("vocab", ["a", 1]),
    ("vocab", ["a", b"b"]),
    ("vocab", ["\ud800"]),
    ("vocab", {"a"}),
    ("vocab", iter(["a"])),
    ("vocab", (c for c in "ab")),
    ("vocab", None),
    ("merge_rank", [(1, 2)]),
    ("merge_rank", {-1: 0}),
    ("merge_rank", {2**32: 0}),
    ("merge_rank", {1: -1}),
    ("merge_rank", {1: 1.0}),
    ("merge_rank", {1: None}),
    ("merge_rank", None),
    ("token_to_id", {b"a": 1}),
    ("token_to_id", {"a": 2**32}),
    ("token_to_id", {"\udfff": 1}),
    ("token_to_id", {1: 1}),
    # integers past the range of an attribute's values
    ("vocab_size", 2**63),
    ("merge_rank", {0: 2**32}),
    ("token_to_id", {"a": -1}),
]


@pytest.mark.parametrize("name, value", REFUSED)
def test_attribute_refuses_and_keeps_member(name, value, capfd):
    model = full_model()
    before = state(model)
    with pytest.raises(TypeError):
        setattr(model, name, value)
    assert state(model) == before
    assert capfd.readouterr() == ("", "")


def test_duplicate_keys_keep_the_first_value():
    model = BPE(3)
    model.merge_rank = {1: 1, "1": 2}
    assert model.merge_rank == {1: 1}


def test_reads_are_copies():
    model = assign(["a"], {1: 0}, {"a": 0})
    model.vocab.append("b")
    model.merge_rank[2] = 1
    model.token_to_id["b"] = 1
    assert model.vocab == ["a"]
    assert model.merge_rank == {1: 0}
    assert model.token_to_id == {"a": 0}
    assert model.vocab is not model.vocab
    assert model.merge_rank is not model.merge_rank


def test_unknown_attributes_and_deletion():
    model = BPE(3)
    with pytest.raises(AttributeError):
        model.vocabulary = []
    for name in MEMBERS:
        with pytest.raises(AttributeError):
            delattr(model, name)


def test_instances_have_no_dict_and_no_weak_reference_slot():
    model = BPE(3)
    assert not hasattr(model, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(model)
    assert BPE.__weakrefoffset__ == 0


class IndexableFloat(float):
    """A float subclass that also offers __index__, as if it were an int."""

    def __index__(self):
        return int(self)


# Every place where an int is taken, given a float subclass whose value is a
# valid int there.
@pytest.mark.parametrize("call", [
    lambda f: BPE(f),
    lambda f: setattr(BPE(3), "vocab_size", f),
    lambda f: setattr(BPE(3), "merge_rank", {f: 0}),
    lambda f: setattr(BPE(3), "merge_rank", {0: f}),
    lambda f: setattr(BPE(3), "token_to_id", {"a": f}),
    lambda f: full_model().decode([0, f]),
    lambda f: BPE(3).train_fromfile("missing.txt", f),
], ids=["constructor", "vocab_size", "merge_rank_key", "merge_rank_value", "token_to_id_value", "decode_id",
        "buffer_size"])
def test_float_subclass_is_refused_where_an_int_is_expected(call, capfd):
    with pytest.raises(TypeError):
        call(IndexableFloat(1.0))
    assert capfd.readouterr() == ("", "")


def test_uninitialised_and_reinitialised_instances_are_refused():
    blank = BPE.__new__(BPE)
    with pytest.warns(RuntimeWarning), pytest.raises(TypeError):
        blank.vocab
    model = BPE(3)
    with pytest.warns(RuntimeWarning), pytest.raises(TypeError):
        model.__init__(5)
    assert model.vocab_size == 3


def test_subclass_and_save_restore_round_trip():
    class Tokenizer(BPE):
        pass

    source = Tokenizer(vocab_size=4)
    source.vocab = ["a", "b", "ab"]
    source.merge_rank = {1: 0}
    source.token_to_id = {"a": 0, "b": 1, "ab": 2}
    saved = {n: getattr(source, n) for n in MEMBERS}
    restored = BPE(0)
    for name, value in saved.items():
        setattr(restored, name, value)
    assert {n: getattr(restored, n) for n in saved} == saved
