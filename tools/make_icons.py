#!/usr/bin/env python3
"""Draws nijiori's icon and writes every form of it that the program and the desktop use.

    python3 tools/make_icons.py            # (re)write the generated files
    python3 tools/make_icons.py --check    # fail if a committed file differs from what we draw

The icon is a handful of photo tiles and shards scattered on a transparent ground, in slate
grey-blue, coral red, sky blue and yellow. One list of convex polygons with gradients
(SHAPES, in a 16 by 16 design space) is the drawing, and PIXELS_16 is the same drawing fitted
to the 16 px grid by hand. From them come

  * the 16x16 window icon, a GIF89a with a 128-entry global colour table whose index 0 is
    transparent, stored as base64 in src/app/icon_data.cpp (Tk's photo image reads it),
  * hicolor PNGs at 16, 32, 48, 128 and 256 pixels (the 16 px one has exactly the window
    icon's pixels, the others are the polygons anti-aliased), and
  * a scalable SVG of the same polygons and gradients.

Only the standard library is used, so the build never needs Python; the outputs are
committed. Everything written is deterministic, which is what --check relies on.
"""

import argparse
import base64
import math
import os
import struct
import sys
import tempfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DESIGN = 16.0
PNG_SIZES = (16, 32, 48, 128, 256)
SHADOW_MIN_SIZE = 48  # below this the drop shadow only muddies the edges

# Palette: (light, dark) ends of each colour's gradient. The light end is at the shape's
# top-left corner, as if lit from the upper left.
SLATE = ((0x8A, 0x9C, 0xB8), (0x45, 0x55, 0x6E))
CORAL = ((0xFF, 0x9A, 0x84), (0xD9, 0x45, 0x3C))
SKY = ((0x9A, 0xDC, 0xFF), (0x2E, 0x8F, 0xD6))
YELLOW = ((0xFF, 0xE7, 0x8A), (0xE8, 0xA8, 0x1E))


def tile_corners(cx, cy, w, h, degrees):
    """Corners of a w by h rectangle centred on (cx, cy), turned clockwise by degrees."""
    a = math.radians(degrees)
    c, s = math.cos(a), math.sin(a)
    corners = ((-w / 2, -h / 2), (w / 2, -h / 2), (w / 2, h / 2), (-w / 2, h / 2))
    return [(round(cx + x * c - y * s, 3), round(cy + x * s + y * c, 3)) for x, y in corners]


def tile(cx, cy, w, h, degrees):
    return ("tile", (cx, cy, w, h, degrees))


def shard(*points):
    return ("shard", points)


# Back to front. The rectangles are the photos, the triangles the shards between them.
SHAPES = [
    (tile(5.0, 5.4, 7.2, 5.8, -10), SLATE),
    (tile(11.2, 4.4, 5.4, 4.4, 12), CORAL),
    (tile(4.6, 11.6, 5.0, 4.8, 14), YELLOW),
    (tile(10.3, 11.0, 6.4, 5.0, -6), SKY),
    (shard((0.5, 0.6), (2.9, 0.9), (1.3, 2.6)), CORAL),
    (shard((8.2, 0.4), (10.4, 1.0), (8.6, 2.2)), YELLOW),
    (shard((14.0, 7.6), (15.6, 8.0), (14.9, 9.7)), YELLOW),
    (shard((0.4, 8.4), (2.4, 8.8), (1.0, 10.4)), SKY),
    (shard((11.2, 14.2), (13.0, 15.6), (10.5, 15.6)), CORAL),
    (shard((14.9, 13.5), (15.6, 15.4), (13.2, 15.4)), SLATE),
]

