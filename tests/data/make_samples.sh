#!/usr/bin/env bash
# Regenerates the small sample frames in this folder from a synthetic picture
# (no outside image involved). Needs python3 and cjpeg (libjpeg-turbo-progs).
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
python3 - "$tmp/pattern.ppm" <<'PY'
import math, sys
w, h = 100, 50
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
cjpeg -quality 85 -sample 2x2,1x1,1x1 -outfile sample_420.jpg "$tmp/pattern.ppm"
cjpeg -quality 85 -sample 2x1,1x1,1x1 -restart 2B -outfile sample_422_restart.jpg "$tmp/pattern.ppm"
cjpeg -quality 85 -sample 2x2,1x1,1x1 -optimize -outfile sample_420_optimized.jpg "$tmp/pattern.ppm"
