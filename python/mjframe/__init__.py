# SPDX-License-Identifier: BSD-2-Clause
"""Motion-JPEG frame decoding into NumPy arrays, planar 4:2:0 limited range.

    import mjframe
    y, u, v = mjframe.decode(jpeg_bytes)       # cropped views into one buffer
    rgb = mjframe.decode_rgb(jpeg_bytes)       # H x W x 3 uint8, for models
    props = mjframe.properties(jpeg_bytes)     # width, height, sampling, ...
    for frame in mjframe.frames("clip.avi"):   # AVI, MP4, Matroska, MJPEG stream, JPEG
        y, u, v = mjframe.decode(frame.data)

The GIL is released while a frame is parsed and decoded, so threads (for
example concurrent.futures.ThreadPoolExecutor) decode frames in parallel;
decode_frames() decodes a whole input on C++ threads:

    for f in mjframe.decode_frames("clip.avi"):   # in order; f.error for a damaged frame
        print(f.index, f.pts, f.y.mean() if f.error is None else f.error)
"""

import io as _io
import operator as _operator
import os as _os
from fractions import Fraction as _Fraction
from typing import NamedTuple as _NamedTuple, Optional as _Optional

import numpy as _np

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
    decode_rgb,
    properties,
)

__all__ = [
    "ContainerError", "DecodedFrame", "Error", "FastPathError", "Frame", "FrameIterator",
    "FrameProperties", "OutOfMemoryError", "SamplingError", "StreamError",
    "decode", "decode_frames", "decode_i420", "decode_rgb", "frames", "properties",
]

class Frame(_NamedTuple):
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
    pts: _Optional[_Fraction] = None
    """Presentation time in seconds, exact, as the container gives it (None
    for a bare JPEG stream). A repeat has the time of its own slot."""
    duration: _Optional[_Fraction] = None
    """How long the frame shows, in seconds (None where the container does
    not say)."""
    frame_height: _Optional[int] = None
    """The track's frame height as the container gives it (None for a bare
    stream). Interlaced capture stores two JPEG fields of half this height
    in one packet; decode() weaves them into one frame when told it."""

    def decode(self, out=None, crop=True):
        """decode(self.data, out, crop, frame_height=self.frame_height):
        the frame's picture, two fields woven into one frame."""
        return decode(self.data, out, crop, frame_height=self.frame_height)


