# The fuzz targets and the seeds each is fuzzed from (sourced by run.sh and replay.sh).
FUZZ_TARGETS=(decode-fuzzer bmp-fuzzer png-fuzzer metadata-fuzzer tile-fuzzer resample-loops-fuzzer)
FUZZ_TARGETS+=(webp-fuzzer gif-fuzzer tiff-fuzzer heif-fuzzer profile-fuzzer)

seeds_for() {
    case "$1" in
        decode-fuzzer|tile-fuzzer) echo "$root/tests/corpora $root/tests/data/formats $root/tests/data/colour" ;;
        png-fuzzer) echo "$root/tests/corpora" ;;
        bmp-fuzzer) echo "$root/tests/corpora/bmpsuite" ;;
        metadata-fuzzer) echo "$root/fuzz/seeds/metadata" ;;
        resample-loops-fuzzer) echo "$root/fuzz/seeds/resample-loops" ;;
        webp-fuzzer) echo "$root/tests/data/formats" ;;
        gif-fuzzer) echo "$root/tests/data/formats" ;;
        tiff-fuzzer) echo "$root/tests/data/formats" ;;
        heif-fuzzer) echo "$root/tests/data/formats $root/fuzz/seeds/heif" ;;
        profile-fuzzer) echo "$root/fuzz/seeds/profile" ;;
    esac
}
