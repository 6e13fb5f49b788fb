#!/usr/bin/env bash
# Regenerates the small sample frames in this folder from a synthetic picture
# (no outside image involved). Needs python3, cjpeg (libjpeg-turbo-progs)
# ffmpeg, gst-launch-1.0 with jpegenc (gstreamer1.0-plugins-good) and
# ImageMagick (imagemagick).
# tests/library/walk/golden_frames_test.cpp holds the sha256 of each
# frame's decoded output: after changing a frame here, regenerate that table
# as its header comment says.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
pattern() {
python3 - "$1" "$2" "$3" <<'PY'
import math, sys
w, h = int(sys.argv[2]), int(sys.argv[3])
rows = []
for y in range(h):
    for x in range(w):
        r = int(127 + 120 * math.sin(x / 9.0))
        g = int(127 + 120 * math.cos(y / 7.0))
        b = (x * 2 + y * 3) % 256
        rows.append(bytes((r, g, b)))
with open(sys.argv[1], "wb") as f:
    f.write(b"P6 %d %d 255\n" % (w, h) + b"".join(rows))
PY
}
pattern "$tmp/pattern.ppm" 100 50
pattern "$tmp/odd.ppm" 37 23
pattern "$tmp/tiny.ppm" 17 9
pattern "$tmp/small.ppm" 33 17
cjpeg -quality 85 -sample 2x2,1x1,1x1 -outfile sample_420.jpg "$tmp/pattern.ppm"
cjpeg -quality 85 -sample 2x1,1x1,1x1 -restart 2B -outfile sample_422_restart.jpg "$tmp/pattern.ppm"
cjpeg -quality 85 -sample 2x2,1x1,1x1 -optimize -outfile sample_420_optimized.jpg "$tmp/pattern.ppm"
cjpeg -quality 85 -sample 2x1,1x1,1x1 -optimize -outfile sample_422_optimized.jpg "$tmp/pattern.ppm"
cjpeg -quality 90 -sample 2x2,1x1,1x1 -restart 1B -outfile sample_420_odd_restart.jpg "$tmp/odd.ppm"
cjpeg -quality 90 -sample 2x1,1x1,1x1 -optimize -outfile sample_422_odd_optimized.jpg "$tmp/odd.ppm"
# 4:2:2 as FFmpeg writes it (luma 2x2, chroma 1x2), with its default
# (standard) and optimal tables, and from cjpeg with a restart every MCU.
ffmpeg_jpeg() {
  ffmpeg -hide_banner -loglevel error -y -i "$1" -pix_fmt yuvj422p -c:v mjpeg -q:v 3 \
    -huffman "$2" -frames:v 1 -update 1 "$3"
}
ffmpeg_jpeg "$tmp/pattern.ppm" default sample_422_ffmpeg_default.jpg
ffmpeg_jpeg "$tmp/pattern.ppm" optimal sample_422_ffmpeg_optimal.jpg
ffmpeg_jpeg "$tmp/tiny.ppm" optimal sample_422_ffmpeg_17x9.jpg
cjpeg -quality 85 -sample 2x2,1x2,1x2 -restart 1 -outfile sample_422_stacked_restart.jpg "$tmp/pattern.ppm"
# Cb on quant table 1 and Cr on table 2, each table its own.
python3 - "$tmp/qtables.txt" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    for base, step in ((4, 2), (6, 3), (3, 5)):
        for r in range(8):
            f.write(" ".join(str(base + step * (r + c)) for c in range(8)) + "\n")
PY
cjpeg -quality 85 -qtables "$tmp/qtables.txt" -qslots 0,1,2 -sample 2x2,1x1,1x1 -outfile sample_420_qslots_012.jpg "$tmp/pattern.ppm"
cjpeg -quality 85 -qtables "$tmp/qtables.txt" -qslots 0,1,2 -sample 2x1,1x1,1x1 -outfile sample_422_qslots_012.jpg "$tmp/pattern.ppm"
# As Motion-JPEG cameras send a frame: no DHT segment, an "AVI1" APP0 first.
cjpeg -quality 85 -sample 2x1,1x1,1x1 -outfile "$tmp/avi1.jpg" "$tmp/pattern.ppm"
python3 - "$tmp/avi1.jpg" sample_422_avi1.jpg <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
out, i = bytearray(data[:2]), 2
out += b"\xff\xe0\x00\x10AVI1\x00" + bytes(9)
while data[i + 1] != 0xDA:  # segments up to the scan header, DHT left out
    n = 2 + int.from_bytes(data[i + 2:i + 4], "big")
    if data[i + 1] != 0xC4:
        out += data[i:i + n]
    i += n
open(sys.argv[2], "wb").write(out + data[i:])
PY
# 4:4:4 and grey as the usual encoders write them: cjpeg with each 4:4:4
# factor and -grayscale (odd MCU counts, restarts, optimised tables),
# FFmpeg from RGB (yuvj444p, factors 1x2), ImageMagick's default (1x1), and
# GStreamer's jpegenc on the caps it picks itself (Y444) and on GRAY8.
cjpeg -quality 85 -sample 1x1,1x1,1x1 -outfile sample_444.jpg "$tmp/pattern.ppm"
cjpeg -quality 85 -sample 2x1,2x1,2x1 -restart 3B -outfile sample_444_2x1_restart.jpg "$tmp/odd.ppm"
cjpeg -quality 90 -sample 1x2,1x2,1x2 -optimize -outfile sample_444_1x2_optimized.jpg "$tmp/small.ppm"
cjpeg -quality 85 -sample 1x1,1x1,1x1 -optimize -restart 1B -outfile sample_444_17x9_restart.jpg "$tmp/tiny.ppm"
cjpeg -quality 85 -grayscale -outfile sample_grey.jpg "$tmp/pattern.ppm"
cjpeg -quality 90 -grayscale -optimize -restart 2B -outfile sample_grey_odd_restart.jpg "$tmp/odd.ppm"
ffmpeg -hide_banner -loglevel error -y -i "$tmp/pattern.ppm" -pix_fmt yuvj444p -c:v mjpeg -q:v 3 \
  -frames:v 1 -update 1 sample_444_ffmpeg.jpg
# Debian's ImageMagick 6 by its own name: another "convert" may come first.
im_convert=$(command -v convert-im6.q16 || command -v magick || command -v convert)
"$im_convert" "$tmp/small.ppm" sample_444_imagemagick.jpg
jpegenc() {
  gst-launch-1.0 -q filesrc location="$1" ! decodebin ! videoconvert ! "$2" ! jpegenc ! \
    filesink location="$3"
}
ffmpeg -hide_banner -loglevel error -y -i "$tmp/odd.ppm" "$tmp/odd.png"
# From RGB, jpegenc writes RGB as it is (an Adobe APP14 with transform 0),
# which the library refuses: Y444 is its 4:4:4 YCbCr.
jpegenc "$tmp/odd.png" video/x-raw,format=Y444 sample_444_jpegenc.jpg
jpegenc "$tmp/odd.png" video/x-raw,format=GRAY8 sample_grey_jpegenc.jpg
