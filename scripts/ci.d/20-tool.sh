#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The README's main job as a fresh machine runs it: scripts/run-sample.sh
# builds the tool and decodes the shipped sample to out/; FFmpeg must read
# the result back with the sample's frame count and size, and the PNG must
# be a 640x360 picture. The tool is built in scripts/test.sh's vectors-on
# build when there is one, instead of configuring and building Release again.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/deps.sh
ensure_packages build

fail() { echo "20-tool: $*" >&2; exit 1; }

if [ -f build/default/build.ninja ]; then
  MJFRAME_BUILD_DIR=build/default scripts/run-sample.sh
else
  scripts/run-sample.sh
fi
probe=$(ffprobe -v error -count_frames -select_streams v:0 \
        -show_entries stream=width,height,nb_read_frames -of csv=p=0 out/hubble_pan.y4m)
[ "$probe" = "640,360,100" ] || fail "ffprobe reads out/hubble_pan.y4m as '$probe'"
png=$(ffprobe -v error -show_entries stream=width,height -of csv=p=0 out/hubble_pan_0050.png)
[ "$png" = "640,360" ] || fail "ffprobe reads out/hubble_pan_0050.png as '$png'"
echo "20-tool: out/hubble_pan.y4m holds 100 frames of 640x360"
