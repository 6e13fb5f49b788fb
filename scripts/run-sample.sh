#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The main job: builds the command-line tool and decodes the sample clip that
# ships with the repository (samples/hubble_pan.avi) to out/, printing what
# it did and how fast. It configures CMakePresets.json's release preset
# (build/release); MJFRAME_BUILD_DIR names an already configured build
# folder to build the tool in instead (CI passes its vectors-on test build).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_packages tool
fail() { echo "run-sample: $*" >&2; exit 1; }
build=${MJFRAME_BUILD_DIR:-build/release}
echo "== building the tool ($build)"
if [ -z "${MJFRAME_BUILD_DIR:-}" ]; then
  cmake --preset release >/dev/null
fi
log=$build/build.log
cmake --build "$build" -j "$(nproc)" --target mjframe_tool >"$log" 2>&1 || { cat "$log"; fail "build failed"; }
tool=$build/tools/mjframe
sample=samples/hubble_pan.avi
mkdir -p out

echo "== $tool info $sample"
"$tool" info "$sample"
echo "== decoding on all $(nproc) cores, then on one thread"
"$tool" decode "$sample" -o out/hubble_pan.y4m
"$tool" decode "$sample" -o out/hubble_pan_1thread.y4m -j 1
cmp out/hubble_pan.y4m out/hubble_pan_1thread.y4m ||
  fail "the outputs on $(nproc) threads and on one thread differ (out/hubble_pan.y4m, out/hubble_pan_1thread.y4m)"
echo "both outputs are identical"
rm -f out/hubble_pan_1thread.y4m
echo "== one frame as PNG"
"$tool" decode "$sample" -o out/hubble_pan_%04d.png --start 50 --frames 1
ls -l out/hubble_pan.y4m out/hubble_pan_0050.png
# The main job needs no player; say where one comes from.
echo "play it with: ffplay out/hubble_pan.y4m$(command -v ffplay >/dev/null || echo "   (ffplay: apt-get install ffmpeg)")"
