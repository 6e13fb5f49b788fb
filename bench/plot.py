#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause
"""Plots the benchmark's CSV output (mjframe_bench --csv).

    bench/plot.py build/bench/results.csv build/bench/throughput.png [TITLE]

Left: single-thread throughput against frame size over the scaling set.
Middle: time per frame against pixels, the same frames, to show it linear.
Right: frame-parallel frames/s against threads, when the run had them.
Needs matplotlib (Debian: python3-matplotlib).
"""
import csv
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

STYLE = {
    "mjframe": dict(color="#d62728", marker="o", linewidth=2.2),
    "mjframe-sse2": dict(color="#d62728", marker="o", linestyle="--", linewidth=1.2),
    "turbojpeg": dict(color="#1f77b4", marker="s"),
    "turbojpeg-fast": dict(color="#17becf", marker="s", linestyle="--"),
    "libyuv": dict(color="#2ca02c", marker="^"),
    "ffmpeg": dict(color="#7f7f7f", marker="v"),
}


def main(csv_path, png_path):
    scaling = defaultdict(list)  # contender -> [(megapixels, MP/s, ms)]
    parallel = defaultdict(list)  # contender -> [(threads, frames/s)]
    machine = sys.argv[3] if len(sys.argv) > 3 else ""
    with open(csv_path, newline="") as f:
        for row in csv.DictReader(f):
            if row["mode"] == "single" and row["set"] == "scaling" and row["status"] == "ok":
                mp = int(row["width"]) * int(row["height"]) / 1e6
                scaling[row["contender"]].append((mp, float(row["mpix_per_s"]), float(row["ms"])))
            elif row["mode"] == "parallel" and row["status"] == "ok":
                parallel[row["contender"]].append((int(row["threads"]), float(row["frames_per_s"])))

    panels = 3 if parallel else 2
    fig, axes = plt.subplots(1, panels, figsize=(4.4 * panels, 3.6), dpi=80)
    order = [c for c in STYLE if c in scaling or c in parallel]
    order += [c for c in sorted(set(scaling) | set(parallel)) if c not in order]

    ax = axes[0]
    for name in order:
        points = sorted(scaling.get(name, []))
        if points:
            ax.plot([p[0] for p in points], [p[1] for p in points], label=name,
                    **STYLE.get(name, {}))
    ax.set_xscale("log")
    ax.set_xlabel("frame size, megapixels (320x240 .. 3840x2160)")
    ax.set_ylabel("megapixels/s, one thread")
    ax.set_title("throughput against frame size", fontsize=10)
    ax.set_ylim(bottom=0)
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=8)

    ax = axes[1]
    for name in order:
        points = sorted(scaling.get(name, []))
        if points:
            ax.plot([p[0] for p in points], [p[2] for p in points], label=name,
                    **STYLE.get(name, {}))
    ax.set_xlabel("frame size, megapixels")
    ax.set_ylabel("ms per frame, one thread")
    ax.set_title("time per frame (4:2:0, q75, standard tables)", fontsize=10)
    ax.set_xlim(left=0)
    ax.set_ylim(bottom=0)
    ax.grid(True, alpha=0.3)

    if parallel:
        ax = axes[2]
        for name in order:
            points = sorted(parallel.get(name, []))
            if points:
                ax.plot([p[0] for p in points], [p[1] for p in points], label=name,
                        **STYLE.get(name, {}))
        ax.set_xlabel("threads")
        ax.set_ylabel("frames/s")
        ax.set_title("frame-parallel, main frame list", fontsize=10)
        ax.set_ylim(bottom=0)
        ax.grid(True, alpha=0.3)

    if machine:
        fig.suptitle(machine, fontsize=9)
    fig.tight_layout()
    fig.savefig(png_path)
    print(f"wrote {png_path}")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
