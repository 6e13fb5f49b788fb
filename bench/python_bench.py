#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""mjframe's Python module beside the Python JPEG decoders, in one process.

    PYTHONPATH=build/dev/python /usr/bin/python3 bench/python_bench.py [FRAME.jpg | LIST ...]

With no arguments: the main set of bench/make_frames.sh (build/bench/frames/
main.list) when it exists, else the sample clip's first frames and
tests/data. A LIST file names one frame per line, relative to itself.

Contenders, each on the same bytes object, one call per frame:
  mjframe          mjframe.decode(data, out=buf): planar I420 into a reused buffer
  mjframe-alloc    mjframe.decode(data): a new array for every frame
  pillow           Image.open(...); draft("YCbCr", size); load(): Pillow's
                   libjpeg to full-size YCbCr, no RGB conversion
  cv2              cv2.imdecode(..., IMREAD_COLOR): OpenCV's libjpeg to BGR
  simplejpeg, turbojpeg   when these bindings are installed
Before timing, every contender decodes every frame, and mjframe's luma is
checked against Pillow's (limited range, PSNR above 30 dB).

Timing: for each frame the contenders take turns, REPEATS rounds of batches of
about BATCH_MS each; the median batch gives ms/frame, and ratios are
mjframe's throughput over the peer's (ratio of medians; summaries are
geometric means). Then frames/s on 1..N threads (ThreadPoolExecutor over the
frame list; mjframe with one reused output buffer per thread, and allocating).

--rgb (alone): RGB for models, on the 1080p and 720p frames of the main
set and a noisy 1080p frame made from the first (or the FRAMEs named):
mjframe.decode_rgb against Pillow (to an array), cv2.imdecode (BGR),
torchvision's decode_jpeg (3 x H x W) and PyAV (FFmpeg's decoder, rgb24):
each frame's PSNR per channel against djpeg's RGB, with the cost of the
limited-range step alone; ms/frame on one thread; frames/s on the --threads
counts; decode_frames(rgb=True) on 1 and --clip-threads threads over a stream
of the frames (--rgb-stream-repeats copies). Debian: python3-pil,
python3-opencv, python3-torchvision, python3-av; missing ones are left out.

