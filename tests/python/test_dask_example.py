# SPDX-License-Identifier: BSD-2-Clause
"""examples/dask/archive_stats.py: a LocalCluster of 2 workers writes exactly
the serial loop's tables, over clips in every container FFmpeg writes, with a
damaged frame and a clip that is not Motion-JPEG."""

import csv
import pathlib
import shutil
import subprocess
import sys

import pytest

import mjframe
from conftest import ROOT, SAMPLE_AVI

pytest.importorskip("distributed")
JOB = ROOT / "examples" / "dask" / "archive_stats.py"
DAMAGED = 7  # the frame of cut.avi whose second half is zeros
COUNTS = {"avi": 30, "mov": 25, "mkv": 20, "mjpeg": 15, "cut": 30, "mpeg4": 0}


@pytest.fixture(scope="module")
def clips(tmp_path_factory):
    if shutil.which("ffmpeg") is None:
        pytest.skip("ffmpeg not found")
    folder = tmp_path_factory.mktemp("clips")
    made = [  # name, ffmpeg arguments
        ("avi.avi", ["-frames:v", "30", "-c:v", "copy"]),
        ("mov.mov", ["-ss", "1", "-frames:v", "25", "-c:v", "mjpeg", "-q:v", "4",
                     "-pix_fmt", "yuvj422p"]),
        ("mkv.mkv", ["-ss", "2", "-frames:v", "20", "-c:v", "mjpeg", "-q:v", "5"]),
        ("mjpeg.mjpeg", ["-frames:v", "15", "-c:v", "copy", "-f", "mjpeg"]),
        ("mpeg4.avi", ["-frames:v", "5", "-c:v", "mpeg4"]),
    ]
    for name, args in made:
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", str(SAMPLE_AVI), *args,
                        str(folder / name)], check=True)
    # A camera's damaged frame: the chunk keeps its size, its data ends in zeros.
    raw = bytearray((folder / "avi.avi").read_bytes())
    f = list(mjframe.frames(bytes(raw)))[DAMAGED]
    half = len(f.data) // 2
    raw[f.offset + half:f.offset + len(f.data)] = bytes(len(f.data) - half)
    (folder / "cut.avi").write_bytes(raw)
    return folder


def run_job(clips, out, *args):
    done = subprocess.run([sys.executable, str(JOB), "--out", str(out), *args, str(clips)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return out


def table(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def test_two_workers_write_the_serial_loops_tables(clips, tmp_path):
    serial = run_job(clips, tmp_path / "serial", "--serial")
    dask = run_job(clips, tmp_path / "dask", "--workers", "2")
    files = sorted(p.relative_to(serial) for p in serial.rglob("*") if p.is_file())
    assert files == sorted(p.relative_to(dask) for p in dask.rglob("*") if p.is_file())
    for name in files:  # floats as written, thumbnails byte for byte
        assert (serial / name).read_bytes() == (dask / name).read_bytes(), name

    per_clip = {pathlib.Path(c["path"]).stem: c for c in table(serial / "clips.csv")}
    assert {k: int(c["frames"]) for k, c in per_clip.items()} == COUNTS
    assert per_clip["mpeg4"]["error"].startswith("ContainerError")
    cut = per_clip["cut"]
    assert (cut["decoded"], cut["refused"], cut["error"]) == ("29", "1", "")
    assert (serial / cut["thumbnail"]).read_bytes().startswith(b"P5\n80 45\n255\n")

    frames = [r for r in table(serial / "frames.csv") if r["clip"] == cut["clip"]]
    assert [r["index"] for r in frames] == [str(i) for i in range(30)]
    assert frames[DAMAGED]["error"].startswith("StreamError")
    assert frames[DAMAGED]["mean_luma"] == ""
    # The clip goes on, and the next motion is measured against the last picture.
    assert all(r["error"] == "" and r["mean_luma"] for r in frames[DAMAGED + 1:])
    # A pan: every frame moves against the one before (a motion of 0 would be
    # a frame compared with itself).
    assert all(float(r["motion"]) > 1 for r in frames[1:] if r["index"] != str(DAMAGED))


def test_luma_agrees_with_pillows_decoding(clips, tmp_path):
    """The same job through libjpeg: the statistics are of the same picture
    (full range there, limited here), and the same frame is refused."""
    ours = table(run_job(clips, tmp_path / "mjframe", "--serial") / "frames.csv")
    pil = table(run_job(clips, tmp_path / "pillow", "--serial", "--decoder", "pillow")
                / "frames.csv")
    assert [(r["clip"], r["index"]) for r in ours] == [(r["clip"], r["index"]) for r in pil]
    assert [r["error"] == "" for r in ours] == [r["error"] == "" for r in pil]
    for a, b in zip(ours, pil):
        if a["mean_luma"]:
            # libjpeg clamps ringing below black before the levels are mapped,
            # mjframe after (down to 0, under 16): dark clips differ most.
            assert abs(float(a["mean_luma"]) - (16 + 219 / 255 * float(b["mean_luma"]))) < 1.5, a

