# SPDX-License-Identifier: BSD-2-Clause
"""frames(): the tool's container readers, from paths, files and memory."""

import io
import mmap
from fractions import Fraction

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


def small_avi(frames, width=100, height=50, index=False):
    """A minimal AVI: hdrl (avih, strl with strh vids MJPG and strf), movi of
    00dc chunks, and with `index` an idx1 after it."""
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
    idx1 = b""
    if index:
        entries, at = b"", 4  # offsets count from the movi list's type field
        for f in frames:
            entries += b"00dc" + struct.pack("<III", 0x10, at, len(f))
            at += 8 + len(f) + len(f) % 2
        idx1 = chunk(b"idx1", entries)
    return chunk(b"RIFF", b"AVI " + hdrl + movi + idx1)


def test_dropped_avi_frame_repeats_the_previous_data():
    a, b = ((TEST_DATA / n).read_bytes() for n in ("sample_420.jpg", "sample_420_optimized.jpg"))
    got = list(mjframe.frames(small_avi([b"", a, b"", b, b""])))
    assert [(g.index, g.repeat) for g in got] == [(0, True), (1, False), (2, True), (3, False), (4, True)]
    assert [g.data for g in got] == [b"", a, a, b, b]
    assert got[2].data is got[1].data  # shared, not copied


def test_start_on_a_repeat_gives_the_picture_it_repeats():
    """A start that lands on an empty chunk still has its picture, whether
    the index or the scan got there; past the end there is nothing."""
    a, b = ((TEST_DATA / n).read_bytes() for n in ("sample_420.jpg", "sample_420_optimized.jpg"))
    chunks = [a, b"", b"", b, b""]
    for index in (False, True):
        full = list(mjframe.frames(small_avi(chunks, index=index)))
        assert [f.data for f in full] == [a, a, a, b, b]
        for start in range(len(chunks) + 2):
            assert list(mjframe.frames(small_avi(chunks, index=index), start=start)) == full[start:], \
                (index, start)
        # A repeat without a picture before it stays empty.
        first = list(mjframe.frames(small_avi([b"", a], index=index), start=0))
        assert first[0].data == b"" and first[0].repeat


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
    # Starts no frame number can have are refused in the module's words.
    for start in (-1, 2**64, 2**100):
        with pytest.raises(ValueError, match="start must be"):
            mjframe.frames(raw, start=start)
    assert list(mjframe.frames(raw, start=2**64 - 1)) == []
    with pytest.raises(TypeError):
        mjframe.frames(raw, start=1.5)


def test_input_without_a_jpeg_frame_is_refused_as_the_tool_refuses_it(tmp_path):
    from PIL import Image

    png = tmp_path / "picture.png"
    Image.new("RGB", (16, 16)).save(png)
    for source in (png, png.read_bytes(), b"", b"no JPEG frame in here, only text"):
        for start in (0, 3):
            with pytest.raises(mjframe.ContainerError, match="^no JPEG frame found$"):
                list(mjframe.frames(source, start=start))


