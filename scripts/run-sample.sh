#!/usr/bin/env bash
# The main job: builds the command-line tool and decodes the sample clip that
# ships with the repository (samples/hubble_pan.avi) to out/, printing what
# it did and how fast.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_packages build
echo "== building the tool (build/release)"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMJFRAME_BUILD_TESTS=OFF >/dev/null
log=build/release/build.log
cmake --build build/release -j "$(nproc)" --target mjframe_tool >"$log" 2>&1 || { cat "$log"; exit 1; }
tool=build/release/tools/mjframe
sample=samples/hubble_pan.avi
mkdir -p out

echo "== $tool info $sample"
"$tool" info "$sample"
echo "== decoding on all $(nproc) cores, then on one thread"
"$tool" decode "$sample" -o out/hubble_pan.y4m
"$tool" decode "$sample" -o out/hubble_pan_1thread.y4m -j 1
cmp -s out/hubble_pan.y4m out/hubble_pan_1thread.y4m && echo "both outputs are identical"
rm -f out/hubble_pan_1thread.y4m
echo "== one frame as PNG"
"$tool" decode "$sample" -o out/hubble_pan_%04d.png --start 50 --frames 1
ls -l out/hubble_pan.y4m out/hubble_pan_0050.png
echo "play it with: ffplay out/hubble_pan.y4m"
