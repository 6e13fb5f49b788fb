#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The full benchmark: installs the peers and tools it needs (Debian), builds
# Release, makes the frames, runs every set and the frame-parallel mode, and
# plots. Results, all under build/bench: results.md (tables), results.csv,
# throughput.png (the tracked bench/throughput.png is the documented run's
# plot: copy a new one over it only when doc/performance.md takes its run).
#
#   bench/run.sh [extra mjframe_bench options, e.g. --time 1 --cpu 3]
#   BENCH_THREADS=8 bench/run.sh       (frame-parallel up to 8; default nproc)
#   BENCH_REVISION=abc1234 ...         (names the revision where there is no .git)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_packages tool peers
install_missing libjpeg-turbo-progs ffmpeg python3-skimage python3-matplotlib

dir=build/bench
cmake --preset bench >/dev/null
cmake --build --preset bench --target mjframe_bench
bench/make_frames.sh "$dir/frames"

# What was measured: the commit, and whether the library had changes beside it.
revision=${BENCH_REVISION:-$(git rev-parse --short HEAD 2>/dev/null || echo "an unknown revision")}
if git rev-parse --git-dir >/dev/null 2>&1 && [ -n "$(git status --porcelain -- src include)" ]; then
  revision="$revision with uncommitted library changes"
fi

frames=$dir/frames
"$dir/bench/mjframe_bench" --note "mjframe at $revision" \
  --list "$frames/main.list" --list "$frames/extra.list" --list "$frames/small.list" --list "$frames/layouts.list" --scaling "$frames/scaling.list" \
  --threads "${BENCH_THREADS:-$(nproc)}" --csv "$dir/results.csv" "$@" | tee "$dir/results.md"

title="$(head -n 1 "$dir/results.md" | sed -e 's/^mjframe_bench: //' -e 's/; peers:.*//'); mjframe at $revision"
/usr/bin/python3 bench/plot.py "$dir/results.csv" "$dir/throughput.png" "$title"
