# SPDX-License-Identifier: BSD-2-Clause
"""decode_rgb() and decode_frames(rgb=True): the visible picture as H x W x 3
uint8, the same bytes either way, close to libjpeg's own RGB."""

import io

import numpy as np
import pytest

import mjframe
from conftest import encode, sample_frames
from test_decode_frames import DAMAGED
from test_frames import small_avi


def reference_rgb(data):
    """The converter's arithmetic written out in NumPy on decode()'s planes:
    BT.601 limited range in 12 fraction bits, chroma upsampled 3:1 across
    and down from the samples that belong to the picture, edges repeated."""
    y, u, v = (p.astype(np.int64) for p in mjframe.decode(data))
    h, w = y.shape

    def upsample(c):
        rows = np.arange(h)
        near = rows // 2
        far = np.where(rows % 2 == 1, np.minimum(near + 1, c.shape[0] - 1), np.maximum(near - 1, 0))
        col = 3 * c[near] + c[far]
        cols = np.arange(w)
        i = cols // 2
        j = np.where(cols % 2 == 1, np.minimum(i + 1, c.shape[1] - 1), np.maximum(i - 1, 0))
        return 3 * col[:, i] + col[:, j] - 128 * 16

    d, e = upsample(u), upsample(v)
    c = 298 * 16 * (y - 16) + 2048
    rgb = np.stack([(c + 409 * e) >> 12, (c - 100 * d - 208 * e) >> 12, (c + 516 * d) >> 12], -1)
    return np.clip(rgb, 0, 255).astype(np.uint8)


def psnr_per_channel(a, b):
    mse = ((a.astype(np.float64) - b) ** 2).mean(axis=(0, 1))
    return 10 * np.log10(255 ** 2 / np.maximum(mse, 1e-12))


def pillow_rgb(data):
    from PIL import Image

    return np.asarray(Image.open(io.BytesIO(data)).convert("RGB"))


def test_rgb_is_the_visible_picture_converted(frames_under_test):
    for name, data in frames_under_test.items():
        rgb = mjframe.decode_rgb(data)
        p = mjframe.properties(data)
        assert rgb.dtype == np.uint8 and rgb.shape == (p.height, p.width, 3), name
        assert rgb.flags.c_contiguous and rgb.flags.writeable, name
        assert np.array_equal(rgb, reference_rgb(data)), name


def test_rgb_is_close_to_libjpegs_own():
    # The sample clip (FFmpeg-written) and Pillow frames at odd sizes, 4:2:0:
    # about 40 dB from libjpeg's RGB, the limited-range planes included;
    # chroma repeated instead of interpolated gives 32 to 33 dB, and a
    # half-pixel shift of the chroma sites a few dB less.
    cases = [(f"hubble_{i}", d, 40.0) for i, d in enumerate(sample_frames(2))]
    cases += [(f"pil_{w}x{h}", encode(w, h, 2, quality=75, seed=3), 38.0)
              for w, h in [(640, 480), (251, 131)]]
    for name, data, floor in cases:
        got = psnr_per_channel(mjframe.decode_rgb(data), pillow_rgb(data))
        assert got.min() >= floor, (name, got)


def test_out_is_filled_and_returned():
    data = sample_frames(1)[0]
    want = mjframe.decode_rgb(data)
    out = np.full(want.shape, 7, np.uint8)
    assert mjframe.decode_rgb(data, out=out) is out
    assert np.array_equal(out, want)
    # A frame the library refuses leaves the caller's array as it was.
    cut = data[: len(data) // 2] + b"\xff\xd9"
    out[:] = 7
    with pytest.raises(mjframe.Error):
        mjframe.decode_rgb(cut, out=out)
    assert (out == 7).all()


def test_out_that_does_not_fit_is_refused_before_decoding():
    data = encode(33, 17, 2)
    fits = np.zeros((17, 33, 3), np.uint8)
    cases = [
        (np.zeros((17, 32, 3), np.uint8), ValueError, r"shape \(17, 32, 3\); this frame needs \(17, 33, 3\)"),
        (np.zeros(17 * 33 * 3, np.uint8), ValueError, r"shape \(1683,\)"),
        (np.zeros((3, 17, 33), np.uint8).transpose(1, 2, 0), ValueError, "C-contiguous"),
        (np.zeros((17, 33, 3), np.float32), TypeError, "dtype uint8, not float32"),
        (bytearray(17 * 33 * 3), TypeError, "numpy.ndarray .*'bytearray'"),
    ]
    read_only = fits.copy()
    read_only.flags.writeable = False
    cases.append((read_only, ValueError, "read-only"))
    for out, error, words in cases:
        before = np.array(out, copy=True)
        with pytest.raises(error, match=words):
            mjframe.decode_rgb(data, out=out)
        assert np.array_equal(np.asarray(out), before)
    # A refused frame raises its own error, whatever out is.
    with pytest.raises(mjframe.StreamError):
        mjframe.decode_rgb(b"\xff\xd8\xff\xd9", out=fits)


@pytest.mark.parametrize("threads", [1, 4])
def test_decode_frames_rgb_equals_decode_rgb_per_frame(threads):
    got = list(mjframe.decode_frames(DAMAGED, threads=threads, rgb=True))
    want = list(mjframe.frames(DAMAGED))
    assert [g.index for g in got] == [f.index for f in want]
    refused = 0
    for g, f in zip(got, want):
        assert g.y is None and g.u is None and g.v is None
        try:
            picture = mjframe.decode_rgb(f.data)
        except mjframe.Error as e:
            refused += 1
            assert g.rgb is None and type(g.error) is type(e) and str(g.error) == str(e), g.index
        else:
            assert g.error is None and np.array_equal(g.rgb, picture), g.index
    assert refused >= 2


def test_decode_frames_rgb_repeats_and_kept_frames():
    a, b = (encode(48, 32, 2, seed=s) for s in (1, 2))
    got = list(mjframe.decode_frames(small_avi([a, b"", b, b"\xff\xd8\xff\xd9", b""]), threads=2,
                                     rgb=True))
    assert [g.repeat for g in got] == [False, True, False, False, True]
    assert got[1].rgb is got[0].rgb
    assert got[3].rgb is None and got[4].error is got[3].error
    # Frames kept past the decoder's end stay as decoded (their buffers are
    # not handed to later frames).
    assert np.array_equal(got[0].rgb, mjframe.decode_rgb(a))
    assert np.array_equal(got[2].rgb, mjframe.decode_rgb(b))