--clip FILE (alone unless FRAMEs are named; --quick adds the sample clip): a
whole clip decoded and used in input order by mjframe.decode_frames on 1 and
on --clip-threads threads, against a ThreadPoolExecutor of as many threads
over frames() and decode() (two frames per thread in flight) and a serial
loop; --clip-rounds interleaved rounds, median frames/s and the spread. The
use of each frame (--clip-use, one table each): none; touch, the mean of
every 16th luma sample in both directions (a thumbnail's work); mean,
y.mean() (about 2 ms at 1080p, on the one consuming thread).
"""

import argparse
import collections
import concurrent.futures
import io
import math
import os
import pathlib
import statistics
import sys
import threading
import time

import numpy as np

import mjframe

ROOT = pathlib.Path(__file__).resolve().parents[1]


def load_frames(args):
    paths = []
    for a in args:
        p = pathlib.Path(a)
        if p.suffix == ".list":
            paths += [p.parent / line.strip() for line in p.read_text().splitlines() if line.strip()]
        else:
            paths.append(p)
    if paths:
        return [(p.stem, p.read_bytes()) for p in paths]
    main = ROOT / "build" / "bench" / "frames" / "main.list"
    if main.exists():
        return load_frames([str(main)])
    frames = [(f"hubble_{f.index}", f.data)
              for f in mjframe.frames(ROOT / "samples" / "hubble_pan.avi") if f.index < 4]
    return frames + [(p.stem, p.read_bytes()) for p in sorted((ROOT / "tests" / "data").glob("*.jpg"))]


def contenders(max_size):
    out = {}
    buf = np.empty(max_size, np.uint8)
    out["mjframe"] = (lambda d: mjframe.decode(d, out=buf), False)
    out["mjframe-alloc"] = (mjframe.decode, True)
    try:
        from PIL import Image

        def pillow(d):
            im = Image.open(io.BytesIO(d))
            im.draft("YCbCr", im.size)
            im.load()
            return im
        out["pillow"] = (pillow, True)
    except ImportError:
        print("# Pillow not installed (Debian: python3-pil)", file=sys.stderr)
    try:
        import cv2

        cv2.setNumThreads(1)
        out["cv2"] = (lambda d: cv2.imdecode(np.frombuffer(d, np.uint8), cv2.IMREAD_COLOR), True)
    except ImportError:
        print("# OpenCV not installed (Debian: python3-opencv)", file=sys.stderr)
    try:
        import simplejpeg

        out["simplejpeg"] = (lambda d: simplejpeg.decode_jpeg(d, colorspace="BGR"), True)
    except ImportError:
        pass
    try:
        from turbojpeg import TurboJPEG

        tj = TurboJPEG()
        out["turbojpeg"] = (tj.decode, True)
    except (ImportError, RuntimeError, OSError):
        pass
    return out


def check(frames, peers):
    from PIL import Image

    for name, data in frames:
        for peer, (fn, _) in peers.items():
            if fn(data) is None:
                sys.exit(f"{peer} failed on {name}")
        y, _, _ = mjframe.decode(data)
        im = Image.open(io.BytesIO(data))
        im.draft("YCbCr", im.size)
        ref = np.asarray(im.convert("YCbCr").split()[0], np.float64) * 219 / 255 + 16
        mse = max(np.mean((y - ref) ** 2), 1e-9)
        psnr = 10 * math.log10(255 ** 2 / mse)
        if psnr < 30:
            sys.exit(f"mjframe's luma is {psnr:.1f} dB from Pillow's on {name}")


def batch_seconds(fn, data, count):
    began = time.perf_counter()
    for _ in range(count):
        fn(data)
    return (time.perf_counter() - began) / count


def time_frame(data, peers, repeats, batch_ms):
    counts = {}
    for peer, (fn, _) in peers.items():  # warm-up and batch size
        fn(data)
        once = batch_seconds(fn, data, 3)
        counts[peer] = max(1, int(batch_ms / 1e3 / max(once, 1e-7)))
    samples = {peer: [] for peer in peers}
    for _ in range(repeats):  # interleaved: load changes hit everyone alike
        for peer, (fn, _) in peers.items():
            samples[peer].append(batch_seconds(fn, data, counts[peer]))
    return {peer: statistics.median(s) for peer, s in samples.items()}


def threaded_fps(fn, frames, threads, seconds):
    work = [d for _, d in frames] * max(1, int(threads * 2))
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        list(pool.map(fn, work[:threads]))  # start the threads
        done, began = 0, time.perf_counter()
        while time.perf_counter() - began < seconds:
            done += sum(1 for _ in pool.map(fn, work))
        return done / (time.perf_counter() - began)


CLIP_USES = {
    "none": lambda y: None,
    "touch": lambda y: y[::16, ::16].mean(),
    "mean": lambda y: y.mean(),
}


def clip_contenders(clip, threads, use):
    def serial():
        for f in mjframe.frames(clip):
            use(mjframe.decode(f.data)[0])

    def pool():
        with concurrent.futures.ThreadPoolExecutor(threads) as ex:
            window = collections.deque()
            for f in mjframe.frames(clip):
                window.append(ex.submit(mjframe.decode, f.data))
                if len(window) >= 2 * threads:
                    use(window.popleft().result()[0])
            while window:
                use(window.popleft().result()[0])

    def batch(n):
        def run():
            for f in mjframe.decode_frames(clip, threads=n):
                use(f.y)
        return run

    return {"serial decode()": serial, f"ThreadPoolExecutor({threads})": pool,
            "decode_frames(threads=1)": batch(1), f"decode_frames(threads={threads})": batch(threads)}


def clip_bench(clip, threads, rounds, use):
    count = sum(1 for _ in mjframe.frames(clip))
    p = mjframe.properties(next(iter(mjframe.frames(clip))).data)
    runs = clip_contenders(clip, threads, CLIP_USES[use])
    fps = {name: [] for name in runs}
    for _ in range(rounds):  # interleaved: load changes hit everyone alike
        for name, run in runs.items():
            began = time.perf_counter()
            run()
            fps[name].append(count / (time.perf_counter() - began))
    base = statistics.median(fps["decode_frames(threads=1)"])
    print(f"\nA clip decoded and used in order ({clip}: {count} frames, {p.width}x{p.height} "
          f"{p.sampling}; use: {use}; {rounds} interleaved rounds; load average "
          f"{os.getloadavg()[0]:.1f}):\n")
    print("| contender | frames/s (median) | least..most | × decode_frames(threads=1) |")
    print("|---|--:|--:|--:|")
    for name, values in fps.items():
        med = statistics.median(values)
        print(f"| {name} | {med:.0f} | {min(values):.0f}..{max(values):.0f} | {med / base:.2f} |",
              flush=True)


# --- RGB for models: decode_rgb beside the decoders that give RGB ---------

RGB_FRAMES = ["mosaic_1080p_420_q75_std.jpg", "mosaic_1080p_420_q90_opt.jpg",
              "photo_1080p_420_q75_std.jpg", "mosaic_720p_420_q75_std.jpg",
              "mosaic_1080p_422_q75_std.jpg"]


def noisy_frame(base):
    """A 1080p 4:2:0 frame with sensor-like noise (Gaussian, sigma 12, fixed
    seed) over a bench photo, written by Pillow's libjpeg at quality 90: the
    hardest case for entropy decoding, where the decoders differ most."""
    from PIL import Image

    im = np.asarray(Image.open(io.BytesIO(base)).convert("RGB"), np.float64)
    noise = np.random.default_rng(12).normal(0, 12, im.shape)
    out = io.BytesIO()
    Image.fromarray(np.clip(im + noise, 0, 255).astype(np.uint8)).save(
        out, "JPEG", quality=90, subsampling=2)
    return out.getvalue()


def rgb_frames(args):
    """The frames named, or the RGB set of bench/make_frames.sh with a noisy
    frame made from its first (else the fallback of load_frames, 4:2:0 only)."""
    if args:
        return load_frames(args)
    folder = ROOT / "build" / "bench" / "frames"
    if (folder / RGB_FRAMES[0]).exists():
        frames = [(pathlib.Path(n).stem, (folder / n).read_bytes()) for n in RGB_FRAMES]
        return [("noisy_1080p_420_q90_pil", noisy_frame(frames[0][1]))] + frames
    print(f"# no {folder / RGB_FRAMES[0]} (bench/make_frames.sh makes it): the sample's frames",
          file=sys.stderr)
    frames = [f for f in load_frames([]) if mjframe.properties(f[1]).sampling == "4:2:0"]
    return [("noisy_" + frames[0][0], noisy_frame(frames[0][1]))] + frames


def libjpeg_rgb(data):
    """djpeg's RGB (libjpeg-turbo's defaults: accurate DCT, interpolating
    upsampling), or Pillow's (the same library) without djpeg."""
    import shutil
    import subprocess

    if shutil.which("djpeg"):
        ppm = subprocess.run(["djpeg", "-ppm"], input=data, capture_output=True, check=True).stdout
        # P6\n<w> <h>\n255\n
        head = ppm.split(b"\n", 3)
        w, h = map(int, head[1].split())
        return np.frombuffer(head[3], np.uint8).reshape(h, w, 3)
    from PIL import Image

    return np.asarray(Image.open(io.BytesIO(data)).convert("RGB"))


