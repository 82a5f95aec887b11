#!/usr/bin/env bash
# Shows that the window keeps painting during a long generation: under Xvfb, starts
# window-demo on FOLDER, covers its window with another window for a second while the
# generation runs, uncovers it, and takes a screenshot while the generation is still going
# (and one while it is covered, OUT-covered.png).
#   scripts/repaint-check.sh BUILD_DIR FOLDER OUT.png
set -euo pipefail
build=$1
folder=$2
out=$3
bash "$(dirname "$0")/install-deps.sh" screenshot
xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
    "$0/window-demo" "$1" --seconds 3 > /dev/null 2>&1 &
    demo=$!
    sleep 1.5
    # A plain grey window over the whole screen, then gone again.
    printf "wm geometry . 1280x800+0+0; wm overrideredirect . 1; . configure -bg #404040; after 1000 exit\n" | wish &
    sleep 0.5
    import -window root "${2%.png}-covered.png"
    sleep 1.5
    import -window root "$2"
    if kill -0 $demo 2>/dev/null; then echo "generation still running at the screenshot"; fi
    wait $demo || true
' "$build" "$folder" "$out"
echo "screenshot: $out"
