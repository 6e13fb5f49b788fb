#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Benchmark smoke run: the bench binary on the shipped samples for a fraction
# of a second, every contender's output checked (--strict fails on any
# failure), frame-parallel mode on two threads, against every peer
# (libjpeg-turbo, libyuv, FFmpeg): their packages are installed, and a build
# that left one out fails the run. The full benchmark is bench/run.sh, never CI.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/deps.sh
ensure_packages build peers

bench=build/default/bench/mjframe_bench
if [ ! -x "$bench" ]; then
  cmake --preset bench -DMJFRAME_WERROR=ON >/dev/null
  cmake --build --preset bench --target mjframe_bench
  bench=build/bench/bench/mjframe_bench
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bench" --strict --time 0.02 --rounds 3 --threads 2 --parallel-time 0.05 \
  tests/data/sample_420.jpg tests/data/sample_420_optimized.jpg tests/data/sample_422_restart.jpg \
  >"$out" 2>/dev/null || { cat "$out"; echo "40-bench-smoke: a contender failed a frame" >&2; exit 1; }
cat "$out"
# The peers are found when the build is configured: a build made before they
# were installed compares the library with itself.
peers=$(sed -n '1s/.*; peers: //p' "$out")
for peer in libjpeg-turbo libyuv FFmpeg; do
  [[ $peers == *"$peer "* ]] ||
    { echo "40-bench-smoke: the benchmark was built without $peer (peers: ${peers:-?}); reconfigure $(dirname "$(dirname "$bench")") from scratch" >&2; exit 1; }
done
grep -q '^summary frames, any path (3 frames)' "$out" || { echo "40-bench-smoke: no summary" >&2; exit 1; }
grep -q '^| 2 |' "$out" || { echo "40-bench-smoke: no frame-parallel row" >&2; exit 1; }
echo "40-bench-smoke: ok"
