# SPDX-License-Identifier: BSD-2-Clause
import os
from fractions import Fraction
from types import TracebackType
from typing import IO, Iterator, NamedTuple, Optional, Tuple, Type, Union

import numpy as np
import numpy.typing as npt

# Any buffer is taken; these are the usual ones.
_BytesLike = Union[bytes, bytearray, memoryview, npt.NDArray[np.generic]]
_Plane = npt.NDArray[np.uint8]
_Picture = npt.NDArray[np.uint8]  # H x W x 3 RGB

__version__: str

class FrameProperties(Tuple[int, int, str, int, str, int, int]):
    """What a frame's headers say."""
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def sampling(self) -> str:
        """'4:2:0', '4:2:2' (either layout), '4:4:4' or 'grey': the input's; the output is always 4:2:0."""
    @property
    def buffer_size(self) -> int: ...
    @property
    def path(self) -> str:
        """'fast' (standard Huffman tables) or 'generic'."""
    @property
    def aligned_width(self) -> int: ...
    @property
    def aligned_height(self) -> int: ...

class Error(Exception):
    """A frame the library refused; `code` is the library's result code."""
    code: Optional[int]

class SamplingError(Error):
    code: int  # 1

class StreamError(Error):
    code: int  # 5

class OutOfMemoryError(Error, MemoryError):
    code: int  # 6

class FastPathError(Error):
    code: int  # 7

class ContainerError(ValueError):
    """An input that frames() cannot read as frames."""

class Frame(NamedTuple):
    index: int
    offset: int
    data: bytes
    repeat: bool = ...
    truncated: bool = ...
    pts: Optional[Fraction] = ...
    """Presentation time in seconds; None for a bare JPEG stream."""
    duration: Optional[Fraction] = ...
    frame_height: Optional[int] = ...
    """The container's frame height; None for a bare stream."""
    def decode(self, out: Optional[_BytesLike] = None,
               crop: bool = True) -> Tuple[_Plane, _Plane, _Plane]:
        """The frame's picture; two fields in one packet woven into one frame."""

class FrameIterator(Iterator[Frame]):
    """The frames of one input, with what its container says about them."""
    @property
    def format(self) -> str: ...
    @property
    def fps(self) -> Optional[Fraction]: ...
    @property
    def frame_count(self) -> Optional[int]: ...
    def __iter__(self) -> "FrameIterator": ...
    def __next__(self) -> Frame: ...
    def close(self) -> None: ...
    def __enter__(self) -> "FrameIterator": ...
    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None: ...

class DecodedFrame(NamedTuple):
    index: int
    pts: Optional[Fraction]
    y: Optional[_Plane]
    u: Optional[_Plane]
    v: Optional[_Plane]
    error: Optional[Error]
    offset: int = ...
    repeat: bool = ...
    rgb: Optional[_Picture] = ...

def properties(data: _BytesLike) -> FrameProperties:
    """Reads one frame's headers; raises SamplingError or StreamError."""

def decode(data: _BytesLike, out: Optional[_BytesLike] = None,
           crop: bool = True, frame_height: Optional[int] = None) -> Tuple[_Plane, _Plane, _Plane]:
    """Decodes one frame into Y, U, V arrays (views into one I420 buffer)."""

def decode_i420(data: _BytesLike, out: Optional[_BytesLike] = None,
                frame_height: Optional[int] = None) -> _Plane:
    """Decodes one frame into one contiguous I420 buffer (the library's layout)."""

def decode_rgb(data: _BytesLike, out: Optional[_Picture] = None) -> _Picture:
    """Decodes one frame into an H x W x 3 uint8 RGB array (into `out`, of exactly that shape)."""

def frames(source: Union[str, os.PathLike[str], IO[bytes], _BytesLike],
           start: int = 0) -> FrameIterator:
    """Iterates the JPEG frames of an AVI/MP4/Matroska file, an MJPEG stream or a
    JPEG, from frame `start` (by the container's index where it has one)."""

def decode_frames(source: Union[str, os.PathLike[str], IO[bytes], _BytesLike], threads: int = 0,
                  start: int = 0, stop: Optional[int] = None,
                  rgb: bool = False) -> Iterator[DecodedFrame]:
    """Decodes an input's frames [start, stop) on C++ threads; in order, errors as data;
    rgb=True: items carry `rgb` (converted on the threads) in place of the planes."""
