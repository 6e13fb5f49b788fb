# SPDX-License-Identifier: BSD-2-Clause
"""decode(), decode_i420() and properties() against the C library, byte for byte."""

import numpy as np
import pytest

import mjframe
from conftest import encode


def planes_of(raw, width, height):
    """The library's buffer cut into padded and visible planes, by the layout of doc/c-api.md."""
    aw = (width + 15) // 16 * 16
    ah = len(raw) * 2 // 3 // aw
    a = aw * ah
    buf = np.frombuffer(raw, np.uint8)
    y = buf[:a].reshape(ah, aw)
    u = buf[a:a + a // 4].reshape(ah // 2, aw // 2)
    v = buf[a + a // 4:].reshape(ah // 2, aw // 2)
    ch, cw = (height + 1) // 2, (width + 1) // 2
    return (y, u, v), (y[:height, :width], u[:ch, :cw], v[:ch, :cw])


def test_planes_equal_the_library_output(library, frames_under_test):
    for name, data in frames_under_test.items():
        rc, raw = library.decode(data)
        assert rc == 0, name
        rc, (size, height, width, _r1, _r2, mode) = library.properties(data)
        props = mjframe.properties(data)
        assert (props.width, props.height, props.buffer_size) == (width, height, size), name
        # Mode 0 is also FFmpeg's 4:2:2 (luma 2x2, chroma 1x2) and 4:4:4
        # (1x2): 16-row MCUs; mode 1 every layout of 8-row MCUs.
        want = next((s for tag, s in [("422", "4:2:2"), ("444", "4:4:4"), ("grey", "grey")]
                     if tag in name), "4:2:0")
        assert props.sampling == want, name
        assert mode == 0 or props.sampling != "4:2:0", name
        assert props.aligned_width * props.aligned_height * 3 // 2 == size, name

        i420 = mjframe.decode_i420(data)
        assert i420.dtype == np.uint8 and i420.shape == (size,), name
        assert i420.tobytes() == raw, name

        padded, visible = planes_of(raw, width, height)
        for crop, want in [(True, visible), (False, padded)]:
            got = mjframe.decode(data, crop=crop)
            for g, w in zip(got, want):
                assert g.dtype == np.uint8 and g.shape == w.shape, (name, crop)
                assert np.array_equal(g, w), (name, crop)
            # One buffer under all three planes.
            assert got[0].base is got[1].base is got[2].base


def test_ffmpeg_422_layout_decodes(frames_under_test):
    # Luma 2x2, chroma 1x2: 16-row MCUs, chroma rows averaged in pairs.
    for name, path in [("sample_422_ffmpeg_default.jpg", "fast"),
                       ("sample_422_ffmpeg_optimal.jpg", "generic"),
                       ("sample_422_ffmpeg_17x9.jpg", "generic")]:
        props = mjframe.properties(frames_under_test[name])
        assert props.sampling == "4:2:2" and props.path == path, name
        assert props.aligned_height == (props.height + 15) // 16 * 16, name
        y, u, v = mjframe.decode(frames_under_test[name])
        assert y.shape == (props.height, props.width), name
        assert u.shape == v.shape == ((props.height + 1) // 2, (props.width + 1) // 2), name
    # The same picture with either table kind.
    default = mjframe.decode_i420(frames_under_test["sample_422_ffmpeg_default.jpg"])
    optimal = mjframe.decode_i420(frames_under_test["sample_422_ffmpeg_optimal.jpg"])
    assert np.array_equal(default, optimal)


def test_path_follows_the_tables(frames_under_test):
    assert mjframe.properties(frames_under_test["sample_420.jpg"]).path == "fast"
    assert mjframe.properties(frames_under_test["sample_420_optimized.jpg"]).path == "generic"
    assert mjframe.properties(frames_under_test["pil_33x17_422_opt"]).path == "generic"
    assert mjframe.properties(frames_under_test["hubble_0"]).path == "fast"


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview,
                                  lambda d: np.frombuffer(d, np.uint8),
                                  lambda d: memoryview(b"xx" + d + b"yy")[2:-2]])
def test_any_contiguous_buffer_is_taken(frames_under_test, wrap):
    data = frames_under_test["sample_422_restart.jpg"]
    want = mjframe.decode_i420(data)
    assert np.array_equal(mjframe.decode_i420(wrap(data)), want)
    assert mjframe.properties(wrap(data)) == mjframe.properties(data)


@pytest.mark.parametrize("make_out", [
    bytearray,
    lambda n: np.zeros(n + 7, np.uint8),
    lambda n: memoryview(bytearray(n)),
    lambda n: np.zeros((n + 3) // 4, np.uint32),  # counted in bytes, whatever the item size
])
def test_out_receives_the_picture_without_a_new_buffer(frames_under_test, make_out):
    data = frames_under_test["hubble_1"]
    props = mjframe.properties(data)
    want = mjframe.decode_i420(data)
    out = make_out(props.buffer_size)
    y, u, v = mjframe.decode(data, out=out, crop=False)
    written = np.frombuffer(memoryview(out).cast("B"), np.uint8)[:props.buffer_size]
    assert np.array_equal(written, want)
    for plane in (y, u, v):
        assert np.shares_memory(plane, written)
    i420 = mjframe.decode_i420(data, out=out)
    assert np.shares_memory(i420, written) and i420.shape == (props.buffer_size,)
    assert np.array_equal(i420, want)


def test_views_keep_the_callers_buffer_in_use(frames_under_test):
    out = bytearray(mjframe.properties(frames_under_test["hubble_0"]).buffer_size)
    y, _u, _v = mjframe.decode(frames_under_test["hubble_0"], out=out)
    with pytest.raises(BufferError):
        out.append(0)  # resizing would leave the arrays pointing at freed memory
    del y, _u, _v
    out.append(0)
    # The input's export ends with the call, on success and on failure.
    data = bytearray(frames_under_test["hubble_0"])
    mjframe.decode(data)
    data.append(0)
    with pytest.raises(mjframe.StreamError):
        mjframe.decode(data[:100])
    broken = bytearray(b"\xff\xd8" + bytes(50))
    with pytest.raises(mjframe.StreamError):
        mjframe.decode(broken)
    broken.append(0)


def test_too_small_out_is_refused_before_anything_is_written(frames_under_test):
    data = frames_under_test["hubble_0"]
    need = mjframe.properties(data).buffer_size
    for out in (bytearray(b"\x5a" * (need - 1)), np.full(need // 2, 0x5A, np.uint8)):
        with pytest.raises(ValueError, match=f"needs {need}"):
            mjframe.decode(data, out=out)
        with pytest.raises(ValueError):
            mjframe.decode_i420(data, out=out)
        assert bytes(memoryview(out)) == b"\x5a" * len(bytes(memoryview(out)))


def test_luma_matches_pillow_in_limited_range():
    """An independent decoder sees the same picture: catches swapped or
    misstrided planes that a comparison with the raw buffer cannot."""
    from PIL import Image
    import io

    for w, h, sub in [(250, 131, 2), (131, 250, 1), (131, 77, 0)]:
        data = encode(w, h, sub, quality=95)
        y, u, v = mjframe.decode(data)
        img = Image.open(io.BytesIO(data))
        img.draft("YCbCr", img.size)
        ref_y, ref_u, _ = (np.asarray(c, np.float64) for c in img.convert("YCbCr").split())
        assert y.shape == (h, w) and u.shape == ((h + 1) // 2, (w + 1) // 2)
        mse = np.mean((y - (16 + ref_y * 219 / 255)) ** 2)
        assert 10 * np.log10(255 ** 2 / mse) > 35
        # Chroma against Pillow's full-size plane, averaged down 2x2.
        ref_u = 128 + (ref_u - 128) * 224 / 255
        ph, pw = (h // 2) * 2, (w // 2) * 2
        ref_u = ref_u[:ph, :pw].reshape(ph // 2, 2, pw // 2, 2).mean(axis=(1, 3))
        mse = np.mean((u[:ph // 2, :pw // 2] - ref_u) ** 2)
        assert 10 * np.log10(255 ** 2 / mse) > 30


def test_grey_and_444_through_the_module():
    """Pillow's 4:4:4 and grey: named, decoded close to Pillow, grey with neutral chroma."""
    from PIL import Image
    import io

    for mode, sampling in [("RGB", "4:4:4"), ("L", "grey")]:
        data = encode(75, 41, 0, quality=90, mode=mode)
        props = mjframe.properties(data)
        assert props.sampling == sampling and props.aligned_height == 48, mode
        y, u, v = mjframe.decode(data)
        assert y.shape == (41, 75) and u.shape == v.shape == (21, 38), mode
        ref_y = np.asarray(Image.open(io.BytesIO(data)).convert("L"), np.float64)
        mse = np.mean((y - (16 + ref_y * 219 / 255)) ** 2)
        assert 10 * np.log10(255 ** 2 / mse) > 35, mode
        if mode == "L":
            assert (u == 128).all() and (v == 128).all()
