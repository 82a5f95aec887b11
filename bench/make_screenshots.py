#!/usr/bin/python3
"""make_screenshots.py OUT_DIR [N] [SEED]: fills a folder with N screenshot-like PNGs of
2560 x 1440 (RGB): flat window panels, title and tool bars, buttons and lines of text, the
kind of picture that compresses well and has sharp detail. Same N and SEED give the same
files. Needs python3-pil."""

import os
import random
import sys

from PIL import Image, ImageDraw, ImageFont

WIDTH, HEIGHT = 2560, 1440
WORDS = "file edit view window help open save close folder photo mosaic canvas colour size ratio settings generate preview export".split()


def random_colour(rng, light):
    base = 200 if light else 20
    return tuple(base + rng.randrange(55) for _ in range(3))


def text_lines(draw, rng, font, box, ink):
    x0, y0, x1, y1 = box
    y = y0 + 8
    while y + 14 < y1:
        words = []
        while True:
            candidate = " ".join(words + [rng.choice(WORDS)])
            if draw.textlength(candidate, font=font) > x1 - x0 - 16:
                break
            words.append(candidate.split()[-1])
        draw.text((x0 + 8, y), " ".join(words), fill=ink, font=font)
        y += 16


def screenshot(rng):
    dark = rng.random() < 0.3
    image = Image.new("RGB", (WIDTH, HEIGHT), random_colour(rng, not dark))
    draw = ImageDraw.Draw(image)
    font = ImageFont.load_default()
    ink = (230, 230, 230) if dark else (20, 20, 30)
    draw.rectangle((0, HEIGHT - 48, WIDTH, HEIGHT), fill=random_colour(rng, dark))  # task bar
    for _ in range(rng.randrange(2, 6)):
        w, h = rng.randrange(600, 1800), rng.randrange(400, 1100)
        x, y = rng.randrange(0, WIDTH - w), rng.randrange(0, HEIGHT - 48 - h)
        draw.rectangle((x, y, x + w, y + h), fill=random_colour(rng, not dark), outline=(90, 90, 90))
        draw.rectangle((x, y, x + w, y + 32), fill=random_colour(rng, dark))  # title bar
        draw.text((x + 12, y + 10), " ".join(rng.choice(WORDS) for _ in range(3)), fill=(255, 255, 255), font=font)
        for b in range(rng.randrange(3, 10)):  # tool bar buttons
            bx = x + 8 + b * 72
            if bx + 64 < x + w:
                draw.rounded_rectangle((bx, y + 40, bx + 64, y + 64), 6, fill=random_colour(rng, not dark), outline=(120, 120, 140))
        side = rng.randrange(180, 320)
        draw.rectangle((x, y + 72, x + side, y + h), fill=random_colour(rng, not dark))
        text_lines(draw, rng, font, (x, y + 72, x + side, y + h), ink)
        text_lines(draw, rng, font, (x + side, y + 72, x + w, y + h), ink)
    return image


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 24
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    os.makedirs(out, exist_ok=True)
    rng = random.Random(seed)
    for i in range(count):
        path = os.path.join(out, "screen_%04d.png" % (i + 1))
        screenshot(rng).save(path, optimize=False)
        print(path, os.path.getsize(path), "bytes")


if __name__ == "__main__":
    main()
