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

import operator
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
    "ContainerError", "DecodedFrame", "Error", "FastPathError", "Frame", "FrameIterator",
    "FrameProperties", "OutOfMemoryError", "SamplingError", "StreamError",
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
    pts: Optional[Fraction] = None
    """Presentation time in seconds, exact, as the container gives it (None
    for a bare JPEG stream). A repeat has the time of its own slot."""
    duration: Optional[Fraction] = None
    """How long the frame shows, in seconds (None where the container does
    not say)."""


class FrameIterator:
    """The frames of one input, as frames() returns them: an iterator of
    Frame values that also tells what the container says about the video.
    It owns the file it opened from a path; close() (or the end of the
    iteration, or a with block) closes it."""

    def __init__(self, reader, owned=None):
        self._reader = reader
        self._owned = owned
        self._previous = b""
        self._base = reader.time_base
        self._format = reader.format
        self._frame_count = reader.frame_count
        rate = reader.rate
        self._fps = Fraction(*rate) if rate is not None else None

    @property
    def format(self) -> str:
        """The container: "AVI", "AVI (OpenDML)", "QuickTime", "MP4",
        "Matroska", "WebM" or "JPEG stream"."""
        return self._format

    @property
    def fps(self) -> Optional[Fraction]:
        """The container's frame rate in frames per second (exact), or None
        where it gives none (a bare stream, variable timing without a mean)."""
        return self._fps

    @property
    def frame_count(self) -> Optional[int]:
        """The frame count the container's headers give, or None where they
        give none (Matroska, fragmented MP4, a bare stream). Headers can be
        wrong about it: a cut file has fewer frames."""
        return self._frame_count

    def _seconds(self, ticks):
        if ticks is None or self._base is None:
            return None
        num, den = self._base
        return Fraction(ticks * num, den)

    def __iter__(self):
        return self

    def __next__(self) -> Frame:
        if self._reader is None:
            raise StopIteration
        try:
            item = self._reader.next()
        except BaseException:
            self.close()
            raise
        if item is None:
            self.close()
            raise StopIteration
        index, offset, data, repeat, truncated, pts, duration = item
        if data is None:
            data = self._previous
        else:
            self._previous = data
        return Frame(index, offset, data, repeat, truncated, self._seconds(pts), self._seconds(duration))

    def close(self) -> None:
        """Ends the iteration and closes the file opened from a path."""
        self._reader = None
        self._previous = b""
        if self._owned is not None:
            self._owned.close()
            self._owned = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def frames(source, start=0):
    """Iterates the JPEG frames of an AVI, QuickTime/MP4 or Matroska file, a
    concatenated Motion-JPEG stream or a single JPEG, as Frame values, with
    their times; the FrameIterator returned also tells the container's
    format, fps and frame_count.

    source: a path (str or os.PathLike); a binary file object with a file
    descriptor (read from its current position, which the iteration moves,
    bytes it buffered ahead included);
    another binary file object (read whole first); or a bytes-like object
    holding the input (not copied). start: the index of the first frame to
    give; the container's index reaches it where there is one (AVI idx1 or
    OpenDML indexes, MP4 sample tables), the frames before it are read past
    otherwise (a pipe, Matroska, a bare stream). A start past the end gives
    no frame.

    Raises ContainerError for an input that cannot be read as frames (for
    example video that is not Motion-JPEG, or an input with no JPEG frame
    at all) and OSError when a path cannot be opened. Damage the reader
    works around (a truncated file, bad sizes) is reported as RuntimeWarning.
    """
    start = _whole(start, "start")
    data, fd, head, owned = _source(source)
    try:
        return FrameIterator(_FrameIterator(data, fd, head, start=start), owned)
    except BaseException:
        if owned is not None:
            owned.close()
        raise


def _whole(value, name):
    value = operator.index(value)
    if value < 0:
        raise ValueError(f"{name} must be 0 or more, not {value}")
    return value


def _source(source):
    """The reader's arguments for a source as frames() takes it: (a
    bytes-like object or None, a file descriptor or -1, the bytes a pipe's
    buffer read ahead, the file opened from a path, for the caller to
    close, or None)."""
    if isinstance(source, (str, os.PathLike)):
        f = open(source, "rb")
        return None, f.fileno(), b"", f
    try:
        memoryview(source)  # any buffer (bytes, mmap, NumPy, ...): read in place
    except TypeError:
        if not hasattr(source, "read"):
            raise TypeError("frames() takes a path, a binary file or a bytes-like object, not "
                            f"'{type(source).__name__}'") from None
    else:
        return source, -1, b"", None
    try:
        fd = source.fileno()
    except (AttributeError, OSError, ValueError):  # io.UnsupportedOperation is an OSError
        fd = None
    if fd is None:
        getbuffer = getattr(source, "getbuffer", None)  # io.BytesIO: no copy
        data = getbuffer()[source.tell():] if getbuffer is not None else source.read()
        return data, -1, b"", None
    # A buffered file object may have read ahead: start where it stands. A
    # pipe cannot go back, so the bytes it holds come first.
    head = b""
    if source.seekable():
        os.lseek(fd, source.tell(), os.SEEK_SET)
    elif hasattr(source, "peek"):
        head = source.read(len(source.peek()))
    return None, fd, head, None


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
    without the GIL, while the caller works on earlier ones; each frame is
    yielded as soon as it and every frame before it are decoded, so a camera
    on a pipe or socket gets its first frame as soon as frames() and
    decode() would give it. The frames in flight are bounded to two per
    thread and to a quarter of the memory (one frame always goes through).
    A frame the library refuses comes with `error` set, and the clip goes
    on; an unusable input raises ContainerError as frames() does. Ctrl-C
    while waiting for a frame ends the input: the frames already read are
    still yielded, then KeyboardInterrupt is raised (a second Ctrl-C raises
    it at once). Stopping early (break, close(), an exception) stops and
    joins the threads.
    """
    threads, start = _whole(threads, "threads"), _whole(start, "start")
    if stop is not None:
        stop = _whole(stop, "stop")
    if threads == 0:
        threads = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    data, fd, head, owned = _source(source)
    try:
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
    finally:
        if owned is not None:
            owned.close()
