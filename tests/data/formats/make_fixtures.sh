#!/usr/bin/env bash
# Remakes the fixtures of tests/formats/formats_test.cpp: one small picture, coded in
# every format and variant we decode, by Debian's own tools, and the pictures each must decode
# to. Run it from anywhere; it writes into its own folder. The outputs are committed, so the
# tests need none of these tools:
#   apt-get install imagemagick libjpeg-turbo-progs python3 webp giflib-tools libtiff-tools \
#       libheif-examples libavif-bin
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

# WebP (cwebp, img2webp, webpmux from the webp package). Intermediate files go to a folder of
# their own, removed at the end.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# EXIF blocks (a TIFF header and IFD0 of one entry, as WebP's EXIF chunk holds them) and an
# XMP packet, for the orientation fixtures.
/usr/bin/python3 - "$work" <<'PY'
import struct, sys
work = sys.argv[1]
def exif(tag, value):
    ifd = struct.pack("<H", 1) + struct.pack("<HHIHH", tag, 3, 1, value, 0) + struct.pack("<I", 0)
    return b"II*\x00" + struct.pack("<I", 8) + ifd
open(f"{work}/exif-6.bin", "wb").write(exif(274, 6))
open(f"{work}/exif-3.bin", "wb").write(exif(274, 3))
open(f"{work}/exif-no-orientation.bin", "wb").write(exif(296, 2))  # ResolutionUnit only
for n in (2, 8):
    open(f"{work}/xmp-{n}.xml", "w").write(
        '<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?>\n'
        '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
        f'<rdf:Description rdf:about="" xmlns:tiff="http://ns.adobe.com/tiff/1.0/" tiff:Orientation="{n}"/>'
        '</rdf:RDF></x:xmpmeta>\n<?xpacket end="w"?>')
PY
cwebp -quiet -lossless source.ppm -o webp-lossless.webp
cwebp -quiet -q 95 source.ppm -o webp-lossy-q95.webp
# The left half transparent; -exact keeps the colours stored under it, which must show.
"$convert" source.ppm \( -size 40x24 xc:white -fill black -draw "rectangle 0,0 19,23" \) \
    -alpha off -compose CopyOpacity -composite PNG32:"$work/alpha.png"
cwebp -quiet -lossless -exact "$work/alpha.png" -o webp-lossless-alpha.webp
cwebp -quiet -q 95 -exact -alpha_q 100 "$work/alpha.png" -o webp-lossy-alpha.webp
# Orientation: EXIF; XMP alone; EXIF over XMP; XMP where EXIF has no Orientation tag.
cwebp -quiet -lossless stored-for-6.ppm -o "$work/6.webp"
webpmux -set exif "$work/exif-6.bin" "$work/6.webp" -o webp-exif-6.webp
cwebp -quiet -lossless stored-for-8.ppm -o "$work/8.webp"
webpmux -set xmp "$work/xmp-8.xml" "$work/8.webp" -o webp-xmp-8.webp
cwebp -quiet -lossless stored-for-3.ppm -o "$work/3.webp"
webpmux -set exif "$work/exif-3.bin" "$work/3.webp" -o "$work/3-exif.webp"
webpmux -set xmp "$work/xmp-8.xml" "$work/3-exif.webp" -o webp-exif-3-xmp-8.webp
cwebp -quiet -lossless stored-for-2.ppm -o "$work/2.webp"
webpmux -set exif "$work/exif-no-orientation.bin" "$work/2.webp" -o "$work/2-exif.webp"
webpmux -set xmp "$work/xmp-2.xml" "$work/2-exif.webp" -o webp-exif-without-orientation-xmp-2.webp
# Animations: the first frame is the picture. In the second, that frame is the 20 x 12 middle
# of it at (10, 6) on a 40 x 24 canvas, black around it (webp-first-frame.ppm).
img2webp -loop 0 -lossless source.ppm -d 100 stored-for-3.ppm -o webp-animated.webp
"$convert" source.ppm -crop 20x12+10+6 +repage "$work/middle.ppm"
cwebp -quiet -lossless "$work/middle.ppm" -o "$work/middle.webp"
webpmux -frame "$work/middle.webp" +100+10+6 -frame webp-lossless.webp +100+0+0 -loop 0 -o webp-animated-offset.webp
"$convert" -size 40x24 xc:black "$work/middle.ppm" -geometry +10+6 -composite -depth 8 webp-first-frame.ppm

