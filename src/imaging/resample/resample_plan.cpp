#include "imaging/resample/resample_plan.h"

#include "base/error.h"
#include "imaging/resample/resample_loops.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace nijiori {

namespace {

// Keys' cubic convolution kernel with a = -0.5 (the choice that makes it third-order
// accurate): (a+2)|x|^3 - (a+3)|x|^2 + 1 on |x| <= 1, a|x|^3 - 5a|x|^2 + 8a|x| - 4a on
// 1 < |x| < 2, 0 beyond.
constexpr double KEYS_A = -0.5;

double keys_kernel(double x)
{
    x = std::abs(x);
    if (x <= 1.0)
        return ((KEYS_A + 2.0) * x - (KEYS_A + 3.0)) * x * x + 1.0;
    if (x < 2.0)
        return (((x - 5.0) * x + 8.0) * x - 4.0) * KEYS_A;
    return 0.0;
}

constexpr int MAX_SHIFT = 30;
constexpr double INT32_LIMIT = std::numeric_limits<int32_t>::max();
constexpr double INT16_LIMIT = std::numeric_limits<int16_t>::max();

struct Span {
    double center;
    int64_t lo;
    int64_t hi;
};

// The kernel laid over an axis of `in` source pixels reduced or enlarged to `out`.
struct AxisKernel {
    int in;
    int out;
    double factor;
    // Reducing, the kernel is stretched over `factor` source pixels so that it still
    // averages everything under an output pixel; enlarging, it is used as it is.
    double stretch;
    double support;
    // Every window has the same length, shifted left where it would run past the right
    // edge; the pixels it gains there get weight 0. This keeps the inner loops free of edge
    // cases.
    int taps;

    AxisKernel(int in_size, int out_size)
        : in(in_size)
        , out(out_size)
        , factor(double(in_size) / double(out_size))
        , stretch(std::max(factor, 1.0))
        , support(2.0 * stretch)
        , taps(widest_window())
    { }

    // Output pixel i is centred on source coordinate (i + 0.5) * factor, source pixel j on
    // j + 0.5. Every source pixel whose centre lies within `support` of that counts.
    Span span(int i) const
    {
        double const center = (i + 0.5) * factor;
        int64_t lo = int64_t(std::floor(center - support + 0.5));
        int64_t hi = int64_t(std::ceil(center + support - 0.5));
        lo = std::max<int64_t>(lo, 0);
        hi = std::min<int64_t>(hi, in);
        return { center, lo, hi };
    }

    int widest_window() const
    {
        int64_t widest = 1;
        for (int i = 0; i < out; ++i) {
            Span const w = span(i);
            widest = std::max(widest, w.hi - w.lo);
        }
        return int(std::min<int64_t>(widest, in));
    }

