#!/usr/bin/env bash
# Runs every fuzz target of BUILD_DIR for SECONDS each, one after another, seeded from the
# test corpora and the regression inputs. Findings land in BUILD_DIR/artifacts/<target>/;
# the growing corpus is kept in BUILD_DIR/corpus/<target>/ between runs.
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
set -euo pipefail
build=$1
seconds=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/fuzz/targets.sh"
# Leaks inside the system libraries that are not ours to free (tests/lsan.supp).
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${FUZZ_TARGETS[@]}")

status=0
for target in "${targets[@]}"; do
    corpus="$build/corpus/$target"
    artifacts="$build/artifacts/$target/"
    mkdir -p "$corpus" "$artifacts"
    inputs=("$corpus" $(seeds_for "$target"))
    [ -d "$root/tests/data/fuzz/$target" ] && inputs+=("$root/tests/data/fuzz/$target")
    # A dictionary of the format's words, where the target has one (fuzz/<target without
    # "-fuzzer">.dict).
    dict=()
    [ -f "$root/fuzz/${target%-fuzzer}.dict" ] && dict=(-dict="$root/fuzz/${target%-fuzzer}.dict")
    echo "== $target: ${seconds}s"
    if ! "$build/$target" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=3072 -malloc_limit_mb=2048 \
        -max_len=1048576 -print_final_stats=1 -artifact_prefix="$artifacts" "${inputs[@]}" 2>"$build/$target.log"; then
        status=1
        echo "$target found a problem: see $build/$target.log and $artifacts" >&2
    fi
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$build/$target.log" || true
done
exit $status