# GIF (gifbuild from giflib-tools, from text that lists every colour and pixel). A GIF holds
# at most 256 colours: gif-source.ppm is source.ppm sampled at every second pixel each way
# (240 colours), which the GIFs hold exactly. Index 0 is the colour of the top-left pixels,
# marked transparent in gif-still.gif: they must show that colour. In
# gif-small-first-frame.gif the first image is the 20 x 12 middle of the picture at (10, 6)
# on a 40 x 24 screen, with transparent index 250 (magenta, used by no pixel): the rest of
# the screen shows that colour (gif-first-frame.ppm).
/usr/bin/python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
width, height = 40, 24
def source(x, y):
    return (40 + 4 * x, 30 + 7 * y, 200 - 2 * x - 3 * y)
picture = [[source(x - x % 2, y - y % 2) for x in range(width)] for y in range(height)]
palette = []
for row in picture:
    for colour in row:
        if colour not in palette:
            palette.append(colour)
assert len(palette) <= 250
palette += [(0, 0, 0)] * (250 - len(palette)) + [(255, 0, 255)] + [(0, 0, 0)] * 5
index = {colour: i for i, colour in reversed(list(enumerate(palette)))}

def ppm(path, rows):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (len(rows[0]), len(rows)))
        for row in rows:
            for colour in row:
                f.write(bytes(colour))
ppm("gif-source.ppm", picture)
middle = [row[10:30] for row in picture[6:18]]
first = [[(255, 0, 255)] * width for _ in range(height)]
for y in range(12):
    first[6 + y][10:30] = middle[y]
ppm("gif-first-frame.ppm", first)

def colour_map(keyword):
    return f"{keyword} map\n" + "".join("\trgb %d %d %d\n" % c for c in palette) + "end\n"
def image(rows, left=0, top=0, interlaced=False, local_map=False):
    text = f"image\nimage left {left}\nimage top {top}\n"
    if interlaced:
        text += "image interlaced\n"
    if local_map:
        text += colour_map("image")
    text += f"image bits {len(rows[0])} by {len(rows)} hex\n"
    return text + "".join("".join("%02x" % index[c] for c in row) + "\n" for row in rows)
def control(transparent=-1, delay=0):
    return f"graphics control\n\tdisposal mode 0\n\tuser input flag off\n\tdelay {delay}\n\ttransparent index {transparent}\nend\n"
screen = f"screen width {width}\nscreen height {height}\nscreen colors 256\nscreen background 0\n"
specs = {
    "still": screen + colour_map("screen") + control(transparent=0) + image(picture),
    "interlaced": screen + image(picture, interlaced=True, local_map=True),
    "animated": screen + colour_map("screen") + "netscape loop 0\n" + control(delay=50) + image(picture)
        + control(delay=50) + image(picture[::-1]),
    "small-first-frame": screen + colour_map("screen") + "netscape loop 0\n" + control(transparent=250, delay=50)
        + image(middle, left=10, top=6) + control(delay=50) + image(picture),
}
for name, text in specs.items():
    open(f"{work}/{name}.txt", "w").write(text)
PY
for gif in still interlaced animated small-first-frame; do
    gifbuild "$work/$gif.txt" > "gif-$gif.gif"
done

