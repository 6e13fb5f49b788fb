#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The GStreamer pipelines of doc/gstreamer.md and README.md that read the
# sample AVI, run as written (from a folder where samples/ is the shipped
# one), each against the tool's decoding of the same file: YUV4MPEG2 and raw
# I420 must be the same bytes, frame for frame, as FFmpeg reads them; a lossy
# encoder's output must hold every frame, close to the tool's pictures.
# Usage: readme_pipelines.sh SOURCE_DIR TOOL (GST_PLUGIN_PATH names the plugin)
set -euo pipefail
source_dir=$1
tool=${2:-}
fail() { echo "readme_pipelines: $*" >&2; exit 1; }
[ -x "$tool" ] || { echo "readme_pipelines: no tool built, skipped"; exit 77; }
command -v ffmpeg >/dev/null || { echo "readme_pipelines: no ffmpeg, skipped"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ln -s "$source_dir/samples" "$work/samples"
export GST_REGISTRY=$work/registry.bin

# The sh blocks of both, continued lines joined, each pipeline once.
awk '/^```sh/{b=1; next} b && /^```/{b=0} b' "$source_dir/doc/gstreamer.md" "$source_dir/README.md" |
  sed -e ':a' -e '/\\$/N; s/\\\n//; ta' |
  grep '^gst-launch-1.0 filesrc location=samples/hubble_pan.avi ' | awk '!seen[$0]++' >"$work/pipelines" || true
count=$(wc -l <"$work/pipelines")
[ "$count" -ge 3 ] || fail "found $count pipelines from samples/hubble_pan.avi in doc/gstreamer.md, expected 3 or more"

frame_bytes=$((640 * 360 * 3 / 2))
(cd "$work" && "$tool" decode -q samples/hubble_pan.avi -o tool.yuv) || fail "the tool failed"
frames=$(($(stat -c %s "$work/tool.yuv") / frame_bytes))
[ "$frames" -eq 100 ] || fail "the tool wrote $frames frames"

while read -r line; do
  out=$(sed -n 's/.*filesink location=\([^ ]*\).*/\1/p' <<<"$line")
  [ -n "$out" ] || fail "no filesink in: $line"
  (cd "$work" && eval "$line") </dev/null >"$work/gst.log" 2>&1 || { cat "$work/gst.log"; fail "failed: $line"; }
  case $out in
    *.yuv) cp "$work/$out" "$work/got.yuv" ;;
    *) ffmpeg -nostdin -v error -i "$work/$out" -f rawvideo -pix_fmt yuv420p -y "$work/got.yuv" \
         2>"$work/ffmpeg.log" || { cat "$work/ffmpeg.log"; fail "FFmpeg cannot read $out of: $line"; } ;;
  esac
  got=$(($(stat -c %s "$work/got.yuv") / frame_bytes))
  case $out in
    *.y4m|*.yuv)
      cmp -s "$work/got.yuv" "$work/tool.yuv" ||
        fail "$out: $got frames as FFmpeg reads it, not the tool's $frames identical ones: $line"
      echo "$out: $got frames, identical to the tool's" ;;
    *)
      [ "$got" -eq "$frames" ] || fail "$out: $got frames, not $frames: $line"
      # A misplaced plane costs far more than any encoder: 30 dB per plane.
      psnr=$(ffmpeg -nostdin -v info -f rawvideo -s 640x360 -pix_fmt yuv420p -i "$work/got.yuv" \
               -f rawvideo -s 640x360 -pix_fmt yuv420p -i "$work/tool.yuv" \
               -lavfi psnr -f null - 2>&1 | sed -n 's/.*PSNR y:\([0-9.]*\) u:\([0-9.]*\) v:\([0-9.]*\).*/\1 \2 \3/p')
      [ -n "$psnr" ] || fail "$out: no PSNR from FFmpeg"
      awk -v p="$psnr" 'BEGIN { split(p, v, " "); exit !(v[1] >= 30 && v[2] >= 30 && v[3] >= 30) }' ||
        fail "$out: PSNR (Y U V) against the tool $psnr dB, below 30: $line"
      echo "$out: $got frames, PSNR against the tool (Y U V) $psnr dB" ;;
  esac
  rm -f "$work/$out" "$work/got.yuv"
done <"$work/pipelines"
