#!/usr/bin/env bash
# Builds the Debian package in an existing or new build directory and checks what is in it:
#   tests/package/check_package.sh BUILD_DIR
# - the file name is nijiori_<version>_<arch>.deb, and the control fields are ours;
# - the package holds exactly the program, its desktop entry, metainfo, icons and copyright
#   file (no photo-probe, benches or tests), with sane modes;
# - Depends names the runtime libraries dpkg-shlibdeps found, and the CJK fonts;
# - the installed desktop entry and metainfo pass desktop-file-validate and
#   appstreamcli validate --no-net, and are the files in data/;
# - every icon has the size its directory says; the window icon in src/app/icon_data.cpp
#   decodes in Tk as a 16x16 image with a transparent ground.
# Nothing is installed on this machine. The needed tools: bash scripts/install-deps.sh package
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build=$(realpath -m "$1")
script_dir=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$script_dir/../.." && pwd)

for tool in cmake dpkg-deb dpkg-shlibdeps desktop-file-validate appstreamcli file; do
    if ! command -v "$tool" >/dev/null; then
        echo "check_package: $tool is missing; run: bash scripts/install-deps.sh package" >&2
        exit 2
    fi
done

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$source_dir" -B "$build" -G Ninja
fi
# The tree the build directory was configured from is the one whose package we check.
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)

rm -f "$build"/nijiori_*.deb
cmake --build "$build" --target package

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok   $1"; }
fail() { failed=$((failed + 1)); echo "FAIL $1"; }
check() { # check NAME COMMAND...: passes when the command succeeds
    local name=$1
    shift
    if "$@"; then pass "$name"; else fail "$name"; fi
}

