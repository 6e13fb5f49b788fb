#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The main job: builds the command-line tool and decodes the sample clip that
# ships with the repository (samples/hubble_pan.avi) to out/, printing what
# it did and how fast: to YUV4MPEG2, where writing dominates, and to PNG,
# where the threads show. It configures CMakePresets.json's release preset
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
echo "== decoding to YUV4MPEG2 on all $(nproc) cores, then on one thread"
"$tool" decode "$sample" -o out/hubble_pan.y4m
"$tool" decode "$sample" -o out/hubble_pan_1thread.y4m -j 1
cmp out/hubble_pan.y4m out/hubble_pan_1thread.y4m ||
  fail "the outputs on $(nproc) threads and on one thread differ (out/hubble_pan.y4m, out/hubble_pan_1thread.y4m)"
echo "both outputs are identical"
rm -f out/hubble_pan_1thread.y4m
echo "(100 small frames decode in a few milliseconds on any number of threads; writing"
echo " the 35 MB file takes most of the time, so one thread can come out as fast or"
echo " faster: starting threads costs about what they save here)"
echo "== where threads matter: every frame as PNG, whose compression runs on the"
echo "   decoding threads; on all $(nproc) cores, then on one thread"
rm -rf out/png out/png_1thread
mkdir -p out/png out/png_1thread
"$tool" decode "$sample" -o out/png/hubble_pan_%04d.png
"$tool" decode "$sample" -o out/png_1thread/hubble_pan_%04d.png -j 1
diff -r out/png out/png_1thread >/dev/null ||
  fail "the PNGs on $(nproc) threads and on one thread differ (out/png, out/png_1thread)"
echo "both sets of 100 PNGs are identical"
rm -rf out/png_1thread
echo "== one frame as PNG"
"$tool" decode "$sample" -o out/hubble_pan_%04d.png --start 50 --frames 1
ls -l out/hubble_pan.y4m out/hubble_pan_0050.png
echo "(and out/png/: all 100 frames as PNG)"
# The main job needs no player; say where one comes from.
echo "play it with: ffplay out/hubble_pan.y4m$(command -v ffplay >/dev/null || echo "   (ffplay: apt-get install ffmpeg)")"