def test_reader_notes_name_no_option_of_the_tool():
    # The readers serve the tool too; what they say to Python names none of
    # the tool's options. An MP4 without its movie header is refused, a cut
    # AVI warns.
    jpeg = (TEST_DATA / "sample_420.jpg").read_bytes()
    box = lambda kind, payload: (8 + len(payload)).to_bytes(4, "big") + kind + payload
    mp4 = box(b"ftyp", b"isom\0\0\2\0") + box(b"mdat", jpeg)
    with pytest.raises(mjframe.ContainerError) as refused:
        list(mjframe.frames(mp4))
    assert "--" not in str(refused.value)
    raw = SAMPLE_AVI.read_bytes()
    with pytest.warns(RuntimeWarning) as warned:
        list(mjframe.frames(raw[:len(raw) // 3]))
    assert warned and all("--" not in str(w.message) for w in warned)


def test_cut_file_ends_with_a_truncated_frame():
    raw = SAMPLE_AVI.read_bytes()
    with pytest.warns(RuntimeWarning):
        frames = list(mjframe.frames(raw[:len(raw) // 2]))
    assert 0 < len(frames) < 100
    assert frames[-1].truncated or len(frames[-1].data) > 0
    for f in frames[:-1]:
        mjframe.decode(f.data)


def false_start_wav(seconds):
    """16-bit stereo PCM whose samples read FF D8 FF again and again."""
    import struct

    n = 48000 * 4 * seconds
    data = bytearray((i * 7 + 5) % 256 for i in range(n))
    for i in range(0, n - 2, 16):
        data[i:i + 3] = b"\xff\xd8\xff"
    fmt = struct.pack("<HHIIHH", 1, 2, 48000, 48000 * 4, 4, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", n) + bytes(data)
    return b"RIFF" + struct.pack("<I", len(body)) + body


@pytest.mark.skipif(not __import__("shutil").which("ffmpeg"), reason="ffmpeg is not installed")
def test_containers_give_exactly_the_video_tracks_frames(tmp_path):
    """Audio with false starts, attachments, cover art and fragments: the
    frames are the packets of `ffmpeg -map 0:v:0 -c copy`, byte for byte."""
    import subprocess

    def ffmpeg(*args):
        subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args], check=True)

    (tmp_path / "noise.wav").write_bytes(false_start_wav(2))
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=40x24", "-frames:v", "1", str(tmp_path / "cover.jpg"))
    video = ["-f", "lavfi", "-i", "testsrc2=size=96x64:rate=25"]
    audio = ["-i", str(tmp_path / "noise.wav"), "-t", "2", "-c:v", "mjpeg", "-c:a", "copy"]
    cover = ["-i", str(tmp_path / "cover.jpg"), "-map", "0:v", "-map", "1:v", "-t", "2",
             "-c:v", "mjpeg", "-c:v:1", "copy", "-disposition:v:1", "attached_pic"]
    cases = {
        "audio.mkv": video + audio,
        "audio.mov": video + audio,
        "attachment.mkv": video + ["-t", "2", "-c:v", "mjpeg", "-attach", str(tmp_path / "cover.jpg"),
                                   "-metadata:s:t", "mimetype=image/jpeg"],
        "cover.mp4": video + cover,
        "fragments.mov": video + audio + ["-movflags", "frag_keyframe+empty_moov"],
    }
    for name, args in cases.items():
        path = tmp_path / name
        ffmpeg(*args, str(path))
        out = tmp_path / (name + ".frames")
        out.mkdir()
        ffmpeg("-i", str(path), "-map", "0:v:0", "-c", "copy", "-f", "image2", str(out / "%05d.jpg"))
        want = [p.read_bytes() for p in sorted(out.iterdir())]
        assert len(want) == 50, name
        assert [f.data for f in mjframe.frames(path)] == want, name
        assert [f.data for f in mjframe.frames(path.read_bytes())] == want, name


def ffmpeg(*args):
    import subprocess

    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", *args], check=True)


@pytest.fixture(scope="module")
def clips(tmp_path_factory):
    """The sample clip in every container, copied as it is; and re-encoded
    with three frames of every ten dropped (variable timing)."""
    import shutil

    if not shutil.which("ffmpeg") or not shutil.which("ffprobe"):
        pytest.skip("ffmpeg is not installed")
    out = tmp_path_factory.mktemp("clips")
    paths = {"clip.avi": SAMPLE_AVI}
    copy = ["-i", str(SAMPLE_AVI), "-an", "-c", "copy"]
    drop = ["-i", str(SAMPLE_AVI), "-an", "-vf", r"select=not(between(mod(n\,10)\,3\,5))",
            "-vsync", "vfr", "-c:v", "mjpeg"]
    for name, args in {
        "clip.mp4": copy, "clip.mov": copy, "clip.mkv": copy,
        "fragments.mp4": copy + ["-movflags", "frag_keyframe+empty_moov"],
        "clip.mjpg": copy + ["-f", "mjpeg"],
        "vfr.mkv": drop, "vfr.mp4": drop,
    }.items():
        paths[name] = out / name
        ffmpeg(*args, str(paths[name]))
    return paths


def ffprobe_times(path):
    """(pts, duration) of every video packet in seconds, exact, as FFmpeg reads them."""
    import json
    import subprocess
    from fractions import Fraction

    got = json.loads(subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-of", "json",
         "-show_entries", "packet=pts,duration:stream=time_base", str(path)],
        check=True, capture_output=True, text=True).stdout)
    base = Fraction(got["streams"][0]["time_base"])
    return [(p["pts"] * base, p["duration"] * base if "duration" in p else None) for p in got["packets"]]


# name: format, fps, frame_count
CONTAINERS = {
    "clip.avi": ("AVI", 25, 100),
    "clip.mp4": ("MP4", 25, 100),
    "clip.mov": ("QuickTime", 25, 100),
    "clip.mkv": ("Matroska", 25, None),
    "fragments.mp4": ("MP4", 25, None),
    "vfr.mkv": ("Matroska", 25, None),  # FFmpeg keeps the nominal duration
    "vfr.mp4": ("MP4", Fraction(70, 4), 70),  # the mean rate: 70 frames in 4 s
}


@pytest.mark.parametrize("name", sorted(CONTAINERS))
def test_times_are_the_containers_as_ffmpeg_reads_them(clips, name):
    it = mjframe.frames(clips[name])
    got = list(it)
    assert (it.format, it.fps, it.frame_count) == CONTAINERS[name]
    want = ffprobe_times(clips[name])
    assert len(got) == len(want) == (70 if name.startswith("vfr") else 100)
    for f, (pts, duration) in zip(got, want):
        assert isinstance(f.pts, Fraction) and f.pts == pts, f.index
        if duration is not None:
            assert f.duration == duration, f.index
    if name.startswith("vfr"):
        gaps = {b.pts - a.pts for a, b in zip(got, got[1:])}
        assert gaps == {Fraction(1, 25), Fraction(4, 25)}


def test_bare_stream_has_no_times(clips):
    it = mjframe.frames(clips["clip.mjpg"])
    got = list(it)
    assert (it.format, it.fps, it.frame_count) == ("JPEG stream", None, None)
    assert len(got) == 100 and all(f.pts is None and f.duration is None for f in got)


@pytest.mark.parametrize("name", sorted(CONTAINERS) + ["clip.mjpg"])
def test_start_gives_the_frames_of_a_full_iteration(clips, name):
    path = clips[name]
    full = list(mjframe.frames(path))
    raw = path.read_bytes()
    for start in (1, 37, len(full) - 1, len(full), len(full) + 5):
        assert list(mjframe.frames(path, start=start)) == full[start:], start
    assert list(mjframe.frames(raw, start=37)) == full[37:]


def test_start_on_a_pipe_reads_past_the_frames_before_it(clips):
    import os
    import threading

    full = list(mjframe.frames(SAMPLE_AVI))
    raw = SAMPLE_AVI.read_bytes()
    for start in (40, 150):
        r, w = os.pipe()

        def feed():
            with os.fdopen(w, "wb") as out:
                out.write(raw)

        writer = threading.Thread(target=feed)
        writer.start()
        with os.fdopen(r, "rb") as pipe:
            got = list(mjframe.frames(pipe, start=start))
        writer.join()
        assert got == full[start:]


def small_mkv(blocks):
    """A minimal Matroska file: track 1 V_MJPEG at 25 fps, one cluster of
    SimpleBlocks; a block of several frames is Xiph-laced."""
    def element(ident, payload):
        return ident + bytes([0x01]) + len(payload).to_bytes(7, "big") + payload

    def block(frames):
        head = b"\x81\x00\x00"
        if len(frames) == 1:
            return head + b"\x80" + frames[0]
        lace = bytes([len(frames) - 1])
        for f in frames[:-1]:
            lace += b"\xff" * (len(f) // 255) + bytes([len(f) % 255])
        return head + b"\x82" + lace + b"".join(frames)

    track = element(b"\xae", element(b"\xd7", b"\x01") + element(b"\x83", b"\x01") +
                    element(b"\x86", b"V_MJPEG") + element(b"\x23\xe3\x83", (40000000).to_bytes(4, "big")))
    cluster = element(b"\xe7", b"\x00") + b"".join(element(b"\xa3", block(f)) for f in blocks)
    return (element(b"\x1a\x45\xdf\xa3", element(b"\x42\x82", b"matroska")) +
            element(b"\x18\x53\x80\x67", element(b"\x16\x54\xae\x6b", track) +
                    element(b"\x1f\x43\xb6\x75", cluster)))


def test_start_in_laced_matroska_blocks(tmp_path):
    """A start counts laced frames (an empty one is no frame) and may land
    inside a block."""
    a, b, c = ((TEST_DATA / n).read_bytes() for n in ("sample_420.jpg", "sample_420_optimized.jpg",
                                                       "sample_422_restart.jpg"))
    raw = small_mkv([[a, b, b""], [c], [b"", a, c], [b, a]])
    (tmp_path / "laced.mkv").write_bytes(raw)
    full = list(mjframe.frames(raw))
    assert [f.data for f in full] == [a, b, c, a, c, b, a]
    for source in (raw, tmp_path / "laced.mkv"):
        for start in range(len(full) + 2):
            assert list(mjframe.frames(source, start=start)) == full[start:], (source, start)


def test_iterator_closes_the_file_it_opened():
    it = mjframe.frames(SAMPLE_AVI)
    first = next(it)
    assert first.index == 0 and first.pts == 0 and first.duration == Fraction(1, 25)
    it.close()
    assert list(it) == []
    with mjframe.frames(SAMPLE_AVI, start=98) as it:
        assert [f.index for f in it] == [98, 99]
