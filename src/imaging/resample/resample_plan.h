#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace nijiori {

// The resampling of one axis for BicubicResizer (resample.h), worked out before the first
// pixel: each output's source window and its fixed-point weights.

// Fractional bits of the horizontal pass's int16 results. The horizontal weights sum to 1
// but have negative lobes, so a result can leave 0..255 a little (about -32..287 at worst
// for this kernel); with 6 fractional bits anything within +-511 fits int16. Fewer bits are
// used for very large vertical reductions, where they buy precision for the vertical
// weights (see BicubicResizer::State::plan_axes).
inline constexpr int MAX_MID_BITS = 6;

// For output i, the source window [first[k], first[k] + taps) and its weights
// (weights[k * stride + t], zero past taps and wherever the kernel is), in units of
// 2^-shift, where k = i - kept_from. Only the outputs [kept_from, kept_from + first.size())
// are kept, but the shift and the maxima below are those of the whole axis, so that the kept
// outputs come out exactly as they would in the whole result.
struct AxisPlan {
    int in = 0;
    int out = 0;
    bool copy = false; // the size does not change: nothing to filter
    int taps = 0;
    int stride = 0; // taps padded to whole HORIZONTAL_TAP_BLOCKs (resample_loops.h)
    int shift = 0;
    int64_t max_abs_sum = 0; // the largest sum of |weight| of one output, in weight units
    double gain = 1.0; // the largest sum of |exact weight| of one output
    // The largest sum, over one output, of the amounts by which rounded weights exceed the
    // exact ones. As both sets sum to 1, an input spanning s moves a result by at most
    // weight_error * s.
    double weight_error = 0.0;
    int kept_from = 0;
    std::vector<int32_t> first;
    std::vector<int16_t> weights;

    // `input_max`: the largest magnitude of the values this axis filters; the shift is
    // chosen so that sum |weight| * input_max, plus the rounding, cannot overflow int32.
    // At most 2^(shift + rounding_bits) is added to a sum for rounding. Keeps the outputs
    // [keep_from, keep_to): a window of a large enlargement needs the memory of the
    // window, though the whole axis is still gone through (its time grows with the side,
    // not the area). Throws Error when no shift fits.
    void build(int in_size, int out_size, int64_t input_max, int rounding_bits, int keep_from, int keep_to,
        std::vector<double>& scratch);
};

// The scale of an axis's weights: the largest shift b, above MAX_MID_BITS (the horizontal
// pass drops b - mid bits) and at most 30, for which every weight, up to max_abs_weight
// exactly and one unit of 2^-b more once rounded, fits int16, and every sum does int32: up to
// max_abs_sum exactly plus a unit for each of `taps` weights, times input_max, plus
// 2^(b + rounding_bits) added for rounding. nullopt when no shift fits.
std::optional<int> choose_weight_shift(
    double max_abs_weight, double max_abs_sum, int taps, int64_t input_max, int rounding_bits);

}