# The same drawing fitted to the 16 px grid by hand: a turned rectangle that small comes out
# of any rasteriser with stray corner pixels, so each photo here keeps one clean step per
# edge. Letters name the shapes above in order (A to J); each pixel takes its shape's
# gradient colour at the pixel's centre.
PIXELS_16 = [
    ".EE.....FF......",
    ".E......F.......",
    "....AAAA.BBB....",
    ".AAAAAAA.BBBBBB.",
    ".AAAAAAA.BBBBBB.",
    ".AAAAAAA.BBBBBB.",
    ".AAAAAAA....BBB.",
    ".AAAA...........",
    "..............GG",
    "HH........DDDD.G",
    "H......DDDDDDD..",
    ".CCC...DDDDDDD..",
    ".CCCCC.DDDDDDD..",
    ".CCCCC.DDDDDDD..",
    ".CCCCC.DDDD....J",
    "...CCC.....II.JJ",
]


def polygons():
    """The drawing as (points, colours) pairs."""
    result = []
    for (kind, geometry), colours in SHAPES:
        if kind == "tile":
            cx, cy, w, h, degrees = geometry
            result.append((tile_corners(cx, cy, w, h, degrees), colours))
        else:
            result.append((list(geometry), colours))
    return result


# ---------------------------------------------------------------- rasterising

class Shape:
    def __init__(self, points, colours):
        self.points = points
        self.light, self.dark = colours
        xs = [p[0] for p in points]
        ys = [p[1] for p in points]
        self.box = (min(xs), min(ys), max(xs), max(ys))
        # Gradient axis: bounding box top-left to bottom-right, the same line the SVG's
        # userSpaceOnUse linearGradient uses, so both renderings agree.
        self.g0 = (self.box[0], self.box[1])
        d = (self.box[2] - self.box[0], self.box[3] - self.box[1])
        self.gd = d
        self.gl = d[0] * d[0] + d[1] * d[1]
        # Half-planes of a convex polygon, whichever way it winds.
        area = sum(points[i][0] * points[(i + 1) % len(points)][1]
                   - points[(i + 1) % len(points)][0] * points[i][1] for i in range(len(points)))
        sign = 1.0 if area > 0 else -1.0
        self.edges = []
        for i, (x0, y0) in enumerate(points):
            x1, y1 = points[(i + 1) % len(points)]
            self.edges.append((sign * (y0 - y1), sign * (x1 - x0), sign * (x0 * y1 - x1 * y0)))

    def contains(self, x, y):
        for a, b, c in self.edges:
            if a * x + b * y + c < 0:
                return False
        return True

    def colour(self, x, y):
        t = ((x - self.g0[0]) * self.gd[0] + (y - self.g0[1]) * self.gd[1]) / self.gl
        t = min(1.0, max(0.0, t))
        return tuple(l + (d - l) * t for l, d in zip(self.light, self.dark))


def coverage(shapes, size, samples):
    """Per pixel: list of (shape index, sample x, sample y) hits of the front shape."""
    scale = DESIGN / size
    offsets = [(i + 0.5) / samples for i in range(samples)]
    result = []
    for py in range(size):
        row = []
        for px in range(size):
            hits = []
            for oy in offsets:
                y = (py + oy) * scale
                for ox in offsets:
                    x = (px + ox) * scale
                    for k in range(len(shapes) - 1, -1, -1):
                        s = shapes[k]
                        if s.box[0] <= x <= s.box[2] and s.box[1] <= y <= s.box[3] and s.contains(x, y):
                            hits.append((k, x, y))
                            break
            row.append(hits)
        result.append(row)
    return result


def box_blur(mask, size, radius):
    """One horizontal and one vertical box blur pass over a size*size float mask."""
    if radius <= 0:
        return mask
    width = 2 * radius + 1
    out = [0.0] * (size * size)
    for y in range(size):
        for x in range(size):
            total = 0.0
            for dx in range(-radius, radius + 1):
                xx = x + dx
                if 0 <= xx < size:
                    total += mask[y * size + xx]
            out[y * size + x] = total / width
    res = [0.0] * (size * size)
    for y in range(size):
        for x in range(size):
            total = 0.0
            for dy in range(-radius, radius + 1):
                yy = y + dy
                if 0 <= yy < size:
                    total += out[yy * size + x]
            res[y * size + x] = total / width
    return res


