#!/usr/bin/env bash
# Runs every libFuzzer target of BUILD_DIR once over the inputs saved for it: the findings
# kept as regression inputs (tests/data/fuzz/<target>/) and the seeds it is fuzzed from.
# Any crash, sanitizer report or leak fails the run, naming the input.
#   fuzz/replay.sh BUILD_DIR
set -euo pipefail
build=$1
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/fuzz/targets.sh"
# Leaks inside the system libraries that are not ours to free (tests/lsan.supp).
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

status=0
for target in "${FUZZ_TARGETS[@]}"; do
    inputs=()
    for dir in $(seeds_for "$target") "$root/tests/data/fuzz/$target"; do
        [ -d "$dir" ] && while IFS= read -r -d '' file; do inputs+=("$file"); done < <(find "$dir" -type f -print0 | sort -z)
    done
    # Given files (not folders), a libFuzzer target runs each once and writes nothing.
    if "$build/$target" -timeout=60 -rss_limit_mb=3072 -malloc_limit_mb=2048 "${inputs[@]}" >"$build/$target.replay.log" 2>&1; then
        echo "$target: ${#inputs[@]} inputs replayed"
    else
        status=1
        echo "$target failed on a saved input:" >&2
        grep -E "^Running:|ERROR|SUMMARY" "$build/$target.replay.log" | tail -5 >&2
    fi
done
exit $status
