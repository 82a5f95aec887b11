#!/usr/bin/env bash
# Checks that the includes of src/ run one way between its rooms:
#   base <- memory, threads <- files <- imaging <- colour <- formats <- mosaic <- app, probe
# A file may include its own room's headers and those of the rooms below it, never a room
# above it or beside it; only the shell (app) includes Tcl or Tk. Prints each include that
# breaks the rule and fails if there is one.
#   scripts/check_includes.sh [SRC_DIR]
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/.." && pwd)/src}

declare -A below=(
    [base]=""
    [memory]="base"
    [threads]="base"
    [files]="base memory"
    [imaging]="base memory"
    [colour]="base memory imaging"
    [formats]="base memory threads files imaging colour"
    [mosaic]="base memory threads files imaging colour formats"
    [app]="base memory threads files imaging colour formats mosaic"
    [probe]="base memory threads files imaging colour formats mosaic"
)

status=0
while IFS= read -r -d '' file; do
    relative=${file#"$src"/}
    room=${relative%%/*}
    if [ -z "${below[$room]+set}" ]; then
        echo "$relative: a room the layout does not know ($room)"
        status=1
        continue
    fi
    while IFS=: read -r line include; do
        target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]+)[">].*/\1/' <<<"$include")
        case "$target" in
        tcl.h | tk.h | tcl*/* | tk*/*)
            if [ "$room" != app ]; then
                echo "$relative:$line: includes $target outside the shell"
                status=1
            fi
            continue
            ;;
        esac
        [[ "$target" == */* ]] || continue
        other=${target%%/*}
        [ -n "${below[$other]+set}" ] || continue # a library's own folder (libheif/heif.h)
        [ "$other" = "$room" ] && continue
        if [[ " ${below[$room]} " != *" $other "* ]]; then
            echo "$relative:$line: $room includes $target, from a room that is not below it"
            status=1
        fi
    done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include' "$file" || true)
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
exit $status
