#!/usr/bin/env bash
# Remakes docs/screenshot.png: the window after a generation from photos of the test
# corpora (EXIF orientation examples, some stored sideways), under Xvfb.
#   scripts/docs-screenshot.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cmake --build "$build" --target window-demo
photos=$(mktemp -d)
trap 'rm -rf "$photos"' EXIT
cp "$root"/tests/corpora/exif-orientation/*_[1-8].jpg "$photos"/
cp "$root"/tests/corpora/pillow-images/hopper.jpg "$root"/tests/corpora/pillow-images/hopper.bmp "$photos"/
bash "$root/scripts/screenshot.sh" "$build" "$photos" "$root/docs/screenshot.png" --scale 0.15