deb="$build/nijiori_${version}_${arch}.deb"
debs=("$build"/nijiori_*.deb)
if [ ! -f "$deb" ] || [ ${#debs[@]} -ne 1 ]; then
    fail "exactly one package, named nijiori_${version}_${arch}.deb (found: ${debs[*]##*/})"
    echo "0 passed, $((failed)) failed"
    exit 1
fi
pass "package file ${deb##*/}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
check "Package is nijiori" test "$(field Package)" = nijiori
check "Version is $version" test "$(field Version)" = "$version"
check "Architecture is $arch" test "$(field Architecture)" = "$arch"
check "Section is graphics" test "$(field Section)" = graphics
check "Maintainer is set" test -n "$(field Maintainer)"
check "Description has a summary and a body" \
    test "$(field Description | wc -l)" -ge 2

# Depends: package names with their version constraints and alternatives stripped.
depends=$(field Depends)
echo "     Depends: $depends"
names=$(echo "$depends" | tr ',|' '\n\n' | sed 's/(.*)//; s/:any//; s/[[:space:]]//g' | sort -u)
for want in libtk8.6 libtcl8.6 libjpeg62-turbo libspng0 zlib1g libdeflate0 libc6 libstdc++6 fonts-noto-cjk \
    libwebp7 libwebpdemux2 libgif7 libtiff6 libheif1 liblcms2-2; do
    check "Depends on $want" grep -qx -- "$want" <<<"$names"
done
check "Depends on no -dev package" bash -c '! grep -q -- "-dev$" <<<"$1"' _ "$names"

# The file list: every entry that is not a directory, with its mode.
dpkg-deb -c "$deb" >"$work/contents"
awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' "$work/contents" | sort >"$work/files"
sort >"$work/expected" <<'LIST'
usr/bin/nijiori
usr/share/applications/nijiori.desktop
usr/share/doc/nijiori/copyright
usr/share/icons/hicolor/128x128/apps/nijiori.png
usr/share/icons/hicolor/16x16/apps/nijiori.png
usr/share/icons/hicolor/256x256/apps/nijiori.png
usr/share/icons/hicolor/32x32/apps/nijiori.png
usr/share/icons/hicolor/48x48/apps/nijiori.png
usr/share/icons/hicolor/scalable/apps/nijiori.svg
usr/share/metainfo/io.github.nijiori.metainfo.xml
LIST
if diff -u "$work/expected" "$work/files" >"$work/diff"; then
    pass "file list is exactly the program and its desktop files ($(wc -l <"$work/files") files)"
else
    fail "file list differs from the expected one:"
    sed 's/^/     /' "$work/diff"
fi
check "no photo-probe, bench or test binary" \
    bash -c '! grep -Eq "probe|bench|_tests|replay" "$1"' _ "$work/files"
check "usr/bin/nijiori is rwxr-xr-x root/root" \
    grep -Eq '^-rwxr-xr-x root/root .* \./usr/bin/nijiori$' "$work/contents"
check "data files are rw-r--r-- root/root" \
    bash -c '! awk '\''$1 !~ /^d/ && $6 !~ /usr\/bin\// && ($1 != "-rw-r--r--" || $2 != "root/root")'\'' "$1" | grep -q .' \
    _ "$work/contents"

# What the files are.
dpkg-deb -x "$deb" "$work/root"
root="$work/root"
check "nijiori is a stripped ELF executable" \
    bash -c 'file -b "$1" | grep -q "^ELF .*executable.* stripped"' _ "$root/usr/bin/nijiori"
check "nijiori finds every shared library" \
    bash -c '! ldd "$1" | grep -q "not found"' _ "$root/usr/bin/nijiori"
check "desktop entry is data/nijiori.desktop" \
    cmp -s "$source_dir/data/nijiori.desktop" "$root/usr/share/applications/nijiori.desktop"
check "metainfo is data/nijiori.metainfo.xml" \
    cmp -s "$source_dir/data/nijiori.metainfo.xml" "$root/usr/share/metainfo/io.github.nijiori.metainfo.xml"
check "copyright is LICENSE" cmp -s "$source_dir/LICENSE" "$root/usr/share/doc/nijiori/copyright"
for size in 16 32 48 128 256; do
    icon="usr/share/icons/hicolor/${size}x${size}/apps/nijiori.png"
    check "$icon is a ${size}x${size} RGBA PNG" \
        bash -c 'file -b "$1" | grep -q "^PNG image data, $2 x $2, 8-bit/color RGBA"' _ "$root/$icon" "$size"
done
check "scalable icon is an SVG" \
    bash -c 'file -b "$1" | grep -q "SVG"' _ "$root/usr/share/icons/hicolor/scalable/apps/nijiori.svg"

# Validators, on the installed files.
if desktop-file-validate "$root/usr/share/applications/nijiori.desktop" >"$work/dfv" 2>&1 \
    && ! grep -q . "$work/dfv"; then
    pass "desktop-file-validate: no errors, no warnings"
else
    fail "desktop-file-validate:"
    sed 's/^/     /' "$work/dfv"
fi
if appstreamcli validate --no-net --pedantic \
    "$root/usr/share/metainfo/io.github.nijiori.metainfo.xml" >"$work/asv" 2>&1; then
    pass "appstreamcli validate --no-net --pedantic: $(tail -n1 "$work/asv")"
else
    fail "appstreamcli validate --no-net --pedantic:"
    sed 's/^/     /' "$work/asv"
fi
# validate-tree also matches the metainfo with the desktop entry and the icons.
if appstreamcli validate-tree --no-net --pedantic "$root" >"$work/avt" 2>&1; then
    pass "appstreamcli validate-tree --no-net --pedantic: $(tail -n1 "$work/avt")"
else
    fail "appstreamcli validate-tree --no-net --pedantic:"
    sed 's/^/     /' "$work/avt"
fi

# The window icon, decoded by Tk the way the program applies it.
if command -v wish8.6 >/dev/null && command -v xvfb-run >/dev/null; then
    sed -n 's/^ *"\([A-Za-z0-9+\/=]*\)";\{0,1\}$/\1/p' "$source_dir/src/app/icon_data.cpp" \
        | tr -d '\n' >"$work/icon.b64"
    cat >"$work/icon.tcl" <<'TCL'
set f [open [lindex $argv 0]]
set data [read $f]
close $f
set img [image create photo -data $data]
wm iconphoto . $img
set opaque 0
for {set y 0} {$y < 16} {incr y} {
    for {set x 0} {$x < 16} {incr x} {
        if {![$img transparency get $x $y]} { incr opaque }
    }
}
puts "[image width $img] [image height $img] [$img transparency get 0 0] $opaque"
exit 0
TCL
    result=$(xvfb-run -a wish8.6 "$work/icon.tcl" "$work/icon.b64" 2>&1 || true)
    read -r w h corner opaque <<<"$result" || true
    if [ "${w:-}" = 16 ] && [ "${h:-}" = 16 ] && [ "${corner:-}" = 1 ] \
        && [ "${opaque:-0}" -gt 64 ] && [ "${opaque:-256}" -lt 256 ]; then
        pass "window icon decodes in Tk: 16x16, transparent ground, $opaque opaque pixels"
    else
        fail "window icon in Tk: $result"
    fi
else
    fail "window icon: wish8.6 or xvfb-run missing"
fi
if command -v python3 >/dev/null; then
    check "committed icons are what tools/make_icons.py draws" \
        python3 "$source_dir/tools/make_icons.py" --check
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