SHADOW_OFFSET = (0.25, 0.35)  # design units, down and to the right
SHADOW_BLUR = 0.3             # design units, the Gaussian's standard deviation
SHADOW_OPACITY = 0.35


def render_rgba(size):
    """Anti-aliased RGBA rows (lists of 4-tuples of ints) of the icon at size pixels."""
    shapes = [Shape(p, c) for p, c in polygons()]
    samples = 8 if size <= 48 else 4
    cov = coverage(shapes, size, samples)
    n = samples * samples

    shadow = [0.0] * (size * size)
    if size >= SHADOW_MIN_SIZE:
        # The shadow is the shapes' coverage moved and blurred; three box blurs stand in for
        # the SVG's Gaussian of the same standard deviation (sigma^2 = 3 * (w^2 - 1) / 12).
        dx = SHADOW_OFFSET[0] * size / DESIGN
        dy = SHADOW_OFFSET[1] * size / DESIGN
        sigma = SHADOW_BLUR * size / DESIGN
        radius = max(1, round((math.sqrt(4 * sigma * sigma + 1) - 1) / 2))
        mask = [0.0] * (size * size)
        scale = DESIGN / size
        offsets = [(i + 0.5) / samples for i in range(samples)]
        for py in range(size):
            for px in range(size):
                inside = 0
                for oy in offsets:
                    y = (py + oy - dy) * scale
                    for ox in offsets:
                        x = (px + ox - dx) * scale
                        for s in shapes:
                            if s.box[0] <= x <= s.box[2] and s.box[1] <= y <= s.box[3] and s.contains(x, y):
                                inside += 1
                                break
                mask[py * size + px] = inside / n
        for _ in range(3):
            mask = box_blur(mask, size, radius)
        shadow = [m * SHADOW_OPACITY for m in mask]

    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            hits = cov[py][px]
            a_front = len(hits) / n
            r = g = b = 0.0
            for k, x, y in hits:
                c = shapes[k].colour(x, y)
                r += c[0]
                g += c[1]
                b += c[2]
            # Premultiplied shape colour over the (black) shadow.
            sa = shadow[py * size + px] * (1.0 - a_front)
            alpha = a_front + sa
            if alpha <= 0.0:
                row.append((0, 0, 0, 0))
                continue
            pr, pg, pb = r / n, g / n, b / n  # premultiplied; the shadow adds no colour
            row.append((round(pr / alpha), round(pg / alpha), round(pb / alpha), round(alpha * 255)))
        rows.append(row)
    return rows


def render_16():
    """Rows of (r, g, b) or None from PIXELS_16: each pixel wholly one shape's colour or
    wholly transparent, as a GIF with one transparent index must have it."""
    shapes = [Shape(p, c) for p, c in polygons()]
    rows = []
    for y, line in enumerate(PIXELS_16):
        row = []
        for x, letter in enumerate(line):
            if letter == ".":
                row.append(None)
            else:
                c = shapes[ord(letter) - ord("A")].colour(x + 0.5, y + 0.5)
                row.append(tuple(round(v) for v in c))
        rows.append(row)
    return rows


# ---------------------------------------------------------------- palette

PALETTE_SIZE = 128  # global colour table entries; index 0 is the transparent one


def quantise(rows, limit):
    """Maps every colour to one of at most limit colours by merging the closest pair
    (weighted by pixel count) until few enough are left. Returns the new rows."""
    counts = {}
    for row in rows:
        for c in row:
            if c is not None:
                counts[c] = counts.get(c, 0) + 1
    clusters = [[list(c), w, [c]] for c, w in sorted(counts.items())]
    while len(clusters) > limit:
        best = None
        for i in range(len(clusters)):
            ci = clusters[i][0]
            for j in range(i + 1, len(clusters)):
                cj = clusters[j][0]
                d = sum((a - b) ** 2 for a, b in zip(ci, cj))
                d *= clusters[i][1] * clusters[j][1] / (clusters[i][1] + clusters[j][1])
                if best is None or d < best[0]:
                    best = (d, i, j)
        _, i, j = best
        (ci, wi, mi), (cj, wj, mj) = clusters[i], clusters[j]
        merged = [(a * wi + b * wj) / (wi + wj) for a, b in zip(ci, cj)]
        clusters[i] = [merged, wi + wj, mi + mj]
        del clusters[j]
    mapping = {}
    for centre, _, members in clusters:
        c = tuple(round(v) for v in centre)
        for m in members:
            mapping[m] = c
    return [[None if c is None else mapping[c] for c in row] for row in rows]


