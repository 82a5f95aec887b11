#pragma once

#include <cstddef>
#include <cstdint>

namespace nijiori {

// The pixel loops of the bicubic resampler (see BicubicResizer in resample.h for its
// arithmetic): with every source row of every photo going through the horizontal pass, the
// hottest loops of a generation after the JPEG decoder's own. There are two sets of them,
// which give exactly the same values: the portable loops, compiled for the build's target
// alone (on x86-64 plain SSE2), which are what a processor without AVX2 runs; and, on
// x86-64, loops written or compiled for AVX2. The resampler takes the second wherever the
// processor has AVX2; a resizer can be given either (the tests run both).
struct ResampleLoops {
    // to[k] = rgb[k] << bits, for k < n; 0 <= bits <= 7. The horizontal pass of an axis
    // whose size does not change.
    void (*widen)(uint8_t const* rgb, size_t n, int bits, int16_t* to);

    // red[x], green[x], blue[x] = the channels of packed RGB pixel x, for x < width.
    void (*split_planes)(uint8_t const* rgb, int width, int16_t* red, int16_t* green, int16_t* blue);

    // out[3i + c] = (sum over t < stride of weights[i * stride + t] * plane_c[first[i] + t]
    // + 2^(down - 1)) >> down, for i < count and the planes red, green, blue; down >= 1. The
    // caller guarantees that stride is a multiple of HORIZONTAL_TAP_BLOCK, that every plane
    // can be read up to first[i] + stride, and that every sum fits int32 and every result
    // int16 (the resampler's plan chooses its scales so).
    void (*horizontal_dots)(int16_t const* red, int16_t const* green, int16_t const* blue, int count,
        int32_t const* first, int16_t const* weights, int stride, int down, int16_t* out);

    // out[k] = clamp((sum over t < taps of weights[t] * rows[t][k] + 2^(down - 1)) >> down,
    // 0, 255), for k < n; down >= 1. The caller guarantees that every sum fits int32.
    void (*vertical_dots)(
        int16_t const* const* rows, int16_t const* weights, int taps, size_t n, int down, uint8_t* out);
};

// The resampler pads each output's weights with zeros to a multiple of this many taps (its
// plan's stride), and each plane with as many zeros past its last pixel, so that the dot
// products run in whole vector registers: 8 int16 fill the narrower registers, and a finer
// block pads less (a reduction by 10 has 41 taps: 48 in blocks of 8 or of 16; a reduction by
// 4 has 17: 24 rather than 32). The AVX2 loops work in blocks of 8 and check the stride
// where they choose their loop for its block count.
inline constexpr int HORIZONTAL_TAP_BLOCK = 8;

// The portable loops: what a processor without AVX2 runs, whatever this one has.
ResampleLoops const& portable_resample_loops();
// Null where the processor or the build has no AVX2.
ResampleLoops const* avx2_resample_loops();
// The fastest of those this processor runs, chosen on first use.
ResampleLoops const& resample_loops();

}