class FrameIterator:
    """The frames of one input, as frames() returns them: an iterator of
    Frame values that also tells what the container says about the video.
    It owns the file it opened from a path; close() (or the end of the
    iteration, or a with block) closes it."""

    def __init__(self, reader, owned=None):
        self._reader = reader
        self._owned = owned
        self._base = reader.time_base
        self._format = reader.format
        self._frame_count = reader.frame_count
        self._frame_height = reader.frame_height
        rate = reader.rate
        self._fps = _Fraction(*rate) if rate is not None else None

    @property
    def format(self) -> str:
        """The container: "AVI", "AVI (OpenDML)", "QuickTime", "MP4",
        "Matroska", "WebM" or "JPEG stream"."""
        return self._format

    @property
    def fps(self) -> _Optional[_Fraction]:
        """The container's frame rate in frames per second (exact), or None
        where it gives none (a bare stream, variable timing without a mean)."""
        return self._fps

    @property
    def frame_count(self) -> _Optional[int]:
        """The frame count the container's headers give, or None where they
        give none (Matroska, fragmented MP4, a bare stream). Headers can be
        wrong about it: a cut file has fewer frames."""
        return self._frame_count

    def _seconds(self, ticks):
        if ticks is None or self._base is None:
            return None
        num, den = self._base
        return _Fraction(ticks * num, den)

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
        return Frame(index, offset, data, repeat, truncated, self._seconds(pts), self._seconds(duration),
                     self._frame_height)

    def close(self) -> None:
        """Ends the iteration and closes the file opened from a path."""
        self._reader = None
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

    A file named as an image (.jpg, .jpeg, .jpe, .jfif, .mpo, any case) that
    begins with a JPEG gives that JPEG as its one frame: the images after it
    (a camera's preview, MPF images) are not frames. A packet that holds two
    fields of one frame (interlaced capture) is one Frame; Frame.decode()
    weaves them, as decode_frames() does.

    source: a path (str or os.PathLike); a binary file object with a file
    descriptor (read from its current position, which the iteration moves,
    bytes it buffered ahead included);
    another binary file object (read whole first); or a bytes-like object
    holding the input (not copied). start: the index of the first frame to
    give, with the frames a full iteration gives from there; the payloads
    before it are seeked over where the input can seek (AVI chunk headers,
    MP4 sample tables, Matroska block headers) and read past otherwise (a
    pipe, a bare stream). A start past the end gives no frame. Several
    threads may share the iterator: they take turns.

    Raises ContainerError for an input that cannot be read as frames (for
    example video that is not Motion-JPEG, or an input with no JPEG frame
    at all) and OSError when a path cannot be opened. Damage the reader
    works around (a truncated file, bad sizes) is reported as RuntimeWarning.
    """
    start = _whole(start, "start")
    data, fd, head, owned = _source(source)
    try:
        return FrameIterator(_FrameIterator(data, fd, head, start=start, name=_name(source)), owned)
    except BaseException:
        if owned is not None:
            owned.close()
        raise


def _whole(value, name, frame_number=True):
    value = _operator.index(value)
    if value < 0:
        raise ValueError(f"{name} must be 0 or more, not {value}")
    # Frame numbers are 64-bit in the readers.
    if frame_number and value >= 2**64:
        raise ValueError(f"{name} must be below 2**64, not {value}")
    return value


def _name(source):
    """The file name of a source, "" where it has none: a file named as an
    image (.jpg, .jpeg, .jpe, .jfif, .mpo) that begins with a JPEG is one
    picture, whatever follows it."""
    if isinstance(source, (str, _os.PathLike)):
        name = _os.fspath(source)
    else:
        name = getattr(source, "name", "")
    if isinstance(name, bytes):
        name = _os.fsdecode(name)
    return name if isinstance(name, str) else ""


def _source(source):
    """The reader's arguments for a source as frames() takes it: (a
    bytes-like object or None, a file descriptor or -1, the bytes a pipe's
    buffer read ahead, the file opened from a path, for the caller to
    close, or None)."""
    if isinstance(source, (str, _os.PathLike)):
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
    if isinstance(source, _io.TextIOBase):
        raise TypeError("the file object is open in text mode; open it in binary mode "
                        "(open(path, \"rb\")): JPEG frames are bytes") from None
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
        _os.lseek(fd, source.tell(), _os.SEEK_SET)
    elif hasattr(source, "peek"):
        head = source.read(len(source.peek()))
    return None, fd, head, None


class DecodedFrame(_NamedTuple):
    """One frame of an input, decoded, as decode_frames() yields it."""

    index: int
    """Position in the input, from 0 (AVI: counting empty chunks too)."""
    pts: _Optional[_Fraction]
    """Presentation time in seconds, from the container; None where it gives none."""
    y: _Optional[_np.ndarray]
    """Luma, cropped as decode() gives it; None for a refused frame and with rgb=True."""
    u: _Optional[_np.ndarray]
    v: _Optional[_np.ndarray]
    error: _Optional[Error]
    """None, or what decode() would raise for the frame (then the planes are None)."""
    offset: int = 0
    """Byte offset of the frame in the input (of the chunk payload for AVI)."""
    repeat: bool = False
    """An empty AVI video chunk: the previous frame's arrays (the same objects) or error."""
    rgb: _Optional[_np.ndarray] = None
    """With decode_frames(rgb=True): the H x W x 3 uint8 picture decode_rgb()
    gives, in place of the planes; None for a refused frame and otherwise."""


# Threads beyond this decode no faster and only hold more frames in flight.
_MAX_THREADS = 256


def decode_frames(source, threads=0, start=0, stop=None, rgb=False):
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

    rgb=True: each item carries `rgb`, the picture decode_rgb() gives,
    converted on the decoding threads, and no planes (y, u, v are None).
    """
    threads, start = _whole(threads, "threads", frame_number=False), _whole(start, "start")
    if stop is not None:
        stop = _whole(stop, "stop")
    if threads == 0:
        threads = len(_os.sched_getaffinity(0)) if hasattr(_os, "sched_getaffinity") else _os.cpu_count() or 1
    data, fd, head, owned = _source(source)
    try:
        decoder = _BatchDecoder(data, fd, head, min(threads, _MAX_THREADS), start, stop, _name(source),
                                bool(rgb))
        try:
            while True:
                item = decoder.next()
                if item is None:
                    return
                index, offset, pts, repeat, y, u, v, error, picture = item
                yield DecodedFrame(index, pts, y, u, v, error, offset, repeat, picture)
        finally:
            decoder.close()
    finally:
        if owned is not None:
            owned.close()
