#!/usr/bin/env bash
# Makes samples/hubble_pan.avi: four seconds of 640x360 Motion-JPEG in AVI at
# 25 fps, a slow pan across the Hubble eXtreme Deep Field (NASA, public
# domain), with the standard Huffman tables of T.81 Annex K in every frame.
# The photo comes from Debian's python3-skimage package (skimage/data), whose
# data notes say it "may be freely used in the public domain". The package is
# only downloaded and unpacked here, not installed. Needs ffmpeg.
set -euo pipefail
cd "$(dirname "$0")"
command -v ffmpeg >/dev/null || { echo "needs ffmpeg (apt-get install ffmpeg)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && apt-get download python3-skimage >/dev/null 2>&1)
dpkg-deb -x "$tmp"/python3-skimage_*.deb "$tmp/pkg"
photo="$tmp/pkg/usr/lib/python3/dist-packages/skimage/data/hubble_deep_field.jpg"
# Through PPM, so that the photo's ICC profile is not copied into every frame.
ffmpeg -hide_banner -loglevel error -y -i "$photo" -frames:v 1 "$tmp/photo.ppm"
# The crop window moves from the top-left to the bottom-right corner of the
# 1000x872 photo; q 8 keeps the file under 2 MB.
ffmpeg -hide_banner -loglevel error -y -loop 1 -framerate 25 -i "$tmp/photo.ppm" \
  -vf "crop=640:360:'(iw-640)*t/4':'(ih-360)*t/4',format=yuvj420p" -t 4 \
  -c:v mjpeg -q:v 8 -huffman default -bitexact hubble_pan.avi
ls -l hubble_pan.avi
