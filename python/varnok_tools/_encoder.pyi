"""The batch encoder behind varnok_tools.Encoder."""

from collections.abc import Buffer, Mapping, Sequence
from typing import Annotated, BinaryIO, overload

import numpy
import numpy.typing
from numpy.typing import NDArray
import varnok_api


class Encoder:
    def __init__(self, vocab: Sequence[str], merge_rank: Mapping[int, int], token_to_id: Mapping[str, int]) -> None: ...

    def tables(self) -> tuple[list[str], dict[int, int], dict[str, int]]: ...

    def encode(self, text: str) -> list[int]: ...

    def encode_batch(self, texts: Sequence[str], threads: int | None) -> list[list[int]]: ...

    def encode_arrays(self, texts: Sequence[str], threads: int | None) -> tuple[numpy.typing.NDArray[numpy.uint16], numpy.typing.NDArray[numpy.int64]]: ...

    def encode_lines(self, data: Buffer, threads: int | None) -> tuple[numpy.typing.NDArray[numpy.uint16], numpy.typing.NDArray[numpy.int64]]: ...

    @overload
    def decode_text(self, ids: Annotated[NDArray[numpy.uint16], dict(shape=(None,), order='C', device='cpu', writable=False)]) -> str: ...

    @overload
    def decode_text(self, ids: Sequence[int]) -> str: ...

def train(model: varnok_api.BPE, sources: list[int | BinaryIO], threads: int | None, separators: Sequence[str]) -> None: ...
