#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the seed corpora of the fuzz targets in OUT_DIR (default
# build/fuzz-seeds): the committed seeds in fuzz/seeds (fuzz/make_corpus.sh),
# the test fixtures in tests/data, and small frames encoded by cjpeg from a
# synthetic picture in each sampling (4:2:0, 4:2:2, and 4:2:2 as luma 2x2
# with chroma 1x2, FFmpeg's layout), with and without restart intervals,
# standard and optimised tables, and as Motion-JPEG frames (no DHT, APP0
# "AVI1").
# Needs python3 and cjpeg (libjpeg-turbo-progs).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/fuzz-seeds}
mkdir -p "$out/decode" "$out/extract" "$out/container"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cp fuzz/seeds/decode/* tests/data/*.jpg "$out/decode/"
[ -d fuzz/seeds/container ] && cp fuzz/seeds/container/* "$out/container/" 2>/dev/null || true
# Past crashers, so that every run replays them first: extract-* and
# container-* belong to those targets, the rest are frames.
for f in fuzz/regressions/*; do
  name=$(basename "$f")
  case $name in
    *.md) ;;
    extract-*) cp "$f" "$out/extract/" ;;
    container-*) cp "$f" "$out/container/" ;;
    *) cp "$f" "$out/decode/" ;;
  esac
done

n=0
for size in 16x8 16x16 40x24 100x50 130x66; do
  w=${size%x*}; h=${size#*x}
  python3 - "$tmp/p.ppm" "$w" "$h" <<'PY'
import math, sys
path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
px = bytearray()
for y in range(h):
    for x in range(w):
        px += bytes((int(127 + 120 * math.sin(x / 5.0)), int(127 + 120 * math.cos(y / 3.0)),
                     (x * 7 + y * 13) % 256))
with open(path, "wb") as f:
    f.write(b"P6 %d %d 255\n" % (w, h) + px)
PY
  for sample in 2x2,1x1,1x1 2x1,1x1,1x1 2x2,1x2,1x2; do
    for extra in "" "-restart 1B" "-restart 1" "-optimize" "-optimize -restart 3B"; do
      for q in 25 90; do
        n=$((n + 1))
        # shellcheck disable=SC2086
        cjpeg -baseline -quality $q -sample $sample $extra -outfile "$out/decode/gen$n.jpg" "$tmp/p.ppm"
      done
    done
  done
done

# Motion-JPEG forms and the extractor's input: the entropy-coded data after
# the first scan header, behind two bytes that pick the segment count.
python3 - "$out" <<'PY'
import os, sys
out = sys.argv[1]
def segments(data):
    i = 2
    while i + 4 <= len(data) and data[i] == 0xFF:
        code = data[i + 1]
        length = (data[i + 2] << 8) | data[i + 3]
        yield i, code, length
        if code == 0xDA:
            return
        i += 2 + length
for name in sorted(os.listdir(os.path.join(out, "decode"))):
    data = open(os.path.join(out, "decode", name), "rb").read()
    segs = list(segments(data))
    if not segs or segs[-1][1] != 0xDA:
        continue
    sos, _, sos_len = segs[-1]
    entropy = data[sos + 2 + sos_len:]
    dri = [s for s in segs if s[1] == 0xDD]
    count = 1
    if dri:
        # Restart markers in the data, plus one.
        count = 1 + sum(1 for k in range(len(entropy) - 1)
                        if entropy[k] == 0xFF and 0xD0 <= entropy[k + 1] <= 0xD7)
    hdr = bytes((count & 0xFF, 0x80 | (count >> 8) if count > 255 else 0))
    open(os.path.join(out, "extract", name + ".bin"), "wb").write(hdr + entropy)
    if name.startswith("gen"):
        # Without DHT (Annex K tables implied), and marked AVI1.
        body = bytearray(data[:2])
        for start, code, length in segs:
            if code != 0xC4:
                body += data[start:start + 2 + length]
        body += entropy
        open(os.path.join(out, "decode", "nodht-" + name), "wb").write(body)
        avi1 = b"\xff\xe0\x00\x10AVI1\x00" + bytes(9)
        open(os.path.join(out, "decode", "avi1-" + name), "wb").write(data[:2] + avi1 + data[2:])
        if dri and data[-2:] == b"\xff\xd9":
            # A camera's ending: one restart marker more, right before the EOI.
            rst = bytes((0xFF, 0xD0 + (count - 1) % 8))
            open(os.path.join(out, "decode", "trailing-rst-" + name), "wb").write(
                data[:-2] + rst + data[-2:])
PY
# Containers for the tool's readers: AVI files (plain, with a LIST rec, an
# odd-sized chunk, an empty chunk, an OpenDML AVIX part) and concatenated
# JPEG streams with bytes between the frames.
python3 - "$out" <<'PY'
import os, struct, sys
out = sys.argv[1]
dec = os.path.join(out, "decode")
frames = [open(os.path.join(dec, n), "rb").read() for n in sorted(os.listdir(dec))
          if n.startswith("gen")][:40:5]
def chunk(fourcc, payload):
    pad = b"\0" if len(payload) % 2 else b""
    return fourcc + struct.pack("<I", len(payload)) + payload + pad
def lst(kind, body):
    return chunk(b"LIST", kind + body)
def avi(parts, rec=False, odml=False, indexes=(0, 0)):
    """indexes: the offsets idx1 counts from, and for odml the super index
    (indx) and standard indexes (ix00) to write, as found by a first pass."""
    avih = struct.pack("<14I", 40000, 0, 0, 0x10, len(parts), 0, 1, 0, 16, 16, 0, 0, 0, 0)
    strh = b"vids" + b"MJPG" + struct.pack("<10I", 0, 0, 0, 1, 25, 0, len(parts), 0, 0, 0)
    strf = struct.pack("<IiiHHI5I", 40, 16, 16, 1, 24, 0x47504A4D, 0, 0, 0, 0, 0)
    ix_at, data_at = indexes
    strl = chunk(b"strh", strh) + chunk(b"strf", strf)
    if odml:
        indx = struct.pack("<HBBI4s3I", 4, 0, 0, 2, b"00dc", 0, 0, 0)
        for k in range(2):
            indx += struct.pack("<QII", ix_at[k] if ix_at else 0, 32 + 8 * len(parts), len(parts))
        strl += chunk(b"indx", indx)
    hdrl = chunk(b"avih", avih) + lst(b"strl", strl)
    if odml:
        hdrl += lst(b"odml", chunk(b"dmlh", struct.pack("<I", 2 * len(parts))))
    def ix00(k):
        at = data_at[k * len(parts):(k + 1) * len(parts)] if data_at else [0] * len(parts)
        return chunk(b"ix00", struct.pack("<HBBI4sQI", 2, 0, 1, len(parts), b"00dc", 0, 0) +
                     b"".join(struct.pack("<II", a, len(f)) for a, f in zip(at, parts)))
    movi = b"".join(chunk(b"00dc", f) for f in parts) + chunk(b"01wb", b"\1\2\3")
    # idx1 counts from the movi list's type field.
    offsets, at = [], 4 + (12 if rec else 0)
    for f in parts:
        offsets.append(at)
        at += 8 + len(f) + len(f) % 2
    if rec:
        movi = lst(b"rec ", movi)
    if odml:
        movi += ix00(0)
    idx = b"".join(b"00dc" + struct.pack("<III", 0x10, o, len(f)) for o, f in zip(offsets, parts))
    data = chunk(b"RIFF", b"AVI " + lst(b"hdrl", hdrl) + lst(b"movi", movi) + chunk(b"idx1", idx))
    if odml:
        data += chunk(b"RIFF", b"AVIX" + lst(b"movi", b"".join(chunk(b"00dc", f) for f in parts) + ix00(1)))
        if not ix_at:
            # Second pass: the indexes' offsets, absolute, now that they are known.
            found, pos = [], 0
            for f in parts + parts:
                pos = data.index(b"00dc" + struct.pack("<I", len(f)) + f, pos) + 8
                found.append(pos)
            ix = [data.index(b"ix00"), data.index(b"ix00", data.index(b"ix00") + 4)]
            return avi(parts, rec, odml, (ix, found))
    return data
c = os.path.join(out, "container")
open(os.path.join(c, "plain.avi"), "wb").write(avi(frames[:3]))
open(os.path.join(c, "rec.avi"), "wb").write(avi(frames[3:5], rec=True))
open(os.path.join(c, "odd_empty.avi"), "wb").write(avi([frames[0] + b"\0", b"", frames[1]]))
open(os.path.join(c, "opendml.avi"), "wb").write(avi(frames[5:7], odml=True))
open(os.path.join(c, "stream.mjpeg"), "wb").write(b"".join(frames[:4]))
open(os.path.join(c, "stream_junk.mjpeg"), "wb").write(
    b"junk" + frames[0] + b"\0\0\xff" + frames[1][:-2] + frames[2])
# Matroska with laced blocks (Xiph, EBML, fixed) of the video track and of
# an audio track, in a cluster of unknown size.
def el(eid, body, unknown=False):
    eid = eid.to_bytes((eid.bit_length() + 7) // 8, "big")
    return eid + (b"\x01\xff\xff\xff\xff\xff\xff\xff" if unknown else b"\x01" + len(body).to_bytes(7, "big")) + body
def block(track, parts, lacing):
    b = bytes((0x80 | track, 0, 0, 0x80 | (lacing << 1)))
    if lacing:
        b += bytes((len(parts) - 1,))
        for k, f in enumerate(parts[:-1]):
            if lacing == 1:
                b += b"\xff" * (len(f) // 255) + bytes((len(f) % 255,))
            elif lacing == 3:
                v = len(f) if k == 0 else len(f) - len(parts[k - 1]) + 8191
                b += bytes((0x40 | (v >> 8), v & 0xFF))
    return el(0xA3, b + b"".join(parts))
def entry(number, kind, codec):
    return el(0xAE, el(0xD7, bytes((number,))) + el(0x83, bytes((kind,))) + el(0x86, codec) +
              el(0x23E383, (100000000).to_bytes(4, "big")))
pcm = (b"\xff\xd8\xff\xe0" * 40)
laced = (el(0x1A45DFA3, el(0x4282, b"matroska")) +
         el(0x18538067, el(0x1654AE6B, entry(1, 1, b"V_MJPEG") + entry(2, 2, b"A_PCM/INT/LIT")) +
            el(0x1F43B675, el(0xE7, b"\0") + block(1, frames[:2], 1) + block(2, [pcm, pcm], 2) +
               block(1, frames[2:5], 3) + block(2, [pcm[:50], pcm[:90]], 1) +
               block(1, [frames[5], frames[5]], 2), unknown=True), unknown=True))
open(os.path.join(c, "laced.mkv"), "wb").write(laced)
PY
# QuickTime, MP4 (moov after and before the media data) and Matroska files,
# Motion-JPEG and not, where FFmpeg is installed.
if command -v ffmpeg >/dev/null; then
  while read -r name args; do
    # shellcheck disable=SC2086
    ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=32x16:rate=10 -frames:v 2 \
      -pix_fmt yuvj420p $args "$out/container/$name"
  done <<'LIST'
mjpeg.mov -c:v mjpeg
mjpeg.mp4 -c:v mjpeg
mjpeg_faststart.mp4 -c:v mjpeg -movflags +faststart
mjpeg.mkv -c:v mjpeg
mpeg4.mp4 -c:v mpeg4
mpeg4.mkv -c:v mpeg4
LIST
  # Audio whose samples can read FF D8 FF, an attachment, cover art, and
  # movie fragments: only the video track's frames are frames.
  cover="$tmp/cover.jpg"
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=16x16 -frames:v 1 "$cover"
  while read -r name args; do
    args=${args//COVER/$cover}
    # shellcheck disable=SC2086
    ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=32x16:rate=10 \
      $args -pix_fmt yuvj420p -c:v mjpeg "$out/container/$name"
  done <<'LIST'
audio.mkv -f lavfi -i anoisesrc=r=4000:a=1 -t 0.2 -c:a pcm_s16le -ac 2
audio.mov -f lavfi -i anoisesrc=r=4000:a=1 -t 0.2 -c:a pcm_s16le -ac 2
attachment.mkv -t 0.2 -attach COVER -metadata:s:t mimetype=image/jpeg
cover.mp4 -i COVER -map 0:v -map 1:v -t 0.2 -c:v:1 copy -disposition:v:1 attached_pic
fragments.mp4 -t 0.3 -movflags frag_keyframe+empty_moov
fragments_audio.mov -f lavfi -i anoisesrc=r=4000:a=1 -t 0.2 -c:a pcm_s16le -movflags frag_keyframe+empty_moov
LIST
  # Interlaced capture and a camera's image file, from FFmpeg's frames: an
  # AVI of 32x32 frames whose chunks hold two fields of 16 lines (the second
  # chunk's marked AVI1 and padded between them), and an MPO (an APP2 "MPF"
  # index, the picture, then a second image after it). fuzz/seeds/container
  # holds these two as made here.
  for k in 0 1; do
    ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=32x16" -vf "hflip=enable=eq($k\,1)" \
      -frames:v 1 -pix_fmt yuvj420p -huffman default -f mjpeg "$tmp/field$k.jpg"
  done
  python3 - "$tmp" "$out/container" <<'PY'
import os, struct, sys
tmp, out = sys.argv[1], sys.argv[2]
f = [open(os.path.join(tmp, "field%d.jpg" % k), "rb").read() for k in (0, 1)]
def chunk(fourcc, payload):
    return fourcc + struct.pack("<I", len(payload)) + payload + b"\0" * (len(payload) % 2)
def lst(kind, body):
    return chunk(b"LIST", kind + body)
def avi1(j, polarity):
    return j[:2] + b"\xff\xe0\x00\x10AVI1" + bytes((polarity,)) + bytes(9) + j[2:]
packets = [f[0] + f[1], avi1(f[0], 1) + b"\0" * 6 + avi1(f[1], 0)]
avih = struct.pack("<14I", 40000, 0, 0, 0x10, 2, 0, 1, 0, 32, 32, 0, 0, 0, 0)
strh = b"vidsMJPG" + struct.pack("<10I", 0, 0, 0, 1, 25, 0, 2, 0, 0, 0)
strf = struct.pack("<IiiHHI5I", 40, 32, 32, 1, 24, 0x47504A4D, 0, 0, 0, 0, 0)
hdrl = lst(b"hdrl", chunk(b"avih", avih) + lst(b"strl", chunk(b"strh", strh) + chunk(b"strf", strf)))
movi = lst(b"movi", b"".join(chunk(b"00dc", p) for p in packets))
open(os.path.join(out, "two_fields.avi"), "wb").write(chunk(b"RIFF", b"AVI " + hdrl + movi))
mpf = b"MPF\0" + b"II*\0" + struct.pack("<IH", 8, 0)
app2 = b"\xff\xe2" + struct.pack(">H", len(mpf) + 2) + mpf
open(os.path.join(out, "camera.mpo"), "wb").write(f[0][:2] + app2 + f[0][2:] + f[1])
PY
fi
echo "seeds: $(ls "$out/decode" | wc -l) decode, $(ls "$out/extract" | wc -l) extract," \
     "$(ls "$out/container" | wc -l) container in $out"