def indexed(rows):
    """(palette of PALETTE_SIZE colours, pixel indices). Index 0 is transparent; the used
    colours follow in order of brightness; unused entries are black."""
    colours = sorted({c for row in rows for c in row if c is not None},
                     key=lambda c: (0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2], c))
    if len(colours) > PALETTE_SIZE - 1:
        raise SystemExit("make_icons: too many colours for the palette")
    palette = [(0, 0, 0)] + colours + [(0, 0, 0)] * (PALETTE_SIZE - 1 - len(colours))
    index = {c: i + 1 for i, c in enumerate(colours)}
    pixels = [0 if c is None else index[c] for row in rows for c in row]
    return palette, pixels


# ---------------------------------------------------------------- GIF89a

def lzw_encode(pixels, min_code_size):
    """GIF variable-length-code LZW (GIF89a appendix F): a clear code first, code width
    growing to 12 bits, a clear code whenever the table is full, end-of-information last."""
    clear = 1 << min_code_size
    eoi = clear + 1
    out = bytearray()
    acc = 0
    nbits = 0

    def emit(code, width):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += width
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8

    def fresh():
        return {(i,): i for i in range(clear)}, min_code_size + 1, eoi + 1

    table, width, next_code = fresh()
    emit(clear, width)
    prefix = ()
    for p in pixels:
        candidate = prefix + (p,)
        if candidate in table:
            prefix = candidate
            continue
        emit(table[prefix], width)
        # The decoder learns this entry one code later than we make it, so the width grows
        # once the entry just made needs more bits than the current width, not before.
        table[candidate] = next_code
        next_code += 1
        if next_code - 1 == (1 << width) and width < 12:
            width += 1
        if next_code == 4096:
            emit(clear, width)
            table, width, next_code = fresh()
        prefix = (p,)
    if prefix:
        emit(table[prefix], width)
    emit(eoi, width)
    if nbits:
        out.append(acc & 0xFF)
    return bytes(out)


def lzw_decode(data, min_code_size, count):
    """The decoder side, to check lzw_encode against."""
    clear = 1 << min_code_size
    eoi = clear + 1
    pos = 0
    total_bits = len(data) * 8

    def read(width):
        nonlocal pos
        if pos + width > total_bits:
            raise ValueError("LZW data ends early")
        v = 0
        for i in range(width):
            bit = (data[(pos + i) >> 3] >> ((pos + i) & 7)) & 1
            v |= bit << i
        pos += width
        return v

    out = []
    table = None
    width = min_code_size + 1
    prev = None
    while True:
        code = read(width)
        if code == clear:
            table = [(i,) for i in range(clear)] + [None, None]
            width = min_code_size + 1
            prev = None
            continue
        if code == eoi:
            break
        if table is None:
            raise ValueError("LZW data does not start with a clear code")
        if prev is None:
            entry = table[code]
        else:
            if code < len(table):
                entry = table[code]
                table.append(prev + entry[:1])
            elif code == len(table):
                entry = prev + prev[:1]
                table.append(entry)
            else:
                raise ValueError("LZW code out of range")
            if len(table) == (1 << width) and width < 12:
                width += 1
        out.extend(entry)
        prev = entry
    if len(out) != count:
        raise ValueError(f"LZW gave {len(out)} pixels, want {count}")
    return out