def limited_range_step(data, ref):
    """libjpeg's own YCbCr (its upsampling, before its colour conversion)
    carried through 8-bit limited range and back with BT.601: what the
    I420 limited-range planes alone cost against libjpeg's RGB."""
    from PIL import Image

    im = Image.open(io.BytesIO(data))
    im.draft("YCbCr", im.size)
    ycc = np.asarray(im.convert("YCbCr"), np.float64)
    y = np.round(16 + ycc[..., 0] * 219 / 255)
    cb = np.round(128 + (ycc[..., 1] - 128) * 224 / 255) - 128
    cr = np.round(128 + (ycc[..., 2] - 128) * 224 / 255) - 128
    yl = (y - 16) * 255 / 219
    k = 255 / 224
    rgb = np.stack([yl + 1.402 * k * cr, yl - (0.114 * 1.772 * k * cb + 0.299 * 1.402 * k * cr) / 0.587,
                    yl + 1.772 * k * cb], -1)
    return psnr3(np.clip(np.round(rgb), 0, 255), ref)


def psnr3(a, b):
    mse = ((np.asarray(a, np.float64) - b) ** 2).mean(axis=(0, 1))
    return [10 * math.log10(255 ** 2 / max(m, 1e-12)) for m in mse]


def rgb_contenders(frames):
    """name -> a function of the JPEG bytes giving an RGB (BGR for OpenCV)
    picture; each thread keeps its own reused buffers and codec contexts."""
    import warnings

    local = threading.local()
    # The caller knows its frames' size, as a clip's reader does: no header
    # parse of its own per call.
    shapes = {id(d): (mjframe.properties(d).height, mjframe.properties(d).width, 3) for _, d in frames}

    def decode_rgb_out(d):
        bufs = getattr(local, "rgb", None)
        if bufs is None:
            bufs = local.rgb = {}
        shape = shapes[id(d)]
        buf = bufs.get(shape)
        if buf is None:
            buf = bufs[shape] = np.empty(shape, np.uint8)
        return mjframe.decode_rgb(d, out=buf)

    out = {"decode_rgb(out=)": decode_rgb_out, "decode_rgb": mjframe.decode_rgb}
    try:
        from PIL import Image

        out["pillow"] = lambda d: np.asarray(Image.open(io.BytesIO(d)))
    except ImportError:
        print("# Pillow not installed (Debian: python3-pil)", file=sys.stderr)
    try:
        import cv2

        cv2.setNumThreads(1)
        out["cv2.imdecode"] = lambda d: cv2.imdecode(np.frombuffer(d, np.uint8), cv2.IMREAD_COLOR)
    except ImportError:
        print("# OpenCV not installed (Debian: python3-opencv)", file=sys.stderr)
    try:
        import torch
        from torchvision.io import decode_jpeg

        torch.set_num_threads(1)
        # torch warns that a bytes object is read-only; decode_jpeg only reads it.
        warnings.filterwarnings("ignore", message="The given buffer is not writable")
        out["torchvision"] = lambda d: decode_jpeg(torch.frombuffer(d, dtype=torch.uint8))
    except ImportError:
        print("# torchvision not installed (Debian: python3-torchvision)", file=sys.stderr)
    try:
        import av

        def pyav(d):
            ctx = getattr(local, "av", None)
            if ctx is None:
                ctx = local.av = av.CodecContext.create("mjpeg", "r")
                ctx.thread_count = 1
            return ctx.decode(av.Packet(d))[0].to_ndarray(format="rgb24")
        out["pyav"] = pyav
    except ImportError:
        print("# PyAV not installed (Debian: python3-av)", file=sys.stderr)
    return out


