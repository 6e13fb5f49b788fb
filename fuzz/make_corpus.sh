#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Regenerates the committed seed frames in fuzz/seeds/decode: frames of
# every kind the suite decodes, from three encoders, 1x1 up to 1920x1080.
#   cjpeg   both samplings, restart intervals (MCUs and rows), optimised tables
#   FFmpeg  mjpeg encoder, 4:2:0 and 4:2:2, from its test source, optimised
#           and standard tables (its 4:2:2 is luma 2x2 with chroma 1x2,
#           which the library refuses: seeds of that path)
#   Pillow  both samplings, optimised tables
# and, of some of each, the Motion-JPEG forms: DHT stripped (the standard
# tables implied) and an APP0 "AVI1" in front; of the small restart frames,
# a camera's ending: one restart marker more, right before the EOI. Pictures are smooth with a
# few edges at modest quality, so that the whole set stays near 300 KB.
# Run by hand after changing it, then commit the result; fuzz/make_seeds.sh
# adds the generated seeds on top of these at every fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
install_missing python3 python3-pil libjpeg-turbo-progs ffmpeg
out=fuzz/seeds/decode
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
rm -f "$out"/cjpeg-* "$out"/pil-* "$out"/ffmpeg-* "$out"/nodht-avi1-* "$out"/trailing-rst-*
mkdir -p "$out"

# Debian's Pillow belongs to its own interpreter.
/usr/bin/python3 - "$tmp" "$out" <<'PY'
import math, os, subprocess, sys
from PIL import Image
tmp, out = sys.argv[1], sys.argv[2]

def picture(w, h):
    px = bytearray()
    for y in range(h):
        for x in range(w):
            edge = 60 if (x // 97 + y // 61) % 7 == 0 else 0
            px += bytes((min(255, int(127 + 100 * math.sin(x / 41.0)) + edge),
                         int(127 + 100 * math.cos(y / 29.0)),
                         int(127 + 100 * math.sin((x + y) / 53.0))))
    return Image.frombytes("RGB", (w, h), bytes(px))

def segments(data):
    i = 2
    while i + 4 <= len(data) and data[i] == 0xFF:
        code, length = data[i + 1], (data[i + 2] << 8) | data[i + 3]
        yield i, code, length
        if code == 0xDA:
            return
        i += 2 + length

def motion_forms(name, data):
    segs = list(segments(data))
    if not segs or segs[-1][1] != 0xDA:
        return
    sos, _, sos_len = segs[-1]
    body = bytearray(data[:2])
    for start, code, length in segs:
        if code != 0xC4:
            body += data[start:start + 2 + length]
    body += data[sos + 2 + sos_len:]
    avi1 = b"\xff\xe0\x00\x10AVI1\x00" + bytes(9)
    open(os.path.join(out, "nodht-avi1-" + name), "wb").write(body[:2] + avi1 + body[2:])

def trailing_restart(name, data):
    # The restart number after the last one, then the EOI.
    last = max((data[k + 1] for k in range(len(data) - 1)
                if data[k] == 0xFF and 0xD0 <= data[k + 1] <= 0xD7), default=0xD7)
    marker = bytes((0xFF, 0xD0 + (last - 0xD0 + 1) % 8))
    open(os.path.join(out, "trailing-rst-" + name), "wb").write(data[:-2] + marker + data[-2:])

sizes = [(1, 1), (2, 2), (15, 9), (17, 17), (33, 31), (64, 48), (130, 66), (320, 240),
         (640, 360), (1920, 1080)]
for w, h in sizes:
    img = picture(w, h)
    ppm = os.path.join(tmp, "p.ppm")
    img.save(ppm)
    q = 10 if w * h > 300000 else 30 if w * h > 50000 else 75
    # cjpeg: both samplings; restarts every 2 MCUs, every row; optimised.
    for sample, tag in (("2x2", "420"), ("2x1", "422")):
        for extra, etag in (([], "std"), (["-restart", "2B"], "rst2"), (["-restart", "1", "-optimize"], "rows-opt")):
            if w * h > 300000 and (etag != "rst2" or tag != "420"):
                continue
            name = "cjpeg-%s-%dx%d-%s.jpg" % (tag, w, h, etag)
            subprocess.run(["cjpeg", "-baseline", "-quality", str(q), "-sample", sample + ",1x1,1x1",
                            *extra, "-outfile", os.path.join(out, name), ppm], check=True)
            if etag == "std" and w * h <= 300000:
                motion_forms(name, open(os.path.join(out, name), "rb").read())
            if etag == "rst2" and w * h <= 20000:
                trailing_restart(name, open(os.path.join(out, name), "rb").read())
    # Pillow: both samplings, optimised tables.
    if w * h <= 300000:
        for sub, tag in ((2, "420"), (1, "422")):
            img.save(os.path.join(out, "pil-%s-%dx%d.jpg" % (tag, w, h)), quality=q, subsampling=sub,
                     optimize=(w % 2 == 0))
# FFmpeg: its test source, both samplings; sizes down to 2x2 (its encoder
# refuses 1x1).
for w, h in ((2, 2), (16, 8), (48, 32), (352, 288), (1920, 1080)):
    for fmt, tag in (("yuvj420p", "420"), ("yuvj422p", "422")):
        if w * h > 300000 and tag == "422":
            continue
        qv = "31" if w * h > 300000 else "5"
        # Optimised tables (FFmpeg's default), and the standard ones, which
        # the DHT-stripped form keeps decodable.
        for huffman in ("optimal", "default"):
            if huffman == "default" and w * h > 300000:
                continue
            name = "ffmpeg-%s-%dx%d-%s.jpg" % (tag, w, h, huffman)
            subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                            "-i", "testsrc2=size=%dx%d:rate=1" % (w, h), "-frames:v", "1",
                            "-pix_fmt", fmt, "-q:v", qv, "-huffman", huffman,
                            os.path.join(out, name)], check=True)
            if huffman == "default":
                motion_forms(name, open(os.path.join(out, name), "rb").read())
PY
echo "corpus: $(ls "$out" | wc -l) frames, $(du -sk "$out" | cut -f1) KB in $out"
