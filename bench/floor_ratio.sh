#!/usr/bin/env bash
# Generation from a folder of JPEGs against the least work that decoding them must do, at
# several worker counts in one alternated run: for each count N, `FLOOR FOLDER N` and
# `mosaic-bench FOLDER --workers N` (and the same from a second build, BASE, when given) all
# run in turn, one round after another, through bench/alternate.py (ROUNDS counted rounds after
# one warm-up), so that a change in the machine's load falls on every command alike. Prints
# each median, then a table of mosaic-bench / FLOOR for each count.
#   bench/floor_ratio.sh FLOOR ROUNDS FOLDER [N...]
# FLOOR is the yardstick program that decodes a folder's JPEGs with libjpeg on N threads and
# prints "total_seconds X" (it is not part of this repository). N defaults to "1 2 4 8 15".
# BUILD (default build) and BASE (another build's mosaic-bench, none by default) may be set
# in the environment.
set -euo pipefail
[ $# -ge 3 ] || { sed -n '2,12p' "$0" >&2; exit 2; }
floor=$1
rounds=$2
folder=$3
shift 3
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 2 4 8 15)
root=$(cd "$(dirname "$0")/.." && pwd)
bench="${BUILD:-$root/build}/mosaic-bench"
[ -x "$bench" ] || { echo "no $bench: build the mosaic-bench target first" >&2; exit 2; }
commands=()
for n in "${counts[@]}"; do
    commands+=("'$floor' '$folder' $n")
    commands+=("'$bench' '$folder' --workers $n")
    [ -z "${BASE:-}" ] || commands+=("'$BASE' '$folder' --workers $n")
done
out=$(python3 "$root/bench/alternate.py" "$rounds" "${commands[@]}")
echo "$out"
# The medians, by command: the floor's are those without --workers.
echo "workers  floor_s  mosaic_s  ratio${BASE:+  base_s  base_ratio}"
for n in "${counts[@]}"; do
    # The line of the command that ends in $1.
    median() { echo "$out" | awk -v p="$1" 'substr($0, length($0) - length(p) + 1) == p { print $1; exit }'; }
    f=$(median "'$folder' $n")
    m=$(median "'$bench' '$folder' --workers $n")
    line=$(awk -v n="$n" -v f="$f" -v m="$m" 'BEGIN { printf "%7d  %7.3f  %8.3f  %5.3f", n, f, m, m / f }')
    if [ -n "${BASE:-}" ]; then
        b=$(median "'$BASE' '$folder' --workers $n")
        line+=$(awk -v f="$f" -v b="$b" 'BEGIN { printf "  %6.3f  %10.3f", b, b / f }')
    fi
    echo "$line"
done
