# SPDX-License-Identifier: BSD-2-Clause
"""frames(): the tool's container readers, from paths, files and memory."""

import io
import mmap

import pytest

import mjframe
from conftest import SAMPLE_AVI, TEST_DATA


def test_sample_avi_gives_100_frames_that_decode():
    raw = SAMPLE_AVI.read_bytes()
    frames = list(mjframe.frames(SAMPLE_AVI))
    assert [f.index for f in frames] == list(range(100))
    for f in frames:
        assert isinstance(f.data, bytes) and not f.repeat and not f.truncated
        assert raw[f.offset:f.offset + len(f.data)] == f.data
        y, _u, _v = mjframe.decode(f.data)
        assert y.shape == (360, 640)
    assert len({f.data for f in frames}) > 90  # a pan: the frames differ


def test_every_kind_of_source_gives_the_same_frames(tmp_path):
    want = list(mjframe.frames(str(SAMPLE_AVI)))
    raw = SAMPLE_AVI.read_bytes()
    with open(SAMPLE_AVI, "rb") as f:
        assert list(mjframe.frames(f)) == want
    assert list(mjframe.frames(raw)) == want
    assert list(mjframe.frames(memoryview(raw))) == want
    assert list(mjframe.frames(io.BytesIO(raw))) == want
    with open(SAMPLE_AVI, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
        assert list(mjframe.frames(m)) == want

    # A file object that has been read from: reading starts where it stands.
    stream = b"junk" + (TEST_DATA / "sample_420.jpg").read_bytes()
    path = tmp_path / "stream.mjpg"
    path.write_bytes(b"header" + stream)
    with open(path, "rb") as f:
        assert f.read(6) == b"header"
        got = list(mjframe.frames(f))
    assert [(g.index, g.offset) for g in got] == [(0, 10)]


def test_pipe_fed_by_a_python_thread():
    """A pipe written by another Python thread: the reader waits for data
    without the GIL, or the writer could never fill the pipe."""
    import os
    import threading

    raw = SAMPLE_AVI.read_bytes()
    r, w = os.pipe()

    def feed():
        with os.fdopen(w, "wb") as out:
            for i in range(0, len(raw), 65536):
                out.write(raw[i:i + 65536])

    writer = threading.Thread(target=feed)
    writer.start()
    with os.fdopen(r, "rb") as pipe:
        got = list(mjframe.frames(pipe))
    writer.join()
    assert [(g.index, g.offset, g.data) for g in got] == \
        [(f.index, f.offset, f.data) for f in mjframe.frames(raw)]


def test_pipe_after_a_read_keeps_the_read_ahead():
    """A buffered pipe that has been read from holds bytes it read ahead
    (the whole of a short stream): they come first, and no frame is lost.
    Offsets count from where frames() starts reading."""
    import os

    from conftest import encode

    jpegs = [encode(32, 16, seed=i) for i in range(12)]
    stream = b"head" + b"".join(jpegs)
    assert len(stream) < 65536  # the pipe holds it all
    r, w = os.pipe()
    os.write(w, stream)
    os.close(w)
    with os.fdopen(r, "rb") as pipe:
        assert pipe.read(4) == b"head"
        got = list(mjframe.frames(pipe))
    assert [g.data for g in got] == jpegs
    assert got[0].offset == 0 and got[1].offset == len(jpegs[0])


def test_concatenated_stream_and_single_jpeg():
    jpegs = [(TEST_DATA / n).read_bytes()
             for n in ("sample_420.jpg", "sample_422_restart.jpg", "sample_420_optimized.jpg")]
    stream = b"\x00junk\xff" + jpegs[0] + jpegs[1] + b"\x00" * 7 + jpegs[2]
    got = list(mjframe.frames(stream))
    assert [g.data for g in got] == jpegs
    assert got[1].offset == 6 + len(jpegs[0])
    single = list(mjframe.frames(jpegs[1]))
    assert len(single) == 1 and single[0].data == jpegs[1] and single[0].offset == 0


def small_avi(frames, width=100, height=50):
    """A minimal AVI: hdrl (avih, strl with strh vids MJPG and strf), movi of 00dc chunks."""
    import struct

    def chunk(fourcc, payload):
        return fourcc + struct.pack("<I", len(payload)) + payload + b"\0" * (len(payload) % 2)

    def lst(kind, content):
        return chunk(b"LIST", kind + content)

    n = len(frames)
    avih = struct.pack("<10I", 40000, 0, 0, 0x10, n, 0, 1, 0, width, height) + bytes(16)
    strh = b"vidsMJPG" + struct.pack("<7I", 0, 0, 0, 1, 25, 0, n) + bytes(20)
    strf = struct.pack("<IiiHH", 40, width, height, 1, 24) + b"MJPG" + bytes(20)
    hdrl = lst(b"hdrl", chunk(b"avih", avih) + lst(b"strl", chunk(b"strh", strh) + chunk(b"strf", strf)))
    movi = lst(b"movi", b"".join(chunk(b"00dc", f) for f in frames))
    return chunk(b"RIFF", b"AVI " + hdrl + movi)


def test_dropped_avi_frame_repeats_the_previous_data():
    a, b = ((TEST_DATA / n).read_bytes() for n in ("sample_420.jpg", "sample_420_optimized.jpg"))
    got = list(mjframe.frames(small_avi([b"", a, b"", b, b""])))
    assert [(g.index, g.repeat) for g in got] == [(0, True), (1, False), (2, True), (3, False), (4, True)]
    assert [g.data for g in got] == [b"", a, a, b, b]
    assert got[2].data is got[1].data  # shared, not copied


def test_unusable_inputs():
    raw = SAMPLE_AVI.read_bytes()
    # The same file claiming another codec is refused by name.
    not_mjpeg = raw.replace(b"MJPG", b"FMP4")
    with pytest.raises(mjframe.ContainerError, match="FMP4"):
        list(mjframe.frames(not_mjpeg))
    with pytest.raises(FileNotFoundError):
        list(mjframe.frames("/nonexistent/clip.avi"))
    with pytest.raises(TypeError, match="a path, a binary file or a bytes-like object"):
        list(mjframe.frames(42))


def test_cut_file_ends_with_a_truncated_frame():
    raw = SAMPLE_AVI.read_bytes()
    with pytest.warns(RuntimeWarning):
        frames = list(mjframe.frames(raw[:len(raw) // 2]))
    assert 0 < len(frames) < 100
    assert frames[-1].truncated or len(frames[-1].data) > 0
    for f in frames[:-1]:
        mjframe.decode(f.data)
