# SPDX-License-Identifier: BSD-2-Clause
"""Result codes as exceptions, bad argument types, and damaged input that must
never bring the interpreter down."""

import random
import warnings

import numpy as np
import pytest

import mjframe
from conftest import FUZZ, SAMPLE_AVI, encode


def truncated(frame):
    """A third of the frame, closed by EOI: the entropy-coded data runs out."""
    return frame[:len(frame) // 3] + b"\xff\xd9"


def progressive():
    from PIL import Image
    import io

    out = io.BytesIO()
    Image.new("RGB", (32, 32), (10, 200, 30)).save(out, "JPEG", progressive=True)
    return out.getvalue()


noisy_std = encode(256, 256, 2, quality=90, seed=1)
noisy_opt = encode(256, 256, 2, quality=90, seed=1, optimize=True)

def with_factors(frame, factors):
    """The frame with other sampling factors in its SOF0."""
    at = frame.index(b"\xff\xc0")
    out = bytearray(frame)
    for k, f in enumerate(factors):
        out[at + 11 + 3 * k] = f
    return bytes(out)


CASES = [
    # (what, frame, exception, code, raised by properties() too)
    ("4:4:0", with_factors(encode(64, 32, 0), [0x12, 0x11, 0x11]), mjframe.SamplingError, 1, True),
    ("CMYK", encode(64, 32, mode="CMYK"), mjframe.SamplingError, 1, True),
    ("empty", b"", mjframe.StreamError, 5, True),
    ("not a JPEG", b"GIF89a" + bytes(100), mjframe.StreamError, 5, True),
    ("progressive", progressive(), mjframe.StreamError, 5, True),
    ("cut, generic path", truncated(noisy_opt), mjframe.StreamError, 5, False),
    ("cut, fast path", truncated(noisy_std), mjframe.FastPathError, 7, False),
]


@pytest.mark.parametrize("what,frame,exc,code,in_properties", CASES, ids=[c[0] for c in CASES])
def test_result_codes_become_exceptions(library, what, frame, exc, code, in_properties):
    assert library.decode(frame)[0] == code  # the library itself says so
    with pytest.raises(exc) as caught:
        mjframe.decode(frame)
    assert caught.value.code == code and isinstance(caught.value, mjframe.Error)
    assert str(caught.value).startswith(("DEC_ERR_SAMPLING", "DEC_ERR_STREAM", "DEC_ERR_FAST_PATH"))
    with pytest.raises(exc):
        mjframe.decode_i420(frame)
    if in_properties:
        with pytest.raises(exc):
            mjframe.properties(frame)
    else:
        assert mjframe.properties(frame).buffer_size > 0


def test_reasons_are_the_words_every_front_end_gives():
    # The same words as the tool's and the GStreamer element's messages.
    # A layout or process a producer chose ends with the settings that avoid it.
    said = {
        "4:4:0": "DEC_ERR_SAMPLING: 4:4:0 sampling (1x2, 1x1, 1x1) is not supported; to write "
                 "4:2:0: FFmpeg -pix_fmt yuvj420p, ImageMagick -sampling-factor 4:2:0, cjpeg "
                 "-sample 2x2, GStreamer video/x-raw,format=I420 before jpegenc",
        "CMYK": "DEC_ERR_SAMPLING: CMYK (4 components) is not supported; to write YCbCr: "
                "ImageMagick -colorspace sRGB, FFmpeg -pix_fmt yuvj420p, Pillow convert(\"RGB\")",
        "empty": "DEC_ERR_STREAM: empty frame",
        "not a JPEG": "DEC_ERR_STREAM: not a JPEG frame: begins with GIF8 (a GIF image?)",
        "progressive": "DEC_ERR_STREAM: progressive JPEG (SOF2) is not supported; to write baseline: "
                       "cjpeg without -progressive, ImageMagick -interlace none, Pillow without "
                       "progressive=True, or jpegtran (re-codes without loss)",
    }
    for what, frame, exc, _code, _in_properties in CASES:
        for call in (mjframe.properties, mjframe.decode):
            if what.startswith("cut") and call is mjframe.properties:
                continue
            with pytest.raises(exc) as raised:
                call(frame)
            if what in said:
                assert str(raised.value) == said[what], what
    with pytest.raises(mjframe.FastPathError, match="^DEC_ERR_FAST_PATH: entropy-coded data"):
        mjframe.decode(truncated(noisy_std))


def _boxed(kind, frame):
    """A frame behind a container's first bytes, as a whole file would hold it."""
    if kind == "avi":
        return b"RIFF" + (len(frame) + 4).to_bytes(4, "little") + b"AVI LIST" + bytes(8) + frame
    if kind == "ebml":
        return b"\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01" + bytes(8) + frame
    return (16).to_bytes(4, "big") + kind.encode() + b"isom" + bytes(4) + frame


@pytest.mark.parametrize("kind,says", [
    ("avi", "RIFF (an AVI file?)"),
    ("ftyp", "an MP4 'ftyp' box"),
    ("moov", "a QuickTime 'moov' box"),
    ("wide", "a QuickTime 'wide' box"),
    ("ebml", "an EBML header (a Matroska or WebM file?)"),
])
def test_a_container_is_refused_with_a_hint_to_frames(library, kind, says):
    """The library takes the first frame it meets inside a container; the
    single-frame calls refuse the whole file and point to frames()."""
    data = _boxed(kind, encode(32, 16))
    assert library.decode(data)[0] == 0
    for call in (mjframe.decode, mjframe.decode_i420, mjframe.decode_rgb, mjframe.properties):
        with pytest.raises(mjframe.StreamError) as raised:
            call(data)
        text = str(raised.value)
        assert text.startswith("DEC_ERR_STREAM: not a JPEG frame: begins with " + says), text
        assert "frames()" in text


def test_the_sample_avi_is_refused_by_decode_and_read_by_frames():
    data = SAMPLE_AVI.read_bytes()
    with pytest.raises(mjframe.StreamError, match=r"RIFF \(an AVI file\?\).*frames\(\)"):
        mjframe.decode(data)
    first = next(iter(mjframe.frames(data)))
    assert mjframe.decode(first.data)[0].size > 0


def with_comment(frame, text):
    return frame[:2] + b"\xff\xfe" + (len(text) + 2).to_bytes(2, "big") + text + frame[2:]


def test_ffmpeg_limited_range_comment_is_a_runtime_warning():
    plain = encode(32, 16)
    marked = with_comment(plain, b"CS=ITU601")
    with pytest.warns(RuntimeWarning, match="CS=ITU601") as warned:
        y, _, _ = mjframe.decode(marked)
    assert len(warned) == 1
    assert "--" not in str(warned[0].message)  # no option of the tool's
    assert (y == mjframe.decode(plain)[0]).all()  # a note, the picture is the same
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        mjframe.decode(plain)
        mjframe.decode(with_comment(plain, b"CS=ITU709"))
        mjframe.properties(marked)  # the note is about the decoded levels


@pytest.mark.parametrize("code,exc", [(1, mjframe.SamplingError), (5, mjframe.StreamError),
                                      (6, mjframe.OutOfMemoryError), (7, mjframe.FastPathError)])
def test_every_code_has_its_class(code, exc):
    # DEC_ERR_MEMORY cannot be provoked from a frame; the mapping is the same for all.
    with pytest.raises(exc) as caught:
        mjframe._mjframe._raise_result(code)
    assert caught.value.code == code and exc.code == code
    assert issubclass(mjframe.OutOfMemoryError, MemoryError)


@pytest.mark.parametrize("bad", ["a string", None, 42, [0xFF, 0xD8], 3.5])
def test_bad_input_types_raise_type_error(bad):
    for call in (mjframe.properties, mjframe.decode, mjframe.decode_i420):
        with pytest.raises(TypeError, match="bytes-like object"):
            call(bad)


def test_bad_out_arguments():
    data = encode(32, 32)
    with pytest.raises(TypeError, match="read-only"):
        mjframe.decode(data, out=bytes(10000))
    with pytest.raises(TypeError, match="writable buffer"):
        mjframe.decode(data, out="no")
    with pytest.raises(ValueError, match="contiguous"):
        mjframe.decode(data, out=np.zeros(20000, np.uint8)[::2])
    with pytest.raises(ValueError, match="contiguous"):
        mjframe.decode(np.frombuffer(data + data, np.uint8)[::2])


def outcome(data):
    try:
        y, u, v = mjframe.decode(data)
        return "ok", y.shape
    except mjframe.Error as e:
        return "error", e.code


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_fuzz_regressions_do_not_crash():
    files = sorted((FUZZ / "regressions").glob("*.jpg")) + sorted((FUZZ / "seeds").rglob("*"))
    files = [f for f in files if f.is_file()]
    assert files
    for f in files:
        data = f.read_bytes()
        assert outcome(data)[0] in ("ok", "error")
    for f in sorted((FUZZ / "regressions").iterdir()):
        if f.suffix in (".avi", ".mkv", ".mov"):
            try:
                for frame in mjframe.frames(f):
                    outcome(frame.data)
            except mjframe.ContainerError:
                pass


def test_mutated_frames_do_not_crash(library, frames_under_test):
    """Random byte changes, cuts and inserted markers; the module must agree
    with the library on every one."""
    rng = random.Random(16)
    bases = [frames_under_test[n] for n in ("sample_420.jpg", "sample_422_restart.jpg",
                                            "sample_420_optimized.jpg", "pil_33x17_422")]
    for i in range(400):
        data = bytearray(bases[i % len(bases)])
        for _ in range(rng.randint(1, 4)):
            kind = rng.random()
            at = rng.randrange(len(data))
            if kind < 0.6:
                data[at] = rng.randrange(256)
            elif kind < 0.8:
                data[at:at] = bytes([0xFF, rng.randrange(256)])
            else:
                del data[at:]
                if not data:
                    break
        data = bytes(data)
        rc, raw = library.decode(data)
        got = outcome(data)
        if rc == 0:
            assert got[0] == "ok" and mjframe.decode_i420(data).tobytes() == raw
        else:
            assert got == ("error", rc)


def test_namespace_holds_only_the_modules_names():
    public = {name for name in dir(mjframe) if not name.startswith("_")}
    assert public == set(mjframe.__all__)


def test_reader_warnings_point_at_the_callers_line(tmp_path):
    raw = SAMPLE_AVI.read_bytes()
    cut = raw[:len(raw) // 3]
    for read in (lambda: list(mjframe.frames(cut)), lambda: list(mjframe.decode_frames(cut, threads=2))):
        with pytest.warns(RuntimeWarning) as warned:
            read()
        assert {w.filename for w in warned} == {__file__}


def test_text_mode_file_names_binary_mode(tmp_path):
    path = tmp_path / "clip.avi"
    path.write_bytes(SAMPLE_AVI.read_bytes())
    with open(path, "r", encoding="latin-1") as text:
        for call in (mjframe.frames, mjframe.decode_frames):
            with pytest.raises(TypeError, match="binary mode"):
                next(iter(call(text)))
