#!/usr/bin/env bash
# Remakes the fixtures of tests/colour/embedded_profiles_test.cpp: one small chart, tagged with
# a colour profile (or a broken one) in every format we read profiles from, by Debian's own
# tools: Little CMS's jpgicc and tificc, ImageMagick's -profile, webpmux -set icc. The profiles
# are those colord and ghostscript ship, and a Display P3 profile built here with Little CMS's
# API (display_p3.c). Run it from anywhere; it writes into its own folder. The outputs are
# committed, so the tests need none of these tools:
#   apt-get install imagemagick liblcms2-utils liblcms2-dev webp libtiff-tools colord-data \
#       ghostscript python3
# The tests compare each file's tile with Little CMS's own conversion of the same file's
# pixels, so a remade fixture whose bytes differ (another encoder, another date in a profile)
# passes alike.
set -euo pipefail
cd "$(dirname "$0")"
convert=/usr/bin/convert # ImageMagick itself, whatever else is first on PATH
colord=/usr/share/color/icc/colord
ghostscript=/usr/share/color/icc/ghostscript
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cc display_p3.c -o "$work/display_p3" -llcms2
"$work/display_p3" display-p3.icc

# chart.ppm: 64 x 48, three bands of 16 rows: a sweep of fully saturated hues; eight patches
# of 8 columns (the primaries and secondaries at full strength, orange, a skin tone); a grey
# ramp beside a dark ramp of deep red to deep blue. Saturated colours are where wide-gamut
# profiles differ most from sRGB; the bands are smooth along each row.
/usr/bin/python3 - <<'PY'
import colorsys
width, height = 64, 48
patches = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (0, 255, 255), (255, 0, 255), (255, 255, 0),
           (255, 128, 0), (220, 170, 140)]
with open("chart.ppm", "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (width, height))
    for y in range(height):
        for x in range(width):
            if y < 16:
                pixel = tuple(round(255 * c) for c in colorsys.hsv_to_rgb(x / width, 1.0, 1.0))
            elif y < 32:
                pixel = patches[x // 8]
            elif x < 32:
                pixel = (x * 8 + 4,) * 3
            else:
                t = (x - 32) / 31
                pixel = (round(120 * (1 - t)), 10, round(120 * t))
            f.write(bytes(pixel))
PY
"$convert" chart.ppm "$work/chart.tif"
cjpeg -quality 98 -sample 1x1 chart.ppm > "$work/chart.jpg"

# JPEG: jpgicc converts the sRGB chart into the profile's space and embeds the profile (-e).
# default_cmyk.icc (187 kB) is split over three APP2 segments; the CMYK file is written the way
# Adobe software writes it (Adobe marker, inverted inks).
jpgicc -q98 -e -o"$colord/AdobeRGB1998.icc" "$work/chart.jpg" jpeg-adobe-rgb.jpg
jpgicc -q98 -e -odisplay-p3.icc "$work/chart.jpg" jpeg-display-p3.jpg
jpgicc -q98 -e -o"$colord/sRGB.icc" "$work/chart.jpg" jpeg-srgb.jpg
jpgicc -q98 -e -o"$ghostscript/default_cmyk.icc" "$work/chart.jpg" jpeg-cmyk.jpg

# TIFF: tificc likewise; the CMYK page is plain (0 = no ink), 8 bits.
tificc -e -o"$colord/ProPhotoRGB.icc" "$work/chart.tif" tiff-prophoto.tif
tificc -e -o"$ghostscript/default_cmyk.icc" "$work/chart.tif" tiff-cmyk.tif

# PNG: ImageMagick converts from sRGB (the first -profile names what the chart is) into the
# second; the grey ramp is tagged with ghostscript's gamma-1.8 grey profile, unconverted.
"$convert" chart.ppm -profile "$colord/sRGB.icc" -profile "$colord/WideGamutRGB.icc" png24:png-wide-gamut.png
"$convert" chart.ppm -colorspace gray -profile "$ghostscript/sgray.icc" -define png:color-type=0 \
    -define png:bit-depth=8 png-grey-gamma-1.8.png

# WebP: lossless with the colours under the profile kept (-exact), the profile set by webpmux.
cwebp -quiet -lossless -exact chart.ppm -o "$work/chart.webp"
webpmux -set icc display-p3.icc "$work/chart.webp" -o webp-display-p3.webp
# A grey profile beside RGB pixels: ignored.
webpmux -set icc "$ghostscript/sgray.icc" "$work/chart.webp" -o webp-grey-profile.webp

# GIF: ImageMagick writes the profile as an ICCRGBG1 application extension; BMP as a V5
# header's embedded profile.
"$convert" chart.ppm -profile "$colord/ProPhotoRGB.icc" gif-prophoto.gif
"$convert" chart.ppm -profile "$colord/AdobeRGB1998.icc" bmp-adobe-rgb.bmp

# A damaged profile: Display P3's with its tag count made absurd, so that Little CMS refuses
# it, in an iCCP chunk that is otherwise whole (compressed as it should be, its CRC that of
# what it holds). ImageMagick will not write such a profile, so the chunk is written here.
"$convert" chart.ppm png24:"$work/chart.png"
/usr/bin/python3 - "$work/chart.png" png-damaged-profile.png <<'PY'
import struct, sys, zlib
profile = bytearray(open("display-p3.icc", "rb").read())
profile[128:132] = b"\xff\xff\xff\xff"
png = open(sys.argv[1], "rb").read()
body = b"Display P3\0\0" + zlib.compress(bytes(profile))
chunk = struct.pack(">I", len(body)) + b"iCCP" + body + struct.pack(">I", zlib.crc32(b"iCCP" + body))
ihdr_end = 8 + 8 + 13 + 4
open(sys.argv[2], "wb").write(png[:ihdr_end] + chunk + png[ihdr_end:])
PY

# profiles.tsv: each profile embedded above, by file name, with its size and CRC-32, so that
# the tests can tell that a decoder found the very profile embedded, without the profiles.
/usr/bin/python3 - "$colord" "$ghostscript" > profiles.tsv <<'PY'
import os, sys, zlib
colord, ghostscript = sys.argv[1:]
for path in [colord + "/AdobeRGB1998.icc", colord + "/ProPhotoRGB.icc", colord + "/WideGamutRGB.icc",
             colord + "/sRGB.icc", ghostscript + "/default_cmyk.icc", ghostscript + "/sgray.icc", "display-p3.icc"]:
    data = open(path, "rb").read()
    print("%s\t%d\t%08x" % (os.path.basename(path), len(data), zlib.crc32(data)))
PY

rm chart.ppm
