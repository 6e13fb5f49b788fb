# SPDX-License-Identifier: BSD-2-Clause
"""Motion-JPEG frame decoding into NumPy arrays, planar 4:2:0 limited range.

    import mjframe
    y, u, v = mjframe.decode(jpeg_bytes)       # cropped views into one buffer
    props = mjframe.properties(jpeg_bytes)     # width, height, sampling, ...
    for frame in mjframe.frames("clip.avi"):   # AVI, MP4, Matroska, MJPEG stream, JPEG
        y, u, v = mjframe.decode(frame.data)

The GIL is released while a frame is parsed and decoded, so threads (for
example concurrent.futures.ThreadPoolExecutor) decode frames in parallel.
"""

import os
from typing import NamedTuple

from ._mjframe import (
    ContainerError,
    Error,
    FastPathError,
    FrameProperties,
    OutOfMemoryError,
    SamplingError,
    StreamError,
    _FrameIterator,
    __version__,
    decode,
    decode_i420,
    properties,
)

__all__ = [
    "ContainerError", "Error", "FastPathError", "Frame", "FrameProperties",
    "OutOfMemoryError", "SamplingError", "StreamError",
    "decode", "decode_i420", "frames", "properties",
]

class Frame(NamedTuple):
    """One JPEG frame of an input, as frames() yields it."""

    index: int
    """Position in the input, from 0 (AVI: counting empty chunks too)."""
    offset: int
    """Byte offset of the frame in the input (of the chunk payload for AVI)."""
    data: bytes
    """The JPEG frame; for a repeat, the previous frame's data (b"" before any)."""
    repeat: bool = False
    """An empty AVI video chunk (a dropped frame): the previous picture again."""
    truncated: bool = False
    """The input ended inside this frame; decoding it will most likely fail."""


def _iterate(it):
    previous = b""
    while True:
        item = it.next()
        if item is None:
            return
        index, offset, data, truncated = item
        if data is None:
            yield Frame(index, offset, previous, True, truncated)
        else:
            previous = data
            yield Frame(index, offset, data, False, truncated)


def frames(source):
    """Iterates the JPEG frames of an AVI, QuickTime/MP4 or Matroska file, a
    concatenated Motion-JPEG stream or a single JPEG, as Frame values.

    source: a path (str or os.PathLike); a binary file object with a file
    descriptor (read from its current position, which the iteration moves,
    bytes it buffered ahead included);
    another binary file object (read whole first); or a bytes-like object
    holding the input (not copied). Raises ContainerError for an input that
    cannot be read as frames (for example video that is not Motion-JPEG, or
    an input with no JPEG frame at all) and OSError when a path cannot be
    opened. Damage the reader works around (a truncated file, bad sizes) is
    reported as RuntimeWarning.
    """
    if isinstance(source, (str, os.PathLike)):
        with open(source, "rb") as f:
            yield from _iterate(_FrameIterator(None, f.fileno()))
        return
    try:
        memoryview(source)  # any buffer (bytes, mmap, NumPy, ...): read in place
    except TypeError:
        if not hasattr(source, "read"):
            raise TypeError("frames() takes a path, a binary file or a bytes-like object, not "
                            f"'{type(source).__name__}'") from None
    else:
        yield from _iterate(_FrameIterator(source, -1))
        return
    try:
        fd = source.fileno()
    except (AttributeError, OSError, ValueError):  # io.UnsupportedOperation is an OSError
        fd = None
    if fd is None:
        getbuffer = getattr(source, "getbuffer", None)  # io.BytesIO: no copy
        data = getbuffer()[source.tell():] if getbuffer is not None else source.read()
        yield from _iterate(_FrameIterator(data, -1))
        return
    # A buffered file object may have read ahead: start where it stands. A
    # pipe cannot go back, so the bytes it holds come first.
    head = b""
    if source.seekable():
        os.lseek(fd, source.tell(), os.SEEK_SET)
    elif hasattr(source, "peek"):
        head = source.read(len(source.peek()))
    yield from _iterate(_FrameIterator(None, fd, head))