def rgb_bench(a):
    frames = rgb_frames(a.frames)
    peers = rgb_contenders(frames)
    import platform
    versions = [f"Python {platform.python_version()}", f"NumPy {np.__version__}"]
    for mod, label in [("PIL", "Pillow"), ("cv2", "OpenCV"), ("torchvision", "torchvision"), ("av", "PyAV")]:
        if mod in sys.modules:
            versions.append(f"{label} {sys.modules[mod].__version__}")
    affinity = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"# python_bench --rgb: {len(frames)} frames; {', '.join(versions)}; {affinity} CPUs "
          f"allowed; {a.repeats} interleaved rounds of ~{a.batch_ms:g} ms batches; load average "
          f"{os.getloadavg()[0]:.1f} at the start\n")

    print("Against djpeg's RGB (PSNR per channel, R/G/B dB): decode_rgb, and the limited-range "
          "step alone (libjpeg's YCbCr through 8-bit limited range and back):\n")
    print("| frame | size | decode_rgb | limited-range step alone |")
    print("|---|---|--:|--:|")
    for name, data in frames:
        p = mjframe.properties(data)
        ref = libjpeg_rgb(data)
        ours = mjframe.decode_rgb(data)
        assert ours.shape == ref.shape, name
        for peer, fn in peers.items():  # every contender decodes every frame
            if fn(data) is None:
                sys.exit(f"{peer} failed on {name}")
        cells = ["/".join(f"{v:.1f}" for v in psnr3(ours, ref)),
                 "/".join(f"{v:.1f}" for v in limited_range_step(data, ref))]
        print(f"| {name} | {p.width}x{p.height} {p.sampling} | " + " | ".join(cells) + " |", flush=True)

    names = list(peers)
    others = [n for n in names if not n.startswith("decode_rgb")]
    print("\nMedian ms/frame, one thread (ratios: decode_rgb(out=)'s throughput over the peer's):\n")
    print("| frame | " + " | ".join(names) + " | " + " | ".join(f"×{n}" for n in others) + " |")
    print("|---|" + "--:|" * (len(names) + len(others)))
    ratios = {n: {} for n in others}
    for name, data in frames:
        med = time_frame(data, {n: (fn, True) for n, fn in peers.items()}, a.repeats, a.batch_ms)
        for n in others:
            ratios[n][name] = med[n] / med["decode_rgb(out=)"]
        print(f"| {name} | " + " | ".join(f"{med[n] * 1e3:.2f}" for n in names) + " | " +
              " | ".join(f"{ratios[n][name]:.2f}" for n in others) + " |", flush=True)
    noisy = frames[0][0]
    for peer, goal in [("torchvision", 2.0), ("cv2.imdecode", 2.5)]:
        if peer in ratios:
            print(f"decode_rgb(out=) on {noisy}: {ratios[peer][noisy]:.2f}x {peer} "
                  f"(the goal is {goal:g}x)")

    counts = [int(t) for t in a.threads.split(",") if t.strip()]
    if counts:
        print(f"\nFrames/s over the {len(frames)} frames on threads (ThreadPoolExecutor, "
              f"{a.thread_seconds:g} s each; speed-up over one thread in brackets):\n")
        print("| threads | " + " | ".join(names) + " |")
        print("|--:|" + "--:|" * len(names))
        base = {}
        for t in counts:
            row = {n: threaded_fps(fn, frames, t, a.thread_seconds) for n, fn in peers.items()}
            for n in names:
                base.setdefault(n, row[n])
            print(f"| {t} | " + " | ".join(f"{row[n]:.0f} ({row[n] / base[n]:.1f}x)" for n in names) +
                  " |", flush=True)

    # A stream of the frames, decoded and converted by decode_frames' threads.
    stream = b"".join(d for _, d in frames) * a.rgb_stream_repeats
    count = len(frames) * a.rgb_stream_repeats
    runs = {t: [] for t in (1, a.clip_threads)}
    for _ in range(a.clip_rounds):
        for t in runs:
            began = time.perf_counter()
            for f in mjframe.decode_frames(stream, threads=t, rgb=True):
                assert f.rgb is not None
            runs[t].append(count / (time.perf_counter() - began))
    one, many = (statistics.median(runs[t]) for t in runs)
    print(f"\ndecode_frames(rgb=True) over a stream of {count} of these frames, {a.clip_rounds} "
          f"rounds: threads=1 {one:.0f} frames/s, threads={a.clip_threads} {many:.0f} frames/s "
          f"({many / one:.1f}x; the goal is 5x at 8 threads); load average "
          f"{os.getloadavg()[0]:.1f} at the end")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("frames", nargs="*", help="JPEG files or .list files")
    ap.add_argument("--repeats", type=int, default=11)
    ap.add_argument("--batch-ms", type=float, default=40.0)
    ap.add_argument("--threads", default="1,2,4,8", help="thread counts, comma-separated ('' for none)")
    ap.add_argument("--thread-seconds", type=float, default=1.0)
    ap.add_argument("--clip", help="a Motion-JPEG clip for decode_frames (AVI, MP4, MKV, MJPEG)")
    ap.add_argument("--clip-threads", type=int, default=8)
    ap.add_argument("--clip-rounds", type=int, default=5)
    ap.add_argument("--clip-use", default="none,touch,mean",
                    help="what is done with each frame: " + ", ".join(CLIP_USES) + " (comma-separated)")
    ap.add_argument("--rgb", action="store_true",
                    help="RGB for models only: decode_rgb against Pillow, OpenCV, torchvision, PyAV")
    ap.add_argument("--rgb-stream-repeats", type=int, default=8,
                    help="--rgb: copies of the frames in the stream decode_frames(rgb=True) decodes")
    ap.add_argument("--quick", action="store_true", help="smoke run: one short round")
    a = ap.parse_args()
    if a.quick:
        a.repeats, a.batch_ms, a.thread_seconds = 1, 5.0, 0.1
        a.threads = "1,2"
        a.clip, a.clip_threads, a.clip_rounds = a.clip or str(ROOT / "samples" / "hubble_pan.avi"), 2, 1
        a.clip_use = "touch"
    uses = [u.strip() for u in a.clip_use.split(",") if u.strip()]
    if unknown := [u for u in uses if u not in CLIP_USES]:
        ap.error(f"--clip-use: unknown {', '.join(unknown)}")
    if a.rgb:
        if a.quick:
            a.rgb_stream_repeats = 1
        rgb_bench(a)
        return
    if a.clip and not a.frames and not a.quick:  # the clip alone
        for use in uses:
            clip_bench(a.clip, a.clip_threads, a.clip_rounds, use)
        return

    frames = load_frames(a.frames)
    max_size = max(mjframe.properties(d).buffer_size for _, d in frames)
    peers = contenders(max_size)
    check(frames, peers)
    names = list(peers)
    others = [n for n in names if n != "mjframe"]

    import platform
    versions = [f"Python {platform.python_version()}", f"NumPy {np.__version__}"]
    if "pillow" in peers:
        import PIL
        versions.append(f"Pillow {PIL.__version__}")
    if "cv2" in peers:
        import cv2
        versions.append(f"OpenCV {cv2.__version__}")
    print(f"# python_bench: {len(frames)} frames; {', '.join(versions)}; "
          f"{a.repeats} interleaved rounds of ~{a.batch_ms:g} ms batches; load average "
          f"{os.getloadavg()[0]:.1f}\n")
    print("Median ms/frame (frames/s in brackets), one thread:\n")
    print("| frame | size | path | " + " | ".join(names) + " | " +
          " | ".join(f"×{n}" for n in others) + " |")
    print("|---|---|---|" + "--:|" * (len(names) + len(others)))
    ratios = {n: [] for n in others}
    for name, data in frames:
        p = mjframe.properties(data)
        med = time_frame(data, peers, a.repeats, a.batch_ms)
        cells = [f"{med[n] * 1e3:.3g} ({1 / med[n]:.0f})" for n in names]
        for n in others:
            ratios[n].append(med[n] / med["mjframe"])
        print(f"| {name} | {p.width}x{p.height} {p.sampling} | {p.path} | " + " | ".join(cells) +
              " | " + " | ".join(f"{ratios[n][-1]:.2f}" for n in others) + " |", flush=True)
    print("\nGeometric means of mjframe's throughput over each peer's: " +
          ", ".join(f"{n} {math.exp(statistics.mean(map(math.log, r))):.2f}x"
                    for n, r in ratios.items()))

    counts = [int(t) for t in a.threads.split(",") if t.strip()]
    if counts:
        local = threading.local()

        def mjframe_own_buffer(d):  # a reused output buffer per thread
            buf = getattr(local, "buf", None)
            if buf is None:
                buf = local.buf = np.empty(max_size, np.uint8)
            return mjframe.decode(d, out=buf)

        threaded = {"mjframe": mjframe_own_buffer, "mjframe-alloc": mjframe.decode}
        threaded.update({n: peers[n][0] for n in ("pillow", "cv2") if n in peers})
        print(f"\nFrames/s over the {len(frames)} frames on 1..N threads "
              "(ThreadPoolExecutor; speed-up over one thread in brackets):\n")
        print("| threads | " + " | ".join(threaded) + " |")
        print("|--:|" + "--:|" * len(threaded))
        base = {}
        rows = {t: {} for t in counts}
        for t in counts:  # interleaved by thread count
            for n, fn in threaded.items():
                rows[t][n] = threaded_fps(fn, frames, t, a.thread_seconds)
                base.setdefault(n, rows[t][n])
            print(f"| {t} | " + " | ".join(f"{rows[t][n]:.0f} ({rows[t][n] / base[n]:.1f}x)"
                                          for n in threaded) + " |", flush=True)
    if a.clip:
        for use in uses:
            clip_bench(a.clip, a.clip_threads, a.clip_rounds, use)


if __name__ == "__main__":
    main()