    // Output i's exact weights, `taps` of them, into `weights`; returns the source pixel of
    // the first.
    int64_t exact_weights(int i, std::vector<double>& weights) const
    {
        Span const w = span(i);
        int64_t const start = std::min<int64_t>(w.lo, in - taps);
        weights.assign(size_t(taps), 0.0);
        double sum = 0.0;
        for (int64_t j = w.lo; j < w.hi; ++j) {
            double const k = keys_kernel((double(j) + 0.5 - w.center) / stretch);
            weights[size_t(j - start)] = k;
            sum += k;
        }
        // Cut at the edges, the weights are renormalised to sum 1. The sum cannot be 0: the
        // source pixel nearest the centre is within half a pixel of it and the kernel's
        // negative lobes are much smaller than its middle.
        for (double& k : weights)
            k /= sum;
        return start;
    }
};

// The largest |weight| and the largest sum of |weight| of any one output, exact.
struct WeightExtent {
    double max_abs = 0.0;
    double max_sum = 0.0;
};

WeightExtent measure_weights(AxisKernel const& kernel, std::vector<double>& scratch)
{
    WeightExtent extent;
    for (int i = 0; i < kernel.out; ++i) {
        kernel.exact_weights(i, scratch);
        double s = 0.0;
        for (double k : scratch) {
            extent.max_abs = std::max(extent.max_abs, std::abs(k));
            s += std::abs(k);
        }
        extent.max_sum = std::max(extent.max_sum, s);
    }
    return extent;
}

// Fills the plan's kept windows with the kernel's weights in units of 2^-plan.shift, and
// measures the rounding of every output's. Rounding the running sum of the weights, rather
// than each weight, makes every output's weights add up to exactly 2^shift, so a uniform
// source stays exactly uniform.
void round_weights(AxisPlan& plan, AxisKernel const& kernel, int keep_to, std::vector<double>& scratch)
{
    int const keep_from = plan.kept_from;
    int const taps = plan.taps;
    plan.first.resize(size_t(keep_to - keep_from));
    plan.weights.assign(plan.first.size() * size_t(plan.stride), 0);
    std::vector<int16_t> unkept(static_cast<size_t>(taps));
    double const unit = std::ldexp(1.0, plan.shift);
    for (int i = 0; i < kernel.out; ++i) {
        int64_t const start = kernel.exact_weights(i, scratch);
        bool const kept = i >= keep_from && i < keep_to;
        if (kept)
            plan.first[size_t(i - keep_from)] = int32_t(start);
        int16_t* w = kept ? plan.weights.data() + size_t(i - keep_from) * size_t(plan.stride) : unkept.data();
        double running = 0.0;
        int64_t previous = 0;
        int64_t abs_sum = 0;
        double excess = 0.0;
        for (int t = 0; t < taps; ++t) {
            running += scratch[size_t(t)];
            int64_t const rounded = t + 1 == taps ? (int64_t(1) << plan.shift) : std::llround(running * unit);
            w[t] = int16_t(rounded - previous);
            abs_sum += std::abs(rounded - previous);
            excess += std::max(0.0, double(rounded - previous) / unit - scratch[size_t(t)]);
            previous = rounded;
        }
        plan.max_abs_sum = std::max(plan.max_abs_sum, abs_sum);
        plan.weight_error = std::max(plan.weight_error, excess);
    }
}

}

std::optional<int> choose_weight_shift(
    double max_abs_weight, double max_abs_sum, int taps, int64_t input_max, int rounding_bits)
{
    // In practice the answer is 14 or more: no weight exceeds about 1.05.
    for (int b = MAX_SHIFT; b > MAX_MID_BITS; --b) {
        double const unit = std::ldexp(1.0, b);
        double const weight_max = max_abs_weight * unit + 1.0;
        double const sum_max = max_abs_sum * unit + double(taps);
        double const rounding = std::ldexp(1.0, b + rounding_bits);
        if (weight_max <= INT16_LIMIT && sum_max * double(input_max) + rounding <= INT32_LIMIT)
            return b;
    }
    return std::nullopt;
}

void AxisPlan::build(int in_size, int out_size, int64_t input_max, int rounding_bits, int keep_from, int keep_to,
    std::vector<double>& scratch)
{
    in = in_size;
    out = out_size;
    copy = in == out;
    kept_from = keep_from;
    first.clear();
    weights.clear();
    taps = stride = shift = 0;
    max_abs_sum = 0;
    gain = 1.0;
    weight_error = 0.0;
    if (copy || in == 0 || out == 0)
        return;

    AxisKernel const kernel(in, out);
    taps = kernel.taps;
    stride = (taps + HORIZONTAL_TAP_BLOCK - 1) / HORIZONTAL_TAP_BLOCK * HORIZONTAL_TAP_BLOCK;
    WeightExtent const extent = measure_weights(kernel, scratch);
    std::optional<int> const chosen
        = choose_weight_shift(extent.max_abs, extent.max_sum, taps, input_max, rounding_bits);
    if (!chosen)
        throw Error("resampling " + std::to_string(in) + " to " + std::to_string(out)
            + " pixels needs more precision than this filter has");
    shift = *chosen;
    gain = extent.max_sum;

    round_weights(*this, kernel, keep_to, scratch);
}

}