def gif89a(width, height, palette, pixels, transparent):
    bits = (len(palette) - 1).bit_length()
    assert len(palette) == 1 << bits and 2 <= bits <= 8
    min_code_size = max(2, bits)
    data = bytearray(b"GIF89a")
    # Logical screen descriptor: global colour table present, colour resolution and table
    # size both 2^bits, not sorted; background index 0; square pixels.
    packed = 0x80 | ((bits - 1) << 4) | (bits - 1)
    data += struct.pack("<HHBBB", width, height, packed, 0, 0)
    for c in palette:
        data += bytes(c)
    # Graphic control extension: no disposal, no user input, transparent colour flag set.
    data += struct.pack("<BBBBHBB", 0x21, 0xF9, 4, 0x01, 0, transparent, 0)
    # Image descriptor covering the whole screen, no local table, not interlaced.
    data += struct.pack("<BHHHHB", 0x2C, 0, 0, width, height, 0)
    data.append(min_code_size)
    lzw = lzw_encode(pixels, min_code_size)
    for i in range(0, len(lzw), 255):
        block = lzw[i:i + 255]
        data.append(len(block))
        data += block
    data.append(0)
    data.append(0x3B)  # trailer
    return bytes(data)


def gif_pixels(gif):
    """Palette and indices of a GIF that gif89a wrote; checks its structure on the way."""
    if gif[:6] != b"GIF89a" or gif[-1] != 0x3B:
        raise ValueError("not a GIF89a")
    width, height, packed = struct.unpack_from("<HHB", gif, 6)
    size = 2 << (packed & 7)
    palette = [tuple(gif[13 + 3 * i:16 + 3 * i]) for i in range(size)]
    pos = 13 + 3 * size
    if gif[pos:pos + 3] != b"\x21\xF9\x04":
        raise ValueError("no graphic control extension")
    pos += 8
    if gif[pos] != 0x2C:
        raise ValueError("no image descriptor")
    pos += 10
    min_code_size = gif[pos]
    pos += 1
    lzw = bytearray()
    while gif[pos]:
        lzw += gif[pos + 1:pos + 1 + gif[pos]]
        pos += 1 + gif[pos]
    if pos + 2 != len(gif):
        raise ValueError("bytes after the image data")
    return width, height, palette, lzw_decode(bytes(lzw), min_code_size, width * height)


# ---------------------------------------------------------------- PNG

def png(rows):
    height = len(rows)
    width = len(rows[0])
    raw = bytearray()
    for row in rows:
        raw.append(0)  # filter type None
        for px in row:
            raw += bytes(px)

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    # 8-bit RGBA (PNG 1.2 section 4.1.1, colour type 6).
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


# ---------------------------------------------------------------- SVG

def svg():
    def fmt(v):
        return f"{v:.3f}".rstrip("0").rstrip(".")

    def hexc(c):
        return "#%02x%02x%02x" % c

    lines = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<!-- Generated by tools/make_icons.py. -->',
        '<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 16 16">',
        "  <title>nijiori</title>",
        "  <defs>",
        f'    <filter id="shadow" x="-10%" y="-10%" width="120%" height="120%"'
        ' color-interpolation-filters="sRGB">',
        f'      <feGaussianBlur in="SourceAlpha" stdDeviation="{fmt(SHADOW_BLUR)}"/>',
        f'      <feOffset dx="{fmt(SHADOW_OFFSET[0])}" dy="{fmt(SHADOW_OFFSET[1])}" result="blur"/>',
        f'      <feComponentTransfer><feFuncA type="linear" slope="{fmt(SHADOW_OPACITY)}"/>'
        "</feComponentTransfer>",
        "      <feMerge><feMergeNode/><feMergeNode in=\"SourceGraphic\"/></feMerge>",
        "    </filter>",
    ]
    shapes = [Shape(p, c) for p, c in polygons()]
    for i, s in enumerate(shapes):
        lines.append(
            f'    <linearGradient id="g{i}" gradientUnits="userSpaceOnUse" x1="{fmt(s.box[0])}"'
            f' y1="{fmt(s.box[1])}" x2="{fmt(s.box[2])}" y2="{fmt(s.box[3])}">'
            f'<stop offset="0" stop-color="{hexc(s.light)}"/>'
            f'<stop offset="1" stop-color="{hexc(s.dark)}"/></linearGradient>')
    lines.append("  </defs>")
    lines.append('  <g filter="url(#shadow)">')
    for i, s in enumerate(shapes):
        pts = " ".join(f"{fmt(x)},{fmt(y)}" for x, y in s.points)
        lines.append(f'    <polygon fill="url(#g{i})" points="{pts}"/>')
    lines.append("  </g>")
    lines.append("</svg>")
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------- C++ source

