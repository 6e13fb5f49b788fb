# SPDX-License-Identifier: BSD-2-Clause
"""Shared frames and the C library itself, as the reference the module must match.

CTest sets MJFRAME_LIBRARY (the shared library of the same build) and the data
folders; run by hand, the tests that need the library are skipped.
"""

import ctypes
import io
import os
import pathlib

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TEST_DATA = pathlib.Path(os.environ.get("MJFRAME_TEST_DATA", ROOT / "tests" / "data"))
SAMPLES = pathlib.Path(os.environ.get("MJFRAME_SAMPLES", ROOT / "samples"))
FUZZ = pathlib.Path(os.environ.get("MJFRAME_FUZZ", ROOT / "fuzz"))
SAMPLE_AVI = SAMPLES / "hubble_pan.avi"


def encode(width, height, subsampling=2, quality=85, optimize=False, seed=0, mode="RGB"):
    """A JPEG from Pillow: subsampling 0 = 4:4:4, 1 = 4:2:2 (2x1), 2 = 4:2:0."""
    from PIL import Image

    rng = np.random.default_rng(seed)
    # Smooth gradients with some noise: detail in every block, like a photo.
    yy, xx = np.mgrid[0:height, 0:width]
    rgb = np.stack([(xx * 255 // max(width - 1, 1)), (yy * 255 // max(height - 1, 1)),
                    ((xx + yy) * 3) % 256], axis=-1).astype(np.int16)
    rgb = np.clip(rgb + rng.integers(-20, 21, rgb.shape), 0, 255).astype(np.uint8)
    img = Image.fromarray(rgb, "RGB")
    if mode != "RGB":
        img = img.convert(mode)
    out = io.BytesIO()
    kwargs = {"quality": quality, "optimize": optimize}
    if mode == "RGB":
        kwargs["subsampling"] = subsampling
    img.save(out, "JPEG", **kwargs)
    return out.getvalue()


class Library:
    """The two C entry points through ctypes."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(str(path))
        i32 = ctypes.c_int32
        p32 = ctypes.POINTER(i32)
        self.lib.get_frame_properties.argtypes = [i32, ctypes.c_char_p] + [p32] * 6
        self.lib.decode_frame.argtypes = [i32, ctypes.c_char_p, ctypes.c_uint32, ctypes.c_void_p]

    def properties(self, data):
        outs = [ctypes.c_int32(0) for _ in range(6)]
        rc = self.lib.get_frame_properties(len(data), data, *[ctypes.byref(o) for o in outs])
        return rc, [o.value for o in outs]  # size, height, width, r1, r2, mode

    def decode(self, data):
        rc, (size, *_rest) = self.properties(data)
        if rc != 0:
            return rc, None
        buf = ctypes.create_string_buffer(size)
        return self.lib.decode_frame(len(data), data, 0, buf), buf.raw


@pytest.fixture(scope="session")
def library():
    path = os.environ.get("MJFRAME_LIBRARY")
    if not path:
        pytest.skip("MJFRAME_LIBRARY (the shared library) not set; CTest sets it")
    return Library(path)


def sample_frames(count):
    """The first `count` frames of the sample clip."""
    import mjframe

    out = []
    for f in mjframe.frames(SAMPLE_AVI):
        out.append(f.data)
        if len(out) == count:
            break
    return out


@pytest.fixture(scope="session")
def frames_under_test():
    """name -> frame: the test data, sample frames, and odd sizes in both samplings."""
    frames = {p.name: p.read_bytes() for p in sorted(TEST_DATA.glob("*.jpg"))}
    for i, data in enumerate(sample_frames(3)):
        frames[f"hubble_{i}"] = data
    for w, h in [(33, 17), (1, 1), (250, 131)]:
        for sub, name in [(2, "420"), (1, "422")]:
            frames[f"pil_{w}x{h}_{name}"] = encode(w, h, sub)
            frames[f"pil_{w}x{h}_{name}_opt"] = encode(w, h, sub, optimize=True)
    return frames
