#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Statistics of an archive of Motion-JPEG clips, one Dask task per clip.

Per clip: the frame count, per frame the mean luma and a motion score (the
mean absolute difference of the 8x8 block means of the luma to the previous
decoded frame), and a thumbnail (the 8x8 block means of the first frame that
decodes, as a PGM). Written to OUT/clips.csv, OUT/frames.csv and
OUT/thumbs/. A frame that does not decode is a row with its error, and the
clip goes on; a clip that cannot be read is a row with its error.

    archive_stats.py --out stats clips/            # a LocalCluster, one worker per core
    archive_stats.py --workers 4 --out stats a.avi b.mkv
    archive_stats.py --scheduler tcp://host:8786 --out stats /shared/clips
    archive_stats.py --serial --out stats clips/   # a plain loop, the same tables
    archive_stats.py --decoder cv2 --out stats clips/   # the job with OpenCV decoding

Every table value is computed from integer sums and one division, so the
serial loop and any cluster write the same bytes.
"""

import argparse
import csv
import io
import json
import os
import pathlib
import sys
import time
import warnings

import numpy as np

import mjframe

CLIP_SUFFIXES = {".avi", ".mov", ".mp4", ".mkv", ".mjpeg", ".mjpg"}
BLOCK = 8
FRAME_FIELDS = ("clip", "index", "offset", "bytes", "repeat", "truncated", "width", "height",
                "mean_luma", "motion", "error")
CLIP_FIELDS = ("clip", "path", "bytes", "frames", "decoded", "refused", "width", "height",
               "mean_luma", "mean_motion", "max_motion", "thumbnail", "warnings", "error")


# Each decoder factory returns a function from JPEG bytes to the luma plane
# (2-D uint8, possibly a view that the next call overwrites).

def mjframe_luma():
    buf = None  # one output buffer per clip, reused for every frame

    def luma(data):
        nonlocal buf
        if buf is None:
            buf = np.empty(mjframe.properties(data).buffer_size, np.uint8)
        try:
            return mjframe.decode(data, out=buf)[0]
        except ValueError:  # a larger frame than the buffer holds: grow once
            buf = np.empty(mjframe.properties(data).buffer_size, np.uint8)
            return mjframe.decode(data, out=buf)[0]
    return luma


def pillow_luma():
    from PIL import Image

    def luma(data):
        with Image.open(io.BytesIO(data)) as im:
            im.draft("L", None)  # libjpeg decodes the luma alone, full size
            return np.asarray(im if im.mode == "L" else im.convert("L"))
    return luma


def cv2_luma():
    import cv2
    cv2.setNumThreads(1)  # one task per core already

    def luma(data):
        y = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_GRAYSCALE)
        if y is None:
            raise ValueError("cv2.imdecode could not decode the frame")
        return y
    return luma


DECODERS = {"mjframe": mjframe_luma, "pillow": pillow_luma, "cv2": cv2_luma}


class Work:
    """Per-clip arrays for the block sums, made again only when the size changes:
    a fresh array per frame costs a mapping and page faults whenever glibc's
    mmap threshold is fixed (MALLOC_TRIM_THRESHOLD_ set, as Dask does)."""

    def __init__(self):
        self.shape = None

    def sums_for(self, y, prev):
        """The array the frame's block sums go to: not `prev`, which stays valid."""
        shape = (y.shape[0] // BLOCK, y.shape[1] // BLOCK)
        if shape != self.shape:
            self.shape = shape
            self.rows = np.empty((shape[0], shape[1] * BLOCK), np.int32)
            self.pair = [np.empty(shape, np.int32) for _ in range(2)]
            self.diff = np.empty(shape, np.int32)
        return self.pair[1] if prev is self.pair[0] else self.pair[0]


def block_sums(y, work, prev=None):
    """Sums of the whole 8x8 blocks (int32; the right and bottom rest left out)."""
    out = work.sums_for(y, prev)
    hb, wb = out.shape
    rows = y[:hb * BLOCK, :wb * BLOCK].reshape(hb, BLOCK, wb * BLOCK)
    # Adding slices beats sum(axis=...) over strided axes several times.
    acc = work.rows
    np.copyto(acc, rows[:, 0])
    for i in range(1, BLOCK):
        np.add(acc, rows[:, i], out=acc)
    acc = acc.reshape(hb, wb, BLOCK)
    np.copyto(out, acc[:, :, 0])
    for i in range(1, BLOCK):
        np.add(out, acc[:, :, i], out=out)
    return out


def motion(sums, prev, work):
    """Mean absolute difference of the block means."""
    diff = work.diff
    np.subtract(sums, prev, out=diff)
    np.abs(diff, out=diff)
    return int(diff.sum(dtype=np.int64)) / (sums.size * BLOCK * BLOCK)


def luma_total(y, sums):
    """The sum of every luma sample, from the block sums and the rest."""
    hb, wb = sums.shape
    total = int(sums.sum(dtype=np.int64))
    total += int(y[hb * BLOCK:].sum(dtype=np.uint64))
    total += int(y[:hb * BLOCK, wb * BLOCK:].sum(dtype=np.uint64))
    return total


def pgm(sums):
    """The block means as a binary PGM, rounded."""
    pixels = ((sums + BLOCK * BLOCK // 2) // (BLOCK * BLOCK)).astype(np.uint8)
    return b"P5\n%d %d\n255\n" % (pixels.shape[1], pixels.shape[0]) + pixels.tobytes()


def clip_stats(path, decoder="mjframe"):
    """-> (clip row, frame rows, thumbnail PGM or None), as dicts of FIELDS."""
    luma_of = DECODERS[decoder]()
    work = Work()
    rows, notes = [], set()
    prev = thumb = None
    clip_error = None
    luma_sum = 0.0
    motions = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            for f in mjframe.frames(path):
                row = {"index": f.index, "offset": f.offset, "bytes": len(f.data),
                       "repeat": int(f.repeat), "truncated": int(f.truncated)}
                try:
                    y = luma_of(f.data)
                except Exception as e:  # a refused frame is data; the clip goes on
                    row["error"] = f"{type(e).__name__}: {e}"
                    rows.append(row)
                    continue
                sums = block_sums(y, work, prev)
                row["height"], row["width"] = y.shape
                row["mean_luma"] = luma_total(y, sums) / y.size
                luma_sum += row["mean_luma"]
                if prev is not None and prev.shape == sums.shape and sums.size:
                    # Against the last picture shown: a refused frame in between
                    # does not make the motion vanish.
                    row["motion"] = motion(sums, prev, work)
                    motions.append(row["motion"])
                prev = sums
                if thumb is None and sums.size:
                    thumb = pgm(sums)
                rows.append(row)
                for w in caught:
                    notes.add(f"{w.category.__name__}: {w.message}")
                caught.clear()
        except (mjframe.ContainerError, OSError) as e:
            clip_error = f"{type(e).__name__}: {e}"
        for w in caught:
            notes.add(f"{w.category.__name__}: {w.message}")

    decoded = [r for r in rows if "error" not in r]
    clip = {"path": str(path), "frames": len(rows), "decoded": len(decoded),
            "refused": len(rows) - len(decoded), "warnings": "; ".join(sorted(notes)),
            "error": clip_error}
    if decoded:
        clip["width"], clip["height"] = decoded[0]["width"], decoded[0]["height"]
        clip["mean_luma"] = luma_sum / len(decoded)
    if motions:
        clip["mean_motion"] = sum(motions) / len(motions)
        clip["max_motion"] = max(motions)
    return clip, rows, thumb


def failed_clip(path, error):
    """The row of a clip whose task itself failed (a worker lost, a bug)."""
    return {"path": str(path), "frames": 0, "decoded": 0, "refused": 0,
            "error": f"{type(error).__name__}: {error}"}, [], None


def find_clips(inputs, listing=None):
    """Clip paths from files, folders (searched recursively) and a list file, each once."""
    paths = []
    for name in list(inputs) + (pathlib.Path(listing).read_text().split("\n") if listing else []):
        if not name.strip():
            continue
        p = pathlib.Path(name.strip())
        if p.is_dir():
            paths += [q for q in p.rglob("*") if q.suffix.lower() in CLIP_SUFFIXES and q.is_file()]
        else:
            paths.append(p)
    return sorted(set(paths))


def largest_first(paths):
    def size(p):
        try:
            return p.stat().st_size
        except OSError:
            return -1  # the task reports the error
    return sorted(paths, key=lambda p: (-size(p), str(p)))


def run_serial(paths, decoder):
    results = {}
    for p in paths:
        try:
            results[p] = clip_stats(p, decoder)
        except Exception as e:  # as a failed task is on a cluster
            results[p] = failed_clip(p, e)
    return results


def run_dask(paths, decoder, client, progress):
    from distributed import as_completed

    order = largest_first(paths)
    # pure=False: a fresh key per run, so that a shared scheduler never hands
    # this job another job's result for the same path.
    futures = {client.submit(clip_stats, str(p), decoder, pure=False,
                             priority=len(order) - i, retries=0): p
               for i, p in enumerate(order)}
    results = {}
    for future in as_completed(futures):
        p = futures[future]
        try:
            results[p] = future.result()
        except Exception as e:
            results[p] = failed_clip(p, e)
        future.release()  # the result is here; the worker may drop it
        if progress:
            print(f"{len(results)}/{len(order)} {p}", file=sys.stderr)
    return results


def start_cluster(workers, trim_threshold, worker_env=()):
    """A LocalCluster of `workers` processes with one thread each."""
    import dask
    from distributed import Client, LocalCluster

    # The nanny sets these before it spawns a worker, and the environment
    # wins over the configuration; glibc reads them when the worker starts.
    env = dict(dask.config.get("distributed.nanny.pre-spawn-environ"))
    for setting in worker_env:
        name, _, value = setting.partition("=")
        env[name] = value
        os.environ[name] = value
    if trim_threshold == "unset":
        env.pop("MALLOC_TRIM_THRESHOLD_", None)
        os.environ.pop("MALLOC_TRIM_THRESHOLD_", None)  # the nanny would keep ours
    elif trim_threshold != "dask":
        env["MALLOC_TRIM_THRESHOLD_"] = str(int(trim_threshold))
        os.environ["MALLOC_TRIM_THRESHOLD_"] = env["MALLOC_TRIM_THRESHOLD_"]
    dask.config.set({"distributed.nanny.pre-spawn-environ": env})
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                           dashboard_address=":0")
    return Client(cluster), cluster


def cell(value):
    if value is None:
        return ""
    return repr(value) if isinstance(value, float) else value


def write_csv(path, fields, rows):
    tmp = path.with_name(path.name + ".tmp")
    with open(tmp, "w", newline="") as f:
        out = csv.writer(f, lineterminator="\n")
        out.writerow(fields)
        for row in rows:
            out.writerow([cell(row.get(k)) for k in fields])
    os.replace(tmp, path)  # a table is whole or the old one


def write_tables(out_dir, paths, results):
    """Tables in path order: the same files whatever order the tasks ended in."""
    out_dir = pathlib.Path(out_dir)
    (out_dir / "thumbs").mkdir(parents=True, exist_ok=True)
    clips, frames = [], []
    for n, p in enumerate(paths):
        clip, rows, thumb = results[p]
        name = f"{n:04d}-{p.stem}"
        clip = dict(clip, clip=name)
        if thumb is not None:
            clip["thumbnail"] = f"thumbs/{name}.pgm"
            (out_dir / clip["thumbnail"]).write_bytes(thumb)
        clip["bytes"] = p.stat().st_size if p.exists() else None
        clips.append(clip)
        frames += [dict(r, clip=name) for r in rows]
    write_csv(out_dir / "clips.csv", CLIP_FIELDS, clips)
    write_csv(out_dir / "frames.csv", FRAME_FIELDS, frames)
    return clips


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("inputs", nargs="*", help="clips and folders of clips "
                    f"({', '.join(sorted(CLIP_SUFFIXES))}, searched recursively)")
    ap.add_argument("--list", metavar="FILE", help="a file naming clips or folders, one a line")
    ap.add_argument("--out", required=True, help="folder for clips.csv, frames.csv and thumbs/")
    ap.add_argument("--decoder", choices=sorted(DECODERS), default="mjframe")
    mode = ap.add_mutually_exclusive_group()
    mode.add_argument("--serial", action="store_true", help="a plain loop in this process, no Dask")
    mode.add_argument("--scheduler", metavar="ADDRESS",
                      help="a running Dask scheduler; its workers must read the same paths")
    ap.add_argument("--workers", type=int, default=os.cpu_count(),
                    help="worker processes of the LocalCluster (one thread each; default: one per core)")
    ap.add_argument("--trim-threshold", default="dask", metavar="dask|unset|BYTES",
                    help="MALLOC_TRIM_THRESHOLD_ of the LocalCluster's workers: Dask's "
                    "(65536 unless the environment sets it), none (glibc's own), or BYTES")
    ap.add_argument("--worker-env", action="append", default=[], metavar="NAME=VALUE",
                    help="an environment variable for the LocalCluster's workers "
                    "(for example MALLOC_MMAP_THRESHOLD_=16777216); may be repeated")
    ap.add_argument("--timing", metavar="FILE", help="write the job's counts and seconds as JSON")
    ap.add_argument("--progress", action="store_true", help="a line per finished clip on stderr")
    args = ap.parse_args(argv)
    if args.trim_threshold not in ("dask", "unset") and not args.trim_threshold.isdigit():
        ap.error("--trim-threshold takes dask, unset or a number of bytes")
    if any("=" not in e or e.startswith("=") for e in args.worker_env):
        ap.error("--worker-env takes NAME=VALUE")
    if args.workers < 1:
        ap.error("--workers must be at least 1")

    paths = find_clips(args.inputs, args.list)
    if not paths:
        ap.error("no clips given")
    startup = 0.0
    if args.serial:
        started = time.perf_counter()
        results = run_serial(paths, args.decoder)
        elapsed = time.perf_counter() - started
    else:
        begun = time.perf_counter()
        if args.scheduler:
            from distributed import Client
            client, cluster = Client(args.scheduler), None
        else:
            client, cluster = start_cluster(args.workers, args.trim_threshold, args.worker_env)
        try:
            client.wait_for_workers(1 if cluster is None else args.workers)
            started = time.perf_counter()
            startup = started - begun
            results = run_dask(paths, args.decoder, client, args.progress)
            elapsed = time.perf_counter() - started
        finally:
            client.close()
            if cluster is not None:
                cluster.close()

    clips = write_tables(args.out, paths, results)
    frames = sum(c["frames"] for c in clips)
    refused = sum(c["refused"] for c in clips)
    failed = sum(1 for c in clips if c.get("error"))
    how = "serial" if args.serial else (args.scheduler or f"{args.workers} workers")
    print(f"{how}, {args.decoder}: {len(clips)} clips ({failed} unreadable), {frames} frames "
          f"({refused} refused) in {elapsed:.2f} s: {len(clips) / elapsed:.2f} clips/s, "
          f"{frames / elapsed:.1f} frames/s", file=sys.stderr)
    if args.timing:
        pathlib.Path(args.timing).write_text(json.dumps({
            "clips": len(clips), "frames": frames, "refused": refused, "unreadable": failed,
            "seconds": elapsed, "startup_seconds": startup}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
