#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Makes the benchmark frames from natural photos.
#
#   bench/make_frames.sh [OUT_DIR]      (default: build/bench/frames)
#
# Sources: four photos that Debian's python3-skimage ships in skimage/data,
# all free of copyright restrictions (skimage/data/_fetchers.py and the
# package's debian/copyright): astronaut.png (NASA, public domain),
# coffee.png (Rachel Michetti, CC0), chelsea.png (Stefan van der Walt, CC0),
# rocket.jpg (SpaceX, public domain).
#
# The photos are small (at most 640 pixels wide), so two kinds of content are
# made from them, both with FFmpeg's Lanczos scaler:
#   mosaic  A 3840x2160 canvas of 6x6 tiles of 640x360, each tile one photo
#           scaled to cover the tile and centre-cropped (every other repeat
#           mirrored). Frames are centre crops of the canvas, so detail per
#           pixel stays near that of the photos at their own size whatever
#           the frame size. The scaling set uses these crops only.
#   photo   astronaut.png alone, scaled to cover the whole frame and
#           centre-cropped: one smooth, upscaled picture, the easy case.
#
# Encodings (cjpeg from libjpeg-turbo-progs, accurate integer DCT):
#   std   cjpeg default: the standard Huffman tables of T.81 Annex K
#   opt   cjpeg -optimize: Huffman tables optimised for the frame
#   avi1  the std frame with its DHT segments removed and the JFIF APP0
#         replaced by an "AVI1" APP0, as Motion-JPEG cameras send frames
#   rst   the std frame with a restart marker after every MCU row
#   rsto  the opt frame with a restart marker after every MCU row: restarts
#         on the path of a frame's own tables
#   ffm   FFmpeg's mjpeg encoder (-q:v 3), which writes its own optimal
#         tables; 4:2:0 only, since its 4:2:2 frames sample luma 2x2 and
#         chroma 1x2, a layout outside libyuv's reach
# Names: <content>_<size>_<sampling>_q<quality>_<tables>.jpg, the sampling
# 420, 422 (luma 2x1), 444 (every component 1x1, as jpegenc and ImageMagick
# write it), 444v (every component 1x2, as FFmpeg writes yuvj444p) or grey
# (cjpeg -grayscale). The main set is listed in main.list, the extras in
# extra.list, the scaling set in scaling.list, the small frames (160x120 to
# 640x480) in small.list, and 4:4:4 and grey beside 4:2:0 frames of the same
# pictures in layouts.list. Frames are remade only when this script changes.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/bench/frames}
mkdir -p "$out"
stamp="$out/.made-by"
want=$(sha256sum bench/make_frames.sh | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  echo "frames in $out are up to date"
  exit 0
fi

for tool in ffmpeg cjpeg python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (Debian: ffmpeg, libjpeg-turbo-progs, python3)" >&2; exit 1; }
done
# Debian's python3, whatever python3 comes first on PATH.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
data=$(dirname "$(dpkg -L python3-skimage 2>/dev/null | grep '/skimage/data/astronaut.png$' | head -n 1)")
[ "$data" != . ] || { echo "missing python3-skimage" >&2; exit 1; }
photos=(astronaut.png coffee.png chelsea.png rocket.jpg)
for p in "${photos[@]}"; do [ -f "$data/$p" ] || { echo "missing $data/$p" >&2; exit 1; }; done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

# Tiles 00..35, row by row; photo k of the cycle, mirrored on odd cycles.
mkdir -p "$work/tiles"
for i in $(seq 0 35); do
  p=${photos[$((i % 4))]}
  filter="scale=640:360:force_original_aspect_ratio=increase:flags=lanczos,crop=640:360"
  [ $(((i / 4) % 2)) -eq 1 ] && filter="$filter,hflip"
  ff -i "$data/$p" -vf "$filter,format=rgb24" -frames:v 1 "$work/tiles/$(printf %02d "$i").ppm"
done
ff -framerate 1 -i "$work/tiles/%02d.ppm" -vf "tile=6x6,format=rgb24" -frames:v 1 "$work/canvas.ppm"

size_tag() {
  case "$1" in
    160x120) echo 120p ;; 320x240) echo 240p ;; 640x480) echo 480p ;; 1280x720) echo 720p ;;
    1920x1080) echo 1080p ;; 2560x1440) echo 1440p ;; 3840x2160) echo 2160p ;;
  esac
}

# source_ppm CONTENT WxH -> path of an RGB picture of that size
source_ppm() {
  local content=$1 w=${2%x*} h=${2#*x}
  local ppm="$work/${content}_$2.ppm"
  if [ ! -f "$ppm" ]; then
    case "$content" in
      mosaic) ff -i "$work/canvas.ppm" -vf "crop=$w:$h,format=rgb24" -frames:v 1 "$ppm" ;;
      photo) ff -i "$data/astronaut.png" -vf "scale=$w:$h:force_original_aspect_ratio=increase:flags=lanczos,crop=$w:$h,format=rgb24" -frames:v 1 "$ppm" ;;
    esac
  fi
  echo "$ppm"
}

