# SPDX-License-Identifier: BSD-2-Clause
"""Two fields of an interlaced frame in one packet, and image files as one picture."""

import io

import numpy as np
import pytest

import mjframe
from conftest import TEST_DATA
from test_frames import small_avi


def fields_of(width, height, seed=0):
    """Pillow's JPEGs of the odd lines, then the even lines, of one picture:
    the packet order FFmpeg weaves to a frame."""
    from PIL import Image

    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:height, 0:width]
    rgb = np.stack([xx * 4 % 256, yy * 3 % 256, (xx + yy) % 256], axis=-1)
    rgb = np.clip(rgb + rng.integers(-30, 31, rgb.shape), 0, 255).astype(np.uint8)
    out = []
    for parity in (1, 0):
        buf = io.BytesIO()
        Image.fromarray(np.ascontiguousarray(rgb[parity::2]), "RGB").save(buf, "JPEG", quality=85)
        out.append(buf.getvalue())
    return out


def test_fields_are_woven_by_frame_decode_and_decode_frames(tmp_path):
    first, second = fields_of(64, 80)
    packets = [first + b"\0" * 3 + second, first + second]
    path = tmp_path / "interlaced.avi"
    path.write_bytes(small_avi(packets, width=64, height=80))
    alone = [mjframe.decode(f) for f in (first, second)]

    got = list(mjframe.frames(path))
    assert len(got) == 2 and all(f.frame_height == 80 for f in got)
    # Without the frame height a packet is one JPEG: the first field.
    assert mjframe.decode(got[0].data)[0].shape == (40, 64)
    decoded = list(mjframe.decode_frames(str(path), threads=2))
    for f, d in zip(got, decoded):
        woven = f.decode()
        assert woven[0].shape == (80, 64) and woven[1].shape == (40, 32)
        for plane, bottom, top in zip(woven, *alone):
            # The packet's first field on the odd lines, chroma rows too.
            assert np.array_equal(plane[1::2], bottom)
            assert np.array_equal(plane[0::2], top)
        assert d.error is None
        for a, b in zip(woven, (d.y, d.u, d.v)):
            assert np.array_equal(a, b)
        # The library's layout: planes of twice a field's 48 aligned rows.
        flat = mjframe.decode_i420(f.data, frame_height=80)
        assert flat.size == 64 * 96 * 3 // 2
        assert np.array_equal(flat[:64 * 96].reshape(96, 64)[:80], woven[0])


def test_a_damaged_second_field_refuses_the_frame(tmp_path):
    first, second = fields_of(48, 64)
    path = tmp_path / "damaged.avi"
    path.write_bytes(small_avi([first + second[:40]], width=48, height=64))
    (frame,) = mjframe.frames(path)
    with pytest.raises(mjframe.StreamError, match="second of two fields"):
        frame.decode()
    (d,) = mjframe.decode_frames(path)
    assert d.y is None and isinstance(d.error, mjframe.StreamError)
    assert "second of two fields" in str(d.error)


def test_an_image_file_is_its_first_picture(tmp_path):
    picture = (TEST_DATA / "sample_420.jpg").read_bytes()
    preview = (TEST_DATA / "sample_422_restart.jpg").read_bytes()
    camera = picture + preview + picture  # a preview, then an MPF image
    for name in ("photo.JPG", "photo.mpo", "photo.jpe"):
        path = tmp_path / name
        path.write_bytes(camera)
        assert [f.data for f in mjframe.frames(path)] == [picture]
        with open(path, "rb") as f:
            assert len(list(mjframe.frames(f))) == 1
        assert [d.index for d in mjframe.decode_frames(path)] == [0]
    # Everything else reads frame after frame, as a stream.
    (tmp_path / "clip.mjpeg").write_bytes(camera)
    assert len(list(mjframe.frames(tmp_path / "clip.mjpeg"))) == 3
    assert len(list(mjframe.frames(camera))) == 3
    (tmp_path / "junk.jpg").write_bytes(b"\0" + camera)
    assert len(list(mjframe.frames(tmp_path / "junk.jpg"))) == 3
