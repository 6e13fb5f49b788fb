# SPDX-License-Identifier: BSD-2-Clause
"""Motion-JPEG frame decoding into NumPy arrays, planar 4:2:0 limited range.

    import mjframe
    y, u, v = mjframe.decode(jpeg_bytes)       # cropped views into one buffer
    props = mjframe.properties(jpeg_bytes)     # width, height, sampling, ...
    for frame in mjframe.frames("clip.avi"):   # AVI, MP4, Matroska, MJPEG stream, JPEG
        y, u, v = mjframe.decode(frame.data)

The GIL is released while a frame is parsed and decoded, so threads (for
example concurrent.futures.ThreadPoolExecutor) decode frames in parallel;
decode_frames() decodes a whole input on C++ threads:

    for f in mjframe.decode_frames("clip.avi"):   # in order; f.error for a damaged frame
        print(f.index, f.pts, f.y.mean() if f.error is None else f.error)
"""

import contextlib
import os
from fractions import Fraction
from typing import NamedTuple, Optional

import numpy as np

from ._mjframe import (
    ContainerError,
    Error,
    FastPathError,
    FrameProperties,
    OutOfMemoryError,
    SamplingError,
    StreamError,
    _BatchDecoder,
    _FrameIterator,
    __version__,
    decode,
    decode_i420,
    properties,
)

__all__ = [
    "ContainerError", "DecodedFrame", "Error", "FastPathError", "Frame", "FrameProperties",
    "OutOfMemoryError", "SamplingError", "StreamError",
    "decode", "decode_frames", "decode_i420", "frames", "properties",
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
    with _opened(source) as args:
        yield from _iterate(_FrameIterator(*args))


@contextlib.contextmanager
def _opened(source):
    """The reader's arguments for a source as frames() takes it: (a 1-D byte
    memoryview or None, a file descriptor or -1, the bytes a pipe's buffer
    read ahead); a path stays open until the block ends."""
    if isinstance(source, (str, os.PathLike)):
        with open(source, "rb") as f:
            yield None, f.fileno(), b""
        return
    try:
        view = memoryview(source)  # any buffer (bytes, mmap, NumPy, ...): read in place
    except TypeError:
        if not hasattr(source, "read"):
            raise TypeError("frames() takes a path, a binary file or a bytes-like object, not "
                            f"'{type(source).__name__}'") from None
    else:
        yield view, -1, b""
        return
    try:
        fd = source.fileno()
    except (AttributeError, OSError, ValueError):  # io.UnsupportedOperation is an OSError
        fd = None
    if fd is None:
        getbuffer = getattr(source, "getbuffer", None)  # io.BytesIO: no copy
        data = getbuffer()[source.tell():] if getbuffer is not None else source.read()
        yield data, -1, b""
        return
    # A buffered file object may have read ahead: start where it stands. A
    # pipe cannot go back, so the bytes it holds come first.
    head = b""
    if source.seekable():
        os.lseek(fd, source.tell(), os.SEEK_SET)
    elif hasattr(source, "peek"):
        head = source.read(len(source.peek()))
    yield None, fd, head


class DecodedFrame(NamedTuple):
    """One frame of an input, decoded, as decode_frames() yields it."""

    index: int
    """Position in the input, from 0 (AVI: counting empty chunks too)."""
    pts: Optional[Fraction]
    """Presentation time in seconds, from the container; None where it gives none."""
    y: Optional[np.ndarray]
    """Luma, cropped as decode() gives it; None for a refused frame."""
    u: Optional[np.ndarray]
    v: Optional[np.ndarray]
    error: Optional[Error]
    """None, or what decode() would raise for the frame (then the planes are None)."""
    offset: int = 0
    """Byte offset of the frame in the input (of the chunk payload for AVI)."""
    repeat: bool = False
    """An empty AVI video chunk: the previous frame's arrays (the same objects) or error."""


# Threads beyond this decode no faster and only hold more frames in flight.
_MAX_THREADS = 256


def decode_frames(source, threads=0, start=0, stop=None):
    """Decodes the frames [start, stop) of an input on `threads` threads (0:
    one per core this process may use) and yields them in input order as
    DecodedFrame values.

    source: as frames() takes it. The frames are read and decoded in C++,
    without the GIL, while the caller works on earlier ones; the frames in
    flight are bounded to two per thread and to a quarter of the memory
    (one frame always goes through). A frame the library refuses comes with
    `error` set, and the clip goes on; an unusable input raises
    ContainerError as frames() does. Stopping early (break, close(), an
    exception) stops and joins the threads.
    """
    for name, value in (("threads", threads), ("start", start)):
        if not isinstance(value, int) or value < 0:
            raise ValueError(f"{name} must be a whole number of at least 0, not {value!r}")
    if stop is not None and (not isinstance(stop, int) or stop < 0):
        raise ValueError(f"stop must be None or a whole number of at least 0, not {stop!r}")
    if threads == 0:
        threads = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    with _opened(source) as (data, fd, head):
        if data is not None:
            try:
                data = memoryview(data).cast("B")  # one flat run of bytes for the reader
            except TypeError:
                raise ValueError("source must be one C-contiguous block of memory") from None
        decoder = _BatchDecoder(data, fd, head, min(threads, _MAX_THREADS), start, stop)
        try:
            while True:
                item = decoder.next()
                if item is None:
                    return
                index, offset, pts, repeat, y, u, v, error = item
                yield DecodedFrame(index, pts, y, u, v, error, offset, repeat)
        finally:
            decoder.close()
