#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""The archive job's speed: the plain loop against LocalClusters of 1, 2, 4
and 8 workers, with mjframe, Pillow and OpenCV decoding, with Dask's
MALLOC_TRIM_THRESHOLD_ for the workers and without. Prints a markdown table.

    PYTHONPATH=build/release/python /usr/bin/python3 examples/dask/measure.py

Makes its clips once under build/dask-clips (40 clips, 720p and 1080p,
4:2:0 and 4:2:2, AVI, MOV, MKV and raw Motion-JPEG, 100 to 299 frames each,
from samples/hubble_pan.avi with some noise, by ffmpeg). Every run is a
fresh process (archive_stats.py with --timing); the rounds go through every
configuration in turn, so load on the machine falls on all of them alike.
The time is the job's, from the first task submitted to the last result,
without the cluster's start (given apart).
"""

import argparse
import concurrent.futures
import json
import os
import pathlib
import platform
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
JOB = ROOT / "examples" / "dask" / "archive_stats.py"
SAMPLE = ROOT / "samples" / "hubble_pan.avi"
FORMATS = [("avi", []), ("mov", []), ("mkv", []), ("mjpeg", ["-f", "mjpeg"])]
TRIMS = {"dask": "65536 (Dask's)", "unset": "unset"}  # or TRIM/MMAP: both thresholds set


def clip_plan(count):
    """name, size, sampling, frames, ffmpeg output arguments, for each clip."""
    plan = []
    for i in range(count):
        ext, extra = FORMATS[i % len(FORMATS)]
        size = "1920x1080" if i % 3 == 0 else "1280x720"
        pix = "yuvj422p" if i % 5 == 4 else "yuvj420p"
        frames = 100 + (i * 53) % 200
        plan.append((f"clip{i:02d}_{size}_{pix[4:]}.{ext}", size, pix, frames, extra))
    return plan


def make_clips(folder, count, jobs):
    folder.mkdir(parents=True, exist_ok=True)
    todo = [p for p in clip_plan(count) if not (folder / p[0]).exists()]

    def make(item):
        name, size, pix, frames, extra = item
        tmp = folder / ("part-" + name)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-stream_loop", "-1", "-i", str(SAMPLE),
                        "-frames:v", str(frames), "-vf", f"scale={size.replace('x', ':')},"
                        "noise=alls=6:allf=t", "-c:v", "mjpeg", "-q:v", "4", "-pix_fmt", pix,
                        *extra, str(tmp)], check=True)
        tmp.rename(folder / name)  # a clip exists whole or not at all

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        list(pool.map(make, todo))
    return [folder / p[0] for p in clip_plan(count)]


def run(clips_dir, out, decoder, workers, trim):
    """One run in a fresh process; -> the job's timing record."""
    env = dict(os.environ)
    env.pop("MALLOC_TRIM_THRESHOLD_", None)
    args = [sys.executable, str(JOB), "--out", str(out), "--decoder", decoder]
    threshold, _, mmap = trim.partition("/")
    if workers == 0:  # the plain loop with the workers' setting, for comparison
        args.append("--serial")
        if threshold != "unset":
            env["MALLOC_TRIM_THRESHOLD_"] = "65536" if threshold == "dask" else threshold
    else:
        args += ["--workers", str(workers), "--trim-threshold", threshold]
    if mmap:
        env["MALLOC_MMAP_THRESHOLD_"] = mmap
        args += ["--worker-env", f"MALLOC_MMAP_THRESHOLD_={mmap}"]
    timing = out / "timing.json"
    done = subprocess.run(args + ["--timing", str(timing), str(clips_dir)], env=env,
                          capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"failed: {' '.join(args)}\n{done.stderr}")
    return json.loads(timing.read_text())


