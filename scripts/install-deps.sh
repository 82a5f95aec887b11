#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, and only
# those that are missing. Safe to run again; does nothing when all are present.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    tcl8.6-dev tk8.6-dev
    libjpeg62-turbo-dev libspng-dev zlib1g-dev libdeflate-dev
    libwebp-dev libgif-dev libtiff-dev libheif-dev libdav1d-dev
    liblcms2-dev
    libgtest-dev
    fonts-noto-cjk
    xvfb xauth
)
# Extra packages for a given purpose, named on the command line: "fuzz", "bench", "package",
# "screenshot", "slowfs" (scripts/slowfs.py).
for extra in "$@"; do
    case "$extra" in
        fuzz) packages+=(clang libclang-rt-14-dev) ;;
        bench) packages+=(libjpeg-turbo-progs hyperfine python3-pil python3-numpy time) ;;
        package) packages+=(dpkg-dev file desktop-file-utils appstream) ;;
        screenshot) packages+=(imagemagick x11-apps) ;;
        slowfs) packages+=(python3-fuse fuse3) ;;
        *) echo "install-deps: unknown extra '$extra'" >&2; exit 2 ;;
    esac
done

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}" >&2
if [ "$(id -u)" -ne 0 ]; then
    sudo=sudo
else
    sudo=
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
