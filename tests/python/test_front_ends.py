# SPDX-License-Identifier: BSD-2-Clause
"""One table of streams through every front end: the tool (info and decode),
frames(), decode_frames() and the GStreamer element cutting the bytes
itself. All must cut the same frames and give the same pictures.

CTest sets MJFRAME_TOOL and MJFRAME_GST_PLUGIN_DIR; a front end whose
variable is missing (or, for the element, whose gst-launch-1.0 is) is left out.
A new case is a row of CASES.
"""

import hashlib
import os
import shutil
import subprocess

import pytest

import mjframe
from conftest import encode

WIDTH, HEIGHT = 32, 16
TOOL = os.environ.get("MJFRAME_TOOL")
GST_PLUGIN_DIR = os.environ.get("MJFRAME_GST_PLUGIN_DIR")
GST_LAUNCH = shutil.which("gst-launch-1.0")


def frame(seed):
    return encode(WIDTH, HEIGHT, seed=seed)


def segments(jpeg):
    """Offsets of the header markers of a JPEG, up to and including SOS."""
    found = {}
    pos = 2
    while True:
        # Past junk and fill bytes, as a decoder walks.
        while jpeg[pos] != 0xFF or jpeg[pos + 1] == 0xFF:
            pos += 1
        code = jpeg[pos + 1]
        found.setdefault(code, pos)
        if code == 0xDA:
            return found
        pos += 2 + int.from_bytes(jpeg[pos + 2:pos + 4], "big")


def after_app0(jpeg, extra):
    """The JPEG with `extra` between its APP0 and the segment after it."""
    at = segments(jpeg)[0xE0]
    end = at + 2 + int.from_bytes(jpeg[at + 2:at + 4], "big")
    return jpeg[:end] + extra + jpeg[end:]


def before(jpeg, code, extra):
    at = segments(jpeg)[code]
    return jpeg[:at] + extra + jpeg[at:]


def exif_with_thumbnail():
    # An APP1 holding a whole JPEG: its EOI ends nothing.
    thumb = encode(8, 8, seed=9)
    body = b"Exif\0\0" + thumb
    return b"\xff\xe1" + (len(body) + 2).to_bytes(2, "big") + body


F0, F1, F2 = frame(1), frame(2), frame(3)