def load():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def versions():
    out = [f"Python {platform.python_version()}"]
    for name, module in [("NumPy", "numpy"), ("Dask", "distributed"), ("Pillow", "PIL"),
                         ("OpenCV", "cv2")]:
        try:
            out.append(f"{name} {__import__(module).__version__}")
        except ImportError:
            pass
    return ", ".join(out)


def spread(values):
    med = statistics.median(values)
    if len(values) == 1:
        return f"{med:.0f}" if med >= 100 else f"{med:.1f}"
    fmt = "{:.0f}" if med >= 100 else "{:.1f}"
    return f"{fmt.format(med)} ({fmt.format(min(values))}–{fmt.format(max(values))})"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--clips", type=int, default=40, help="clips to make and use (default 40)")
    ap.add_argument("--clips-dir", default=str(ROOT / "build" / "dask-clips"))
    ap.add_argument("--rounds", type=int, default=3, help="runs of every configuration (default 3)")
    ap.add_argument("--workers", default="1,2,4,8", help="LocalCluster sizes (default 1,2,4,8)")
    ap.add_argument("--decoders", default="mjframe,pillow,cv2")
    ap.add_argument("--trim", default="dask,unset",
                    help="MALLOC_TRIM_THRESHOLD_ settings, each dask, unset or BYTES, "
                    "or TRIM/MMAP with MALLOC_MMAP_THRESHOLD_ too (default dask,unset)")
    args = ap.parse_args()
    workers = [0] + [int(w) for w in args.workers.split(",") if w]
    decoders = [d for d in args.decoders.split(",") if d]
    trims = [t for t in args.trim.split(",") if t]

    clips_dir = pathlib.Path(args.clips_dir) / str(args.clips)
    clips = make_clips(clips_dir, args.clips, os.cpu_count() or 1)
    configs = [(d, w, t) for d in decoders for w in workers for t in trims]
    times = {c: [] for c in configs}
    startup = {c: [] for c in configs}
    loads = [load()]
    with tempfile.TemporaryDirectory() as tmp:
        for r in range(args.rounds):
            for c in configs:
                timing = run(clips_dir, pathlib.Path(tmp) / f"{r}-{'-'.join(map(str, c))}", *c)
                times[c].append(timing)
                startup[c].append(timing["startup_seconds"])
                print(f"round {r + 1}/{args.rounds} {c}: {timing['frames'] / timing['seconds']:.0f} "
                      "frames/s", file=sys.stderr)
            loads.append(load())

    first = times[configs[0]][0]
    cores = os.cpu_count()
    print(f"{len(clips)} clips, {first['frames']} frames ({first['refused']} refused), "
          f"{sum(p.stat().st_size for p in clips) / 1e6:.0f} MB; {cores} cores; {versions()}; "
          f"load average (1, 5, 15 min) at the start and after each round: {' / '.join(loads)}")
    print(f"Median of {args.rounds} runs (least–most); × loop: against the plain loop with the "
          "same decoder and setting.\n")
    head = "| decoder | run |"
    rule = "|:--|:--|"
    for t in trims:
        label = TRIMS.get(t) or " + mmap ".join(t.split("/"))
        head += f" clips/s, trim {label} | frames/s | × loop |"
        rule += "--:|--:|--:|"
    print(head)
    print(rule)
    for d in decoders:
        for w in workers:
            row = f"| {d} | {'plain loop' if w == 0 else f'{w} worker' + 's' * (w > 1)} |"
            for t in trims:
                runs = times[(d, w, t)]
                base = statistics.median(x["frames"] / x["seconds"] for x in times[(d, 0, t)])
                fps = [x["frames"] / x["seconds"] for x in runs]
                row += (f" {spread([x['clips'] / x['seconds'] for x in runs])} | {spread(fps)} |"
                        f" {statistics.median(fps) / base:.2f} |")
            print(row)
    starts = [s for c in configs if c[1] for s in startup[c]]
    if starts:
        print(f"\nCluster start (not in the times): {min(starts):.1f} to {max(starts):.1f} s.")


if __name__ == "__main__":
    main()
