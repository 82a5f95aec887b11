#include "imaging/resample/resample_plan.h"

#include "base/error.h"
#include "imaging/resample/resample_loops.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace nijiori {
namespace {

// The rule for the weights' scale, at each of its limits: int16 weights, int32 sums, the
// rounding added to them, and the range of shifts.
TEST(ChooseWeightShift, TakesTheLargestShiftEveryLimitAllows)
{
    struct {
        char const* what;
        double max_abs_weight;
        double max_abs_sum;
        int taps;
        int64_t input_max;
        int rounding_bits;
        std::optional<int> expected;
    } const cases[] = {
        { "enlarging: a weight of 1 bounds it", 1.0, 1.0, 4, 255, 0, 14 },
        { "a weight one unit short of the int16 limit at 15", 32766.0 / 32768, 1.0, 4, 255, 0, 15 },
        { "a weight that would reach 32768 at 15", 32767.0 / 32768, 1.0, 4, 255, 0, 14 },
        { "vertical pass: the int32 sums bound it", 0.05, 1.1, 100, 287 * 64, 6, 16 },
        { "twice the input, one bit less", 0.05, 1.1, 100, 2 * 287 * 64, 6, 15 },
        { "a sum that just fits int32 with its rounding", 1.0 / 1024, 1.0, 1, 2046, 0, 20 },
        { "one more and it does not", 1.0 / 1024, 1.0, 1, 2047, 0, 19 },
        { "a large reduction: small weights, many taps", 1.0 / 64, 1.1, 257, 255, 0, 20 },
        { "tiny weights stop at 30", 1e-9, 1e-9, 1, 1, 0, 30 },
        { "where 2^31 would be added for rounding", 1e-9, 1e-9, 1, 1, 1, 29 },
        { "the smallest shift allowed, above MAX_MID_BITS", 200.0, 1.0, 4, 1, 0, 7 },
        { "weights too large for any shift", 400.0, 1.0, 4, 1, 0, std::nullopt },
        { "inputs too large for any shift", 1.0, 1.0, 4, int64_t(1) << 25, 0, std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(
            choose_weight_shift(c.max_abs_weight, c.max_abs_sum, c.taps, c.input_max, c.rounding_bits), c.expected)
            << c.what;
}

// What the pixel loops rely on: every window padded to whole blocks of taps, and no more
// (the padding is work), read within the source and the padding after it; zeros in the
// padding; and weights that sum to exactly 1 in their units.
TEST(AxisPlan, PadsWindowsToWholeBlocksTheLoopsCanRead)
{
    struct {
        int in, out;
    } const cases[] = {
        { 4000, 400 }, // by 10: 41 taps
        { 4000, 1000 }, // by 4: 17 taps
        { 4000, 2000 }, // by 2: 9 taps
        { 37, 9 },
        { 5, 12 }, // enlarging: 4 taps
        { 3, 7 }, // a window as wide as the source
        { 6000, 3 }, // by thousands
        { 100, 1 },
    };
    std::vector<double> scratch;
    for (auto const& c : cases) {
        AxisPlan plan;
        plan.build(c.in, c.out, 255, 0, 0, c.out, scratch);
        ASSERT_EQ(plan.first.size(), size_t(c.out));
        EXPECT_EQ(plan.stride % HORIZONTAL_TAP_BLOCK, 0) << c.in << " to " << c.out;
        EXPECT_GE(plan.stride, plan.taps) << c.in << " to " << c.out;
        EXPECT_LT(plan.stride - plan.taps, HORIZONTAL_TAP_BLOCK) << c.in << " to " << c.out;
        for (int i = 0; i < c.out; ++i) {
            int32_t const first = plan.first[size_t(i)];
            EXPECT_GE(first, 0);
            EXPECT_LE(first + plan.taps, c.in) << c.in << " to " << c.out << ", output " << i;
            EXPECT_LE(first + plan.stride, c.in + HORIZONTAL_TAP_BLOCK) << c.in << " to " << c.out << ", output " << i;
            int64_t sum = 0;
            for (int t = 0; t < plan.stride; ++t) {
                int16_t const weight = plan.weights[size_t(i) * size_t(plan.stride) + size_t(t)];
                sum += weight;
                if (t >= plan.taps) {
                    EXPECT_EQ(weight, 0) << c.in << " to " << c.out << ", output " << i << ", tap " << t;
                }
            }
            EXPECT_EQ(sum, int64_t(1) << plan.shift) << c.in << " to " << c.out << ", output " << i;
        }
    }
}

TEST(AxisPlan, RefusesAnAxisNoShiftFits)
{
    // Inputs this large leave no room for the weights in an int32 sum.
    std::vector<double> scratch;
    AxisPlan plan;
    EXPECT_THROW(plan.build(40, 10, int64_t(1) << 30, 0, 0, 10, scratch), Error);
}

}
}