# (name, (frames, refused), the stream's bytes as the frames' parts: a
# multipart stream holds one part each)
CASES = [
    ("plain", (3, 0), (F0, F1, F2)),
    ("stray byte between APP0 and DQT", (3, 0), (F0, after_app0(F1, b"\x20"), F2)),
    ("junk between segments", (3, 0), (F0, before(after_app0(F1, b"\x00\x12\x34junk"), 0xDA, b"abc"), F2)),
    ("fill bytes before markers", (3, 0), (F0, before(before(F1, 0xDB, b"\xff\xff\xff"), 0xDA, b"\xff"), F2)),
    ("stray byte between frames", (3, 0), (F0, b"\x00" + F1, b"\x7f" + F2)),
    ("two SOIs in a row", (3, 0), (F0, b"\xff\xd8" + F1, F2)),
    ("fill bytes after SOI", (3, 0), (F0, F1[:2] + b"\xff\xff" + F1[2:], F2)),
    ("segment length below 2", (3, 0), (F0, after_app0(F1, b"\xff\xfe\x00\x01"), F2)),
    ("SOI inside a frame", (4, 1), (F0, after_app0(F1, b"\xff\xd8"), F2)),
    ("EOI inside an Exif thumbnail", (3, 0), (F0, after_app0(F1, exif_with_thumbnail()), F2)),
    ("RST in the headers", (3, 0), (F0, after_app0(F1, b"\xff\xd0"), F2)),
    ("zero after 0xFF in the headers", (3, 0), (F0, after_app0(F1, b"\xff\x00"), F2)),
    ("cut last frame", (3, 1), (F0, F1, F2[:len(F2) // 2])),
    ("text before the first frame", (3, 0), (b"HTTP/1.0 200 OK\r\n\r\n\xff\x00" + F0, F1, F2)),
    ("fill bytes before EOI", (3, 0), (F0, F1[:-2] + b"\xff\xff" + F1[-2:], F2)),
    ("frame without EOI", (3, 1), (F0, F1[:-2], F2)),
]


def digest(planes):
    h = hashlib.sha256()
    for p in planes:
        h.update(p.tobytes())
    return h.hexdigest()[:16]


def module_frames(path):
    out = []
    for f in mjframe.frames(str(path)):
        try:
            out.append(digest(f.decode()[:3]))
        except mjframe.Error:
            out.append(None)
    return out


def module_decode_frames(path):
    return [None if d.error else digest((d.y, d.u, d.v))
            for d in mjframe.decode_frames(str(path), threads=2)]


def split_i420(data, count):
    size = WIDTH * HEIGHT * 3 // 2
    assert len(data) == size * count
    return [hashlib.sha256(data[i * size:(i + 1) * size]).hexdigest()[:16] for i in range(count)]


def tool_results(path, tmp):
    info = subprocess.run([TOOL, "info", str(path), "--per-frame", "--decode"],
                          capture_output=True, text=True)
    lines = [line for line in info.stdout.splitlines() if line.startswith("  frame ")]
    # A cut frame is refused by decode; info says so by its note.
    ok = [not any(w in line for w in (": refused", "refuses it", "input ends inside")) for line in lines]
    tmp.mkdir(parents=True, exist_ok=True)
    out = tmp / "tool.yuv"
    subprocess.run([TOOL, "decode", str(path), "-o", str(out), "--keep-going", "-j", "1"],
                   capture_output=True)
    pictures = split_i420(out.read_bytes(), len(lines)) if out.exists() else [None] * len(lines)
    return [p if good else None for p, good in zip(pictures, ok)]


def element_results(path, tmp, blocksize, demux):
    """The pictures the element pushes, and how many frames it refused."""
    outdir = tmp / f"gst{blocksize}"
    outdir.mkdir(parents=True)
    env = dict(os.environ, GST_PLUGIN_PATH=GST_PLUGIN_DIR)
    run = subprocess.run([GST_LAUNCH, "filesrc", f"location={path}", f"blocksize={blocksize}", "!",
                          *demux.split(), "mjframedec", "max-errors=-1", "!", "video/x-raw,format=I420", "!",
                          "multifilesink", f"location={outdir}/%05d.yuv"],
                         capture_output=True, text=True, env=env, timeout=60)
    pictures = [hashlib.sha256(p.read_bytes()).hexdigest()[:16] for p in sorted(outdir.iterdir())]
    refused = sum(line.startswith("WARNING: from element") and "dropped" in line
                  for line in (run.stdout + run.stderr).splitlines())
    return pictures, refused


def normalised(results):
    # The element says which frames it refused only by count.
    return [r for r in results if r is not None], sum(r is None for r in results)


def multipart(parts):
    # As an MJPEG camera serves it over HTTP.
    return b"".join(b"--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n%s\r\n"
                    % (len(p), p) for p in parts)


def check_all(path, tmp, reference, demux=""):
    assert module_decode_frames(path) == reference
    if TOOL:
        assert tool_results(path, tmp) == reference
    if GST_PLUGIN_DIR and GST_LAUNCH and not os.environ.get("LD_PRELOAD"):
        # One buffer, and one byte a buffer: the cut must not depend on where buffers end.
        for blocksize in (1 << 16, 1):
            assert element_results(path, tmp, blocksize, demux) == normalised(reference), blocksize


@pytest.mark.parametrize("name,expected,parts", CASES, ids=[c[0] for c in CASES])
def test_front_ends_agree(name, expected, parts, tmp_path):
    path = tmp_path / "stream.mjpeg"
    path.write_bytes(b"".join(parts))
    reference = module_frames(path)
    assert (len(reference), reference.count(None)) == expected
    check_all(path, tmp_path / "cut", reference)
    if expected == (3, 0):
        # What the decoder passes over changes no picture, cut by the JPEG
        # structure or given as parts.
        assert reference == [digest(mjframe.decode(f)[:3]) for f in (F0, F1, F2)]
        path = tmp_path / "stream.multipart"
        path.write_bytes(multipart(parts))
        assert module_frames(path) == reference
        check_all(path, tmp_path / "parts", reference, "multipartdemux boundary=frame ! image/jpeg !")
