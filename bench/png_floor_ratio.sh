#!/usr/bin/env bash
# Generation from folders of PNGs against the least work that reading them must do: for each
# folder and each worker count, `PNG_FLOOR FOLDER N` and `mosaic-bench FOLDER --workers N`
# run alternately through bench/alternate.py (ROUNDS counted rounds after one warm-up), which
# prints each median and, on mosaic-bench's line, the ratio mosaic-bench / PNG_FLOOR.
#   bench/png_floor_ratio.sh PNG_FLOOR ROUNDS FOLDER...
# PNG_FLOOR is the yardstick program that reads a folder's PNGs with libdeflate and plain
# unfiltering loops and prints "<seconds> s, ..." (it is not part of this repository). The
# usual folders: bench/make_screenshots.py shots24 24 1, and camera photos saved as PNG.
# WORKERS (default "2 1") and BUILD (default build) may be set in the environment.
set -euo pipefail
[ $# -ge 3 ] || { sed -n '2,11p' "$0" >&2; exit 2; }
floor=$1
rounds=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
bench="${BUILD:-$root/build}/mosaic-bench"
[ -x "$bench" ] || { echo "no $bench: build the mosaic-bench target first" >&2; exit 2; }
for folder in "$@"; do
    for workers in ${WORKERS:-2 1}; do
        echo "== $folder, $workers worker(s)"
        python3 "$root/bench/alternate.py" "$rounds" \
            "'$floor' '$folder' $workers | awk '{ print \"total_seconds \" \$1 }'" \
            "$bench '$folder' --workers $workers"
    done
done
