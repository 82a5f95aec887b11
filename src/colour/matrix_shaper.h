#pragma once

// Little CMS's 8-bit conversion from one matrix-and-curves RGB profile to another (a phone's
// Display P3, a camera's Adobe RGB, ProPhoto, Wide Gamut or a Mac's Generic RGB, into sRGB), as
// numbers of our own. For such a pair Little CMS 2 builds one fixed-point evaluator of its own
// (cmsopt.c, OptimizeMatrixShaper and SetMatShaper); these are the numbers it builds it from,
// read from the same pipeline the same way, so that loops of ours running them give its results
// exactly. For an 8-bit pixel (v_0, v_1, v_2) = (R, G, B):
//
//   s_k = input[k][v_k]                                   linear light, 1.14 fixed point
//   l_c = (sum_k matrix[c][k] s_k + offset[c] + 8192) >> 14    in 32-bit integers, >> flooring
//   out_c = output[c][clamp(l_c, 0, 16384)]               8 bits
//
// 1.14 fixed point: 16384 is 1.0. The matrix is the source's colorants into the profile
// connection space and that space into the destination's, multiplied into one (with Little
// CMS's chromatic adaptation in it); the curves are the source's tone curves and the inverse of
// the destination's.

#include "colour/little_cms.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace nijiori {

struct MatrixShaperNumbers {
    static constexpr int32_t ONE = 16384; // 1.0 in 1.14 fixed point, the last entry of `output`

    std::array<std::array<int32_t, 256>, 3> input;
    std::array<std::array<int32_t, 3>, 3> matrix; // [output channel][input channel]
    std::array<int32_t, 3> offset;
    std::array<std::array<uint8_t, ONE + 1>, 3> output;
};

// The least and the greatest of output channel `c`'s sums before the shift (the offset and the
// rounding's 8192 included), over every pixel; 64 bits, so that they never wrap.
struct SumRange {
    int64_t least;
    int64_t greatest;
};
SumRange sum_range(MatrixShaperNumbers const& numbers, size_t c);

// The numbers of `pipeline`, the one Little CMS is about to optimise for a transform from
// `input_format` to `output_format` (as an optimisation plug-in sees it): nullopt unless it would
// become Little CMS's 8-bit matrix-shaper evaluator (3 channels of 8 bits each way, curves then
// one or two matrices then curves, a matrix that is not the identity), or where a number would
// not be the same whichever way Little CMS was built (it may floor through a shortcut or not).
std::optional<MatrixShaperNumbers> read_matrix_shaper(
    cmsPipeline const* pipeline, cmsUInt32Number input_format, cmsUInt32Number output_format);

}
