#!/usr/bin/python3
"""pillow_mosaic.py FOLDER [--scale S] [--seed N]: the same job as one mosaic-bench
generation, done with Pillow one photo at a time, as a yardstick: every PNG, JPEG and BMP of
the folder opened, turned upright (ImageOps.exif_transpose), made RGB, reduced with the
bicubic filter to trunc(side * S) and pasted at random on a white 1920 x 1080 canvas. Prints
"total_seconds X" last. Needs python3-pil."""

import os
import random
import sys
import time

from PIL import Image, ImageOps


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    folder, scale, seed = args[0], 0.1, 1
    for flag, value in zip(args[1::2], args[2::2]):
        if flag == "--scale":
            scale = float(value)
        elif flag == "--seed":
            seed = int(value)
        else:
            sys.exit(__doc__)
    start = time.monotonic()
    rng = random.Random(seed)
    canvas = Image.new("RGB", (1920, 1080), (255, 255, 255))
    names = [n for n in os.listdir(folder) if n.lower().endswith((".png", ".jpg", ".jpeg", ".bmp"))]
    rng.shuffle(names)
    for name in names:
        with Image.open(os.path.join(folder, name)) as photo:
            photo = ImageOps.exif_transpose(photo).convert("RGB")
            size = (int(photo.width * scale), int(photo.height * scale))
            if size[0] == 0 or size[1] == 0:
                continue
            tile = photo.resize(size, Image.Resampling.BICUBIC)
        x = rng.randint(0, max(0, canvas.width - tile.width))
        y = rng.randint(0, max(0, canvas.height - tile.height))
        canvas.paste(tile, (x, y))
    print("photos", len(names))
    print("total_seconds %.4f" % (time.monotonic() - start))


if __name__ == "__main__":
    main()