def icon_source(gif):
    b64 = base64.b64encode(gif).decode("ascii")
    chunks = [b64[i:i + 76] for i in range(0, len(b64), 76)]
    body = "\n".join(f'    "{c}"' for c in chunks)
    return f"""// Generated by tools/make_icons.py, which draws the icon; change the drawing there and
// run it again rather than edit this file.
#include "app/icon_data.h"

namespace nijiori {{

// The window icon: a 16x16 GIF89a of {len(gif)} bytes with a 128-colour global table whose
// index 0 is transparent. Base64, because that is what `image create photo -data` reads.
// clang-format off
char const ICON_GIF_BASE64[] =
{body};
// clang-format on

}}
"""


# ---------------------------------------------------------------- main

def outputs():
    hard = quantise(render_16(), PALETTE_SIZE - 1)
    palette, pixels = indexed(hard)
    gif = gif89a(16, 16, palette, pixels, transparent=0)

    # Our own decoder must give back exactly what went in.
    w, h, pal, back = gif_pixels(gif)
    if (w, h, pal, back) != (16, 16, palette, pixels):
        raise SystemExit("make_icons: the GIF does not decode to its own pixels")

    files = {}
    files["src/app/icon_data.cpp"] = icon_source(gif).encode()
    for size in PNG_SIZES:
        if size == 16:
            rows = [[(0, 0, 0, 0) if c is None else c + (255,) for c in row] for row in hard]
        else:
            rows = render_rgba(size)
        files[f"data/icons/hicolor/{size}x{size}/apps/nijiori.png"] = png(rows)
    files["data/icons/hicolor/scalable/apps/nijiori.svg"] = svg().encode()
    used = len(set(pixels) - {0})
    return files, gif, used


def self_test():
    """The LZW coder through its awkward places: code width changes, a full table and the
    clear code it forces, runs, a single pixel."""
    import random
    rng = random.Random(7)
    cases = [
        [0],
        [5] * 5000,
        [rng.randrange(128) for _ in range(20000)],
        [rng.randrange(4) for _ in range(30000)],
        [(i * 7 + i // 13) % 128 for i in range(10000)],
    ]
    for min_code_size, limit in ((7, 128), (2, 4)):
        for pixels in cases:
            pixels = [p % limit for p in pixels]
            back = lzw_decode(lzw_encode(pixels, min_code_size), min_code_size, len(pixels))
            if back != pixels:
                raise SystemExit("make_icons: LZW round trip failed")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true",
                        help="compare with the committed files instead of writing them")
    parser.add_argument("--gif", metavar="FILE", help="also write the window icon GIF to FILE")
    args = parser.parse_args()

    self_test()
    files, gif, used = outputs()
    if args.gif:
        with open(args.gif, "wb") as f:
            f.write(gif)
    stale = []
    for rel, content in sorted(files.items()):
        path = os.path.join(ROOT, rel)
        if args.check:
            try:
                with open(path, "rb") as f:
                    if f.read() != content:
                        stale.append(rel)
            except FileNotFoundError:
                stale.append(rel)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path))
        with os.fdopen(fd, "wb") as f:
            f.write(content)
        os.chmod(tmp, 0o644)
        os.replace(tmp, path)
    print(f"window icon: {len(gif)} bytes of GIF, {len(base64.b64encode(gif))} of base64, "
          f"{used} of {PALETTE_SIZE - 1} palette colours used")
    if stale:
        print("make_icons: out of date: " + ", ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
