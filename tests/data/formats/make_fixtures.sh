#!/usr/bin/env bash
# Remakes the fixtures of tests/imaging/formats/formats_test.cpp: one small picture, coded in
# every format and variant we decode, by Debian's own tools, and the pictures each must decode
# to. Run it from anywhere; it writes into its own folder. The outputs are committed, so the
# tests need none of these tools:
#   apt-get install imagemagick libjpeg-turbo-progs python3
# Encoders change between versions, so a remade lossy fixture may differ in its bytes; the
# tests' bounds hold for any faithful encoder.
set -euo pipefail
cd "$(dirname "$0")"
convert=/usr/bin/convert # ImageMagick itself, whatever else is first on PATH

# source.ppm: 40 x 24, smooth in both directions and different along each, so that every turn
# and mirror changes it, and lossy coding keeps it within a few levels.
/usr/bin/python3 - <<'PY'
width, height = 40, 24
with open("source.ppm", "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (width, height))
    for y in range(height):
        for x in range(width):
            f.write(bytes((40 + 4 * x, 30 + 7 * y, 200 - 2 * x - 3 * y)))
PY

# stored-for-<n>.ppm: what a file tagged with orientation n stores so that, turned as the tag
# says, it shows source.ppm: every fixture, however it is stored, must come out upright as
# source.ppm.
"$convert" source.ppm -rotate -90 stored-for-6.ppm # 6 turns it back clockwise
"$convert" source.ppm -rotate 90 stored-for-8.ppm  # 8 turns it back counter-clockwise
"$convert" source.ppm -rotate 180 stored-for-3.ppm
"$convert" source.ppm -flop stored-for-2.ppm       # 2 mirrors it back
"$convert" source.ppm -transpose stored-for-5.ppm  # 5 is its own inverse

# The formats that were first: lossless, so they must give source.ppm exactly.
"$convert" source.ppm png24:png-rgb.png
"$convert" source.ppm bmp3:bmp-24.bmp
cjpeg -quality 95 -sample 1x1 source.ppm > jpeg-q95-444.jpg