# TIFF (ImageMagick and tiffcp from libtiff-tools). Lossless ones must give their source
# exactly: LZW; 16-bit samples with Deflate and a predictor (8-bit values widened to 16 bits
# must narrow back to themselves); a palette (gif-source.ppm's 240 colours); strips turned into
# 16 x 16 tiles (partial ones at the right and bottom) and into separate planes; alpha,
# unassociated, over the colours it must not change; two pages, the first of which is the
# picture; stored turned, with the Orientation tag that turns it back. Lossy or converted
# ones within a bound: JPEG-compressed YCbCr; CMYK; CIE L*a*b* (libtiff's RGBA reader).
"$convert" source.ppm -compress LZW tiff-rgb-lzw.tif
"$convert" source.ppm -depth 16 -compress Zip -define tiff:predictor=2 tiff-rgb16-deflate.tif
"$convert" gif-source.ppm -type Palette -compress LZW tiff-palette.tif
tiffcp -c lzw -t -w 16 -l 16 tiff-rgb-lzw.tif tiff-tiled.tif
tiffcp -c zip -p separate tiff-rgb-lzw.tif tiff-planar.tif
"$convert" "$work/alpha.png" -alpha on -define tiff:alpha=unassociated -compress LZW tiff-alpha.tif
"$convert" source.ppm stored-for-3.ppm -compress LZW tiff-two-pages.tif
"$convert" stored-for-6.ppm -orient right-top -compress LZW tiff-orientation-6.tif
"$convert" stored-for-8.ppm -orient left-bottom -compress LZW tiff-orientation-8.tif
tiffcp -c lzw -t -w 16 -l 16 tiff-orientation-8.tif "$work/8-tiled.tif" && mv "$work/8-tiled.tif" tiff-orientation-8.tif
tiffcp -c jpeg:95 -r 16 tiff-rgb-lzw.tif tiff-jpeg-ycbcr.tif
"$convert" source.ppm -colorspace CMYK -compress LZW tiff-cmyk.tif
"$convert" source.ppm -colorspace Lab -compress LZW tiff-lab.tif
# HEIF (heif-enc from libheif-examples, x265) and AVIF (avifenc from libavif-bin, aom). The
# encoders read PNG.
"$convert" source.ppm png24:"$work/source.png"
# HEIC: "lossless" in RGB without chroma subsampling, and quality 95 at 4:4:4; both come back
# within a level or two (libheif's decoder converts them through YCbCr), and with alpha (the
# left half transparent, as for WebP) its colours under the transparent pixels.
heif-enc -L -p chroma=444 --matrix_coefficients=0 "$work/source.png" -o heic-lossless.heic >/dev/null
heif-enc -q 95 -p chroma=444 "$work/source.png" -o heic-q95-444.heic >/dev/null
heif-enc -L -p chroma=444 --matrix_coefficients=0 "$work/alpha.png" -o heic-lossless-alpha.heic >/dev/null
# AVIF lossless (RGB stored as it is) comes back exactly, also with alpha.
avifenc --lossless "$work/source.png" avif-lossless.avif >/dev/null
avifenc --lossless "$work/alpha.png" avif-lossless-alpha.avif >/dev/null
# 10 bits: every sample of source.ppm made 4 v + 3 (from 16-bit samples that avifenc scales to
# exactly that), which comes to 8 bits as (4 v + 3) * 255 / 1023 rounded (avif-10bit.ppm): one
# level above v wherever v < 85, where dropping the two low bits would give v.
/usr/bin/python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
header = b"P6\n40 24\n255\n"
source = open("source.ppm", "rb").read()
assert source.startswith(header)
samples = source[len(header):]
deep = bytearray()
rounded = bytearray()
for v in samples:
    t = 4 * v + 3
    deep += ((t * 65535 + 511) // 1023).to_bytes(2, "big")
    rounded.append((t * 255 + 511) // 1023)
open(f"{work}/source-10bit.ppm", "wb").write(b"P6\n40 24\n65535\n" + deep)
open("avif-10bit.ppm", "wb").write(header + rounded)
PY
"$convert" "$work/source-10bit.ppm" -depth 16 png48:"$work/source-10bit.png"
avifenc --lossless -d 10 "$work/source-10bit.png" avif-10bit.avif >/dev/null 2>&1
# Monochrome (4:0:0, quantizer 0: a grey picture's luma is its grey exactly): grey RGB.
"$convert" source.ppm -colorspace gray -depth 8 grey-source.ppm
"$convert" grey-source.ppm -type grayscale png:"$work/grey.png"
avifenc -y 400 --min 0 --max 0 "$work/grey.png" avif-grey.avif >/dev/null
# The container's transformations: stored-for-<n>.ppm with the irot (anti-clockwise quarter
# turns) and imir (1: left to right) that turn it upright; a crop (clap) of the middle of a
# larger picture.
for n in 6 8 2 5; do
    "$convert" stored-for-$n.ppm png24:"$work/stored-for-$n.png"
done
avifenc --lossless --irot 3 "$work/stored-for-6.png" avif-irot-3.avif >/dev/null
avifenc --lossless --irot 1 "$work/stored-for-8.png" avif-irot-1.avif >/dev/null
avifenc --lossless --imir 1 "$work/stored-for-2.png" avif-imir-1.avif >/dev/null
avifenc --lossless --irot 1 --imir 0 "$work/stored-for-5.png" avif-irot-1-imir-0.avif >/dev/null
"$convert" -size 48x32 xc:red source.ppm -geometry +4+4 -composite png24:"$work/framed.png"
avifenc --lossless --crop 4,4,40,24 "$work/framed.png" avif-clap.avif >/dev/null
# EXIF orientation 6: on an upright picture whose container does not turn it (irot 0), which
# must stay as it is; and on stored-for-6, where avifenc writes the irot that the EXIF block
# asks for, which must be turned once, not twice.
avifenc --lossless --exif "$work/exif-6.bin" --irot 0 "$work/source.png" avif-exif-6-unturned.avif >/dev/null
avifenc --lossless --exif "$work/exif-6.bin" "$work/stored-for-6.png" avif-exif-6-irot.avif >/dev/null
# edit_heif EDIT IN OUT: edits the boxes of a HEIF or AVIF file in place of their bytes (no box
# changes its size), to make fixtures that encoders do not write (ISO/IEC 14496-12 boxes,
# ISO/IEC 23008-12 ipma):
#   transforms-first   the primary item's ipma entry lists its transformative properties (irot,
#                      imir, clap) before the others, its ispe among them
#   dangling-alpha     every auxl reference points at an item that does not exist
edit_heif() {
    /usr/bin/python3 - "$@" <<'PY'
import struct
import sys

TRANSFORMS = (b'irot', b'imir', b'clap')


def children(data, start, end):
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack_from('>I4s', data, at)
        header = 8
        if size == 1:
            size = struct.unpack_from('>Q', data, at + 8)[0]
            header = 16
        elif size == 0:
            size = end - at
        yield kind, at + header, at + size
        at += size


def child(data, start, end, kind):
    return next((b, e) for k, b, e in children(data, start, end) if k == kind)


def meta_of(data):
    b, e = child(data, 0, len(data), b'meta')
    return b + 4, e  # past meta's version and flags


def primary_of(data, meta):
    b, _ = child(data, *meta, b'pitm')
    return struct.unpack_from('>H' if data[b] == 0 else '>I', data, b + 4)[0]


def transforms_first(data):
    meta = meta_of(data)
    primary = primary_of(data, meta)
    iprp = child(data, *meta, b'iprp')
    properties = [k for k, _, _ in children(data, *child(data, *iprp, b'ipco'))]
    b, _ = child(data, *iprp, b'ipma')
    version, flags = data[b], int.from_bytes(data[b + 1:b + 4], 'big')
    wide = flags & 1
    at = b + 4
    (entries,) = struct.unpack_from('>I', data, at)
    at += 4
    for _ in range(entries):
        item = struct.unpack_from('>H' if version < 1 else '>I', data, at)[0]
        at += 2 if version < 1 else 4
        count = data[at]
        at += 1
        width = 2 if wide else 1
        raw = [bytes(data[at + i * width:at + (i + 1) * width]) for i in range(count)]
        if item == primary:
            index = lambda a: (int.from_bytes(a, 'big') & (0x7fff if wide else 0x7f)) - 1
            first = [a for a in raw if properties[index(a)] in TRANSFORMS]
            rest = [a for a in raw if properties[index(a)] not in TRANSFORMS]
            assert first, 'the primary item has no transformative property'
            data[at:at + count * width] = b''.join(first + rest)
        at += count * width


def dangling_alpha(data):
    meta = meta_of(data)
    b, e = child(data, *meta, b'iref')
    version = data[b]
    found = False
    for kind, start, end in children(data, b + 4, e):
        if kind == b'auxl':
            at = start + (2 if version == 0 else 4) + 2  # from_item_ID, reference_count
            struct.pack_into('>H' if version == 0 else '>I', data, at, 999)
            found = True
    assert found, 'no auxl reference'


def main():
    edit, source, target = sys.argv[1:4]
    data = bytearray(open(source, 'rb').read())
    {'transforms-first': transforms_first, 'dangling-alpha': dangling_alpha}[edit](data)
    open(target, 'wb').write(data)


main()
PY
}
# What libheif 1.15 alone gets wrong: the transformations listed before the size in the
# primary's ipma entry (libheif then states the size unturned and uncropped), made from an
# avifenc file by edit_heif (above): stored-for-6 framed by 4 red pixels, cropped back and turned;
# a grey picture in limited range (black 16, white 235), which libheif copies unexpanded; and
# alpha items that point at an item that does not exist, for which libheif refuses the file
# whole though its colour picture is intact.
"$convert" -size 32x48 xc:red stored-for-6.ppm -geometry +4+4 -composite png24:"$work/framed-6.png"
avifenc --lossless --crop 4,4,24,40 --irot 3 "$work/framed-6.png" "$work/clap-irot-3.avif" >/dev/null
edit_heif transforms-first "$work/clap-irot-3.avif" avif-transforms-before-size.avif
avifenc -y 400 -r limited --min 0 --max 0 "$work/grey.png" avif-grey-limited.avif >/dev/null 2>&1
avifenc -d 10 -y 400 -r limited --min 0 --max 0 "$work/grey.png" avif-grey-10bit-limited.avif >/dev/null 2>&1
edit_heif dangling-alpha avif-lossless-alpha.avif avif-dangling-alpha.avif
edit_heif dangling-alpha heic-lossless-alpha.heic heic-dangling-alpha.heic
# Colour as the container states it: an ICC profile (colr 'prof', Adobe RGB from colord-data)
# in an AVIF and in a HEIC (heif-enc takes the PNG's iCCP), and code points (colr 'nclx') of
# Display P3's primaries with the sRGB transfer in an AVIF.
adobe=/usr/share/color/icc/colord/AdobeRGB1998.icc
avifenc --lossless --icc "$adobe" "$work/source.png" avif-icc.avif >/dev/null
"$convert" "$work/source.png" -profile "$adobe" png24:"$work/tagged.png"
heif-enc -q 95 -p chroma=444 "$work/tagged.png" -o heic-icc.heic >/dev/null
avifenc --lossless --cicp 12/13/0 "$work/source.png" avif-nclx-p3.avif >/dev/null 2>&1