# Turns a JFIF frame into a Motion-JPEG camera frame: no DHT, "AVI1" APP0.
to_avi1() {
  "$py" - "$1" "$2" <<'EOF'
import struct, sys
src = open(sys.argv[1], 'rb').read()
out = bytearray(src[:2])
avi1 = b'AVI1' + bytes([0, 0]) + struct.pack('>II', 0, 0)
out += b'\xff\xe0' + struct.pack('>H', len(avi1) + 2) + avi1
pos = 2
while True:
    marker = src[pos + 1]
    length = struct.unpack('>H', src[pos + 2:pos + 4])[0]
    if marker == 0xDA:
        out += src[pos:]
        break
    if marker not in (0xC4, 0xE0):
        out += src[pos:pos + 2 + length]
    pos += 2 + length
open(sys.argv[2], 'wb').write(bytes(out))
EOF
}

# encode CONTENT WxH SAMPLING QUALITY TABLES -> writes the frame, prints its name
encode() {
  local content=$1 size=$2 samp=$3 q=$4 tables=$5
  local name="${content}_$(size_tag "$size")_${samp}_q${q}_${tables}.jpg"
  local ppm
  ppm=$(source_ppm "$content" "$size")
  local sampling
  case "$samp" in
    420) sampling=(-sample 2x2) ;;
    422) sampling=(-sample 2x1) ;;
    444) sampling=(-sample 1x1,1x1,1x1) ;;
    444v) sampling=(-sample 1x2,1x2,1x2) ;;
    grey) sampling=(-grayscale) ;;
  esac
  case "$tables" in
    std) cjpeg -quality "$q" "${sampling[@]}" "$ppm" >"$out/$name" ;;
    opt) cjpeg -quality "$q" "${sampling[@]}" -optimize "$ppm" >"$out/$name" ;;
    rst) cjpeg -quality "$q" "${sampling[@]}" -restart 1 "$ppm" >"$out/$name" ;;
    rsto) cjpeg -quality "$q" "${sampling[@]}" -optimize -restart 1 "$ppm" >"$out/$name" ;;
    avi1)
      cjpeg -quality "$q" "${sampling[@]}" "$ppm" >"$work/std.jpg"
      to_avi1 "$work/std.jpg" "$out/$name" ;;
  esac
  echo "$name"
}

encode_ffmpeg() {
  local content=$1 size=$2 samp=$3
  local name="${content}_$(size_tag "$size")_${samp}_qv3_ffm.jpg"
  ff -i "$(source_ppm "$content" "$size")" -c:v mjpeg -pix_fmt "yuvj${samp}p" -q:v 3 \
     -frames:v 1 -f image2 "$out/$name"
  echo "$name"
}

rm -f "$out"/*.jpg "$out"/*.list
for content in mosaic photo; do
  for size in 1280x720 1920x1080; do
    for samp in 420 422; do
      for q in 75 90; do
        for tables in std opt; do
          encode "$content" "$size" "$samp" "$q" "$tables" >>"$out/main.list"
        done
      done
    done
  done
done
for samp in 420 422; do
  encode mosaic 1920x1080 "$samp" 75 avi1 >>"$out/extra.list"
  encode mosaic 1920x1080 "$samp" 75 rst >>"$out/extra.list"
done
encode_ffmpeg mosaic 1920x1080 420 >>"$out/extra.list"
# The restart set beside them: one interval per MCU row, as cameras write
# it, at 720p and 1080p, with standard tables and with the frame's own.
for samp in 420 422; do
  encode mosaic 1280x720 "$samp" 75 rst >>"$out/extra.list"
  for size in 1280x720 1920x1080; do
    encode mosaic "$size" "$samp" 75 rsto >>"$out/extra.list"
  done
done
for size in 320x240 640x480 1280x720 1920x1080 2560x1440 3840x2160; do
  encode mosaic "$size" 420 75 std >>"$out/scaling.list"
done
# Small frames (USB cameras, thumbnails), where a frame's fixed costs (its
# header, its own tables) weigh most.
for size in 160x120 320x240 640x480; do
  for samp in 420 422; do
    for tables in std opt; do
      encode mosaic "$size" "$samp" 75 "$tables" >>"$out/small.list"
    done
  done
done
# 4:4:4 and grey against 4:2:0 frames of the same pictures: what a luma
# pixel costs with three times the chroma blocks, or none.
for content in mosaic photo; do
  for size in 1280x720 1920x1080; do
    for samp in 420 444 444v grey; do
      for tables in std opt; do
        encode "$content" "$size" "$samp" 75 "$tables" >>"$out/layouts.list"
      done
    done
  done
done
echo "$want" >"$stamp"
echo "made $(cat "$out"/*.list | sort -u | wc -l) frames in $out"
