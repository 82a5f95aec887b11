#!/usr/bin/env bash
# Remakes the seeds of profile-fuzzer: profiles of each kind (matrix and curves, grey, CMYK
# tables), each followed by the byte that picks the photo it is embedded in (0 JPEG, 1 grey
# JPEG, 2 CMYK JPEG, 3 PNG, 4 grey PNG). The profiles are the test fixtures' (Display P3,
# built with Little CMS) and ghostscript's (apt-get install ghostscript).
set -euo pipefail
cd "$(dirname "$0")"
ghostscript=/usr/share/color/icc/ghostscript
seed() { # PROFILE NAME CONTAINER...
    local profile=$1 name=$2
    shift 2
    for container in "$@"; do
        { cat "$profile"; printf "\\x$(printf %02x "$container")"; } > "$name-$container"
    done
}
seed ../../../tests/data/colour/display-p3.icc display-p3 0 1 3 4
seed "$ghostscript/srgb.icc" srgb 0 3
seed "$ghostscript/sgray.icc" grey-gamma-1.8 1 4 0
seed "$ghostscript/default_cmyk.icc" cmyk 2
