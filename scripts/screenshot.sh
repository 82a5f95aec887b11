#!/usr/bin/env bash
# Takes a screenshot of the real window after a generation, under a private Xvfb display.
#   scripts/screenshot.sh BUILD_DIR FOLDER OUT.png [window-demo options...]
set -euo pipefail
build=$1
folder=$2
out=$3
shift 3
bash "$(dirname "$0")/install-deps.sh" screenshot
demo="$build/window-demo"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
    "$0" "$1" --seconds 20 "${@:4}" > "$3" 2>&1 &
    pid=$!
    for _ in $(seq 1 200); do grep -q "ready" "$3" 2>/dev/null && break; sleep 0.1; done
    sleep 1
    size=$(sed -n "s/.*ready \([0-9]*x[0-9]*\).*/\1/p" "$3")
    import -window root -crop "${size}+0+0" +repage "$2"
    kill $pid 2>/dev/null || true
' "$demo" "$folder" "$out" "$log" "$@"
echo "screenshot: $out"
