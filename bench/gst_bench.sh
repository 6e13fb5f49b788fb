#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# GStreamer pipeline speed: frames per second of
#   filesrc ! avidemux ! DECODER ! fakesink
# with DECODER mjframedec (its default: a thread per core here, as upstream
# is not live), mjframedec max-threads=8 and max-threads=1 (one thread),
# jpegdec, jpegdec ! videoconvert to I420 (what a user of I420 runs today)
# and the same through RGB (which is what actually gives limited range, see
# below), and FFmpeg's decoder, avdec_mjpeg (gstreamer1.0-libav; it decodes
# on one thread and gives full-range I420), on the sample clip (looped to 1000 frames, 640x360 4:2:0), on a
# 1080p clip of one frame from bench/make_frames.sh (300 frames, 4:2:0 and
# 4:2:2) and on 300 different 1080p frames of FFmpeg's testsrc2 (-q:v 3).
#
#   bench/gst_bench.sh [BUILD_DIR] [REPEATS]   (default build/bench-gst, 7)
#
# Each repeat runs every pipeline once, in turn, so drift of a shared machine
# hits them alike; a run is timed whole (gst-launch-1.0 start to exit). The
# table gives each pipeline's median run, fps from it, and mjframedec's
# throughput over each other pipeline's (ratio of the medians). An empty run
# (avidemux ! fakesink) shows the part of a run that is not decoding.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_packages build
# bc for the timings, which a minimal system lacks; FFmpeg's GStreamer
# decoders for avdec_mjpeg.
install_missing libjpeg-turbo-progs python3-skimage bc gstreamer1.0-libav

build=${1:-build/bench-gst}
repeats=${2:-7}
cmake --preset release -B "$build" -DMJFRAME_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target gstmjframe >/dev/null
frames_dir=$build/frames
bench/make_frames.sh "$frames_dir" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export GST_PLUGIN_PATH=$PWD/$build/gst/plugin GST_REGISTRY=$work/registry.bin
gst-inspect-1.0 mjframedec >/dev/null

# Clips: AVI with the frames copied as they are (no re-encoding).
ffmpeg -v error -stream_loop 9 -i samples/hubble_pan.avi -c copy "$work/sample.avi"
for s in 420 422; do
  ffmpeg -v error -loop 1 -framerate 25 -i "$frames_dir/mosaic_1080p_${s}_q75_std.jpg" \
         -frames:v 300 -c:v copy "$work/mosaic_1080p_${s}.avi"
done
ffmpeg -v error -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 300 \
       -c:v mjpeg -pix_fmt yuvj420p -q:v 3 "$work/testsrc2_1080p.avi"
clips=("sample.avi:1000" "mosaic_1080p_420.avi:300" "mosaic_1080p_422.avi:300"
       "testsrc2_1080p.avi:300")

names=(none mjframedec mjframedec_8 mjframedec_1 jpegdec jpegdec_videoconvert
       jpegdec_rgb_videoconvert avdec_mjpeg)
decoder() {
  case $1 in
    none) echo "" ;;
    mjframedec) echo "! mjframedec" ;;
    mjframedec_8) echo "! mjframedec max-threads=8" ;;
    mjframedec_1) echo "! mjframedec max-threads=1" ;;
    jpegdec) echo "! jpegdec" ;;
    # As users write it; GStreamer 1.22's videoconvert keeps jpegdec's full
    # range here whatever the caps say, so the output is not limited range.
    jpegdec_videoconvert) echo "! jpegdec ! videoconvert ! video/x-raw,format=I420,colorimetry=bt601" ;;
    # Through RGB videoconvert does convert: limited-range I420, as mjframedec.
    jpegdec_rgb_videoconvert) echo "! jpegdec ! videoconvert ! video/x-raw,format=RGBx ! videoconvert ! video/x-raw,format=I420,colorimetry=bt601" ;;
    avdec_mjpeg) echo "! avdec_mjpeg" ;;
  esac
}
run_once() {  # $1 clip, $2 name: prints seconds
  local t0 t1
  t0=$(date +%s%N)
  # shellcheck disable=SC2046
  gst-launch-1.0 -q filesrc location="$work/$1" ! avidemux $(decoder "$2") ! fakesink >/dev/null
  t1=$(date +%s%N)
  echo "scale=6; ($t1 - $t0) / 1000000000" | bc
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

echo "| clip | frames | pipeline | median s | fps | mjframedec x |"
echo "|---|--:|---|--:|--:|--:|"
for entry in "${clips[@]}"; do
  clip=${entry%%:*} count=${entry##*:}
  for name in "${names[@]}"; do run_once "$clip" "$name" >/dev/null; done  # warm-up
  for ((r = 0; r < repeats; r++)); do
    for name in "${names[@]}"; do run_once "$clip" "$name" >>"$work/$clip.$name"; done
  done
  ours=$(median <"$work/$clip.mjframedec")
  for name in "${names[@]}"; do
    m=$(median <"$work/$clip.$name")
    fps=$(echo "$count / $m" | bc -l | xargs printf '%.0f')
    ratio=$(echo "$m / $ours" | bc -l | xargs printf '%.2f')
    [ "$name" = none ] && fps="-" && ratio="-"
    echo "| ${clip%.avi} | $count | $name | $(printf '%.3f' "$m") | $fps | $ratio |"
  done
done
